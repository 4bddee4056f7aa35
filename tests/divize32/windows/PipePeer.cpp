// divize32_pipe_peer - the second process of the named-pipe tests.
//
//   divize32_pipe_peer hold <name>   registers the node and keeps it
//   divize32_pipe_peer echo <name>   registers the node and answers every
//                                    request with a reply (same sequence)
//   divize32_pipe_peer leave <name>  as hold, but returns from main with the
//                                    node registered and the library running
//   divize32_pipe_peer unload <stem> loads private copies of the library
//                                    (<temp>\<stem>-a.dll, -b.dll), each
//                                    with a node; unloads the first without
//                                    TermApplication ("unloaded" once
//                                    FreeLibrary returns), the second after
//                                    TermApplication ("released" when it is
//                                    gone from the process then), and ends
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

std::string TempPath(const std::string& stem, const char* suffix) {
    char directory[MAX_PATH] = {};
    const DWORD length = GetTempPathA(MAX_PATH, directory);
    return std::string(directory, length) + stem + suffix;
}

// A copy of the library loaded under another file name is a module of its
// own, with its own threads, which FreeLibrary really unloads.
HMODULE LoadCopy(const std::string& path) {
    char library[MAX_PATH] = {};
    GetModuleFileNameA(GetModuleHandleA("DIVIZE32.DLL"), library, MAX_PATH);
    if (!CopyFileA(library, path.c_str(), FALSE)) return nullptr;
    return LoadLibraryA(path.c_str());
}

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

int Unload(const std::string& stem) {
    const std::string first = TempPath(stem, "-a.dll");
    HMODULE copy = LoadCopy(first);
    if (copy == nullptr) return 3;
    Entry<InitApplicationFn>(copy, "InitApplication")();
    if (Entry<CreateSvcNodeFn>(copy, "CreateSvcNode")((stem + "-a").c_str(), nullptr, Ignore) == 0) return 4;
    FreeLibrary(copy);
    std::printf("unloaded\n");
    std::fflush(stdout);

    const std::string second = TempPath(stem, "-b.dll");
    copy = LoadCopy(second);
    if (copy == nullptr) return 3;
    Entry<InitApplicationFn>(copy, "InitApplication")();
    if (Entry<CreateSvcNodeFn>(copy, "CreateSvcNode")((stem + "-b").c_str(), nullptr, Ignore) == 0) return 4;
    Entry<DeleteSvcNodeFn>(copy, "DeleteSvcNode")((stem + "-b").c_str());
    Entry<TermApplicationFn>(copy, "TermApplication")();
    FreeLibrary(copy);
    std::printf(GetModuleHandleA(second.c_str()) == nullptr ? "released\n" : "kept\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "hold" && mode != "echo" && mode != "leave" && mode != "unload") {
        std::fprintf(stderr, "usage: divize32_pipe_peer hold|echo|leave|unload <name>\n");
        return 2;
    }
    gName = argv[2];
    if (mode == "unload") return Unload(gName);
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
