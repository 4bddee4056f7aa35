// divize32_pipe_peer - the second process of the named-pipe tests.
//
//   divize32_pipe_peer hold <name>   registers the node and keeps it
//   divize32_pipe_peer echo <name>   registers the node and answers every
//                                    request with a reply (same sequence)
//   divize32_pipe_peer leave <name>  as hold, but returns from main with the
//                                    node registered and the library running
//
// Prints "ready" once the node exists, or "refused" when CreateSvcNode
// fails; then runs until its standard input ends (a clean end: the node is
// deleted, exit code 0) or it is killed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TestMessage.h"
#include "divize32/divize32.h"

namespace {

std::string gName;

std::int32_t Echo(void* /*context*/, void* message, std::uint32_t /*value*/) {
    if (message == nullptr) return 0;
    if (wire::GetKind(message) == wire::kKindRequest) {
        divize_test::MessageSpec reply;
        reply.source = gName;
        reply.target = divize_test::SourceName(message);
        reply.kind = wire::kKindReply;
        reply.sequence = wire::GetU32(message, wire::kSequence);
        std::uint8_t* answer = divize_test::BuildMessage(reply);
        if (EnqueueMessage(answer) == 0) QueueMessageFree(answer);
    }
    QueueMessageFree(message);
    return 0;
}

std::int32_t Ignore(void* /*context*/, void* message, std::uint32_t /*value*/) {
    QueueMessageFree(message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "hold" && mode != "echo" && mode != "leave") {
        std::fprintf(stderr, "usage: divize32_pipe_peer hold|echo|leave <name>\n");
        return 2;
    }
    gName = argv[2];
    InitApplication();
    const bool echo = mode == "echo";
    if (CreateSvcNode(gName.c_str(), nullptr, echo ? Echo : Ignore) == 0) {
        std::printf("refused\n");
        std::fflush(stdout);
        TermApplication();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got != 0) {
    }
    if (mode == "leave") return 0;
    DeleteSvcNode(gName.c_str());
    TermApplication();
    return 0;
}
