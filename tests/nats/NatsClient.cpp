// nats_client TARGET COUNT [RESULT] - the requester of the failover test.
//
// Registers "client", then sends COUNT requests (code 7, sequence i) to
// TARGET one after the other and prints one line per request:
//   reply i     the reply to request i came
//   refused i   EnqueueMessage refused it (unreachable or reconnecting)
//   timeout i   no reply within 3 s
// and, whenever they happen, "wrong <details>" for a reply that does not
// answer request i as it should (another sequence or source, or a result
// other than RESULT: 7, as an echo answers, unless given) and
// "duplicate i" for a second reply to one request; then "done".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../divize32/TestMessage.h"
#include "divize32/divize32.h"

namespace {

struct Reply {
    std::uint32_t sequence;
    std::string source;
    std::int32_t code;
};

std::mutex gMutex;
std::condition_variable gArrived;
std::deque<Reply> gReplies;

std::int32_t Receive(void*, void* message, std::uint32_t) {
    if (message == nullptr) return 0;
    Reply reply{wire::GetU32(message, wire::kSequence), divize_test::SourceName(message),
                wire::GetI32(message, wire::kCode)};
    QueueMessageFree(message);
    std::lock_guard<std::mutex> lock(gMutex);
    gReplies.push_back(reply);
    gArrived.notify_all();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3 && argc != 4) return 2;
    const std::string target = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const long expected = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 7;
    if (CreateSvcNode("client", nullptr, Receive) == 0) {
        std::printf("no node\n");
        return 1;
    }
    std::set<std::uint32_t> answered;
    for (long i = 0; i < count; ++i) {
        const auto sequence = static_cast<std::uint32_t>(i);
        divize_test::MessageSpec spec;
        spec.source = "client";
        spec.target = target;
        spec.code = 7;
        spec.sequence = sequence;
        std::uint8_t* message = divize_test::BuildMessage(spec);
        if (EnqueueMessage(message) == 0) {
            QueueMessageFree(message);
            std::printf("refused %u\n", sequence);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool got = false;
        std::unique_lock<std::mutex> lock(gMutex);
        while (!got) {
            if (gReplies.empty() && gArrived.wait_until(lock, deadline) == std::cv_status::timeout && gReplies.empty()) break;
            const Reply reply = gReplies.front();
            gReplies.pop_front();
            if (!answered.insert(reply.sequence).second) {
                std::printf("duplicate %u\n", reply.sequence);
            } else if (reply.sequence != sequence) {
                // A late reply to a request that timed out is dropped, as the
                // framework drops a reply without a pending request.
                if (reply.sequence > sequence) std::printf("wrong sequence %u for %u\n", reply.sequence, sequence);
            } else if (reply.source != target || reply.code != expected) {
                std::printf("wrong reply to %u from %s code %d\n", sequence, reply.source.c_str(), reply.code);
                got = true;
            } else {
                got = true;
            }
        }
        lock.unlock();
        std::printf(got ? "reply %u\n" : "timeout %u\n", sequence);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("done\n");
    DeleteSvcNode("client");
    TermApplication();
    return 0;
}
