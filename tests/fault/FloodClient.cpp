// flood_client - a peer that sends requests faster than the agent scans, and
// a client that times its own request, for the flood tests.
//
//   flood_client flood TARGET COUNT
//       Sends COUNT code-13 requests at once (SendCommandAsync) and waits for
//       every completion. Prints "sent=S answered=A refused=R other=O" and
//       exits 0 when every request ended with a report (result 0) or with
//       the refusal result, else 1.
//   flood_client timed TARGET
//       One code-13 request with SendCommandAndWait (timeout 60 s). Prints
//       "result=R latency_ms=T" and exits 0 when the result is 0, else 1.
//
// 2 for usage, 4 when no node could be registered.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Command.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"

namespace {

using namespace std::chrono_literals;

struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned done = 0;
};

class FloodCommand : public Command {
public:
    explicit FloodCommand(Completions& completions) : Command(13), completions_(completions) {}
    void OnComplete() override {
        // Notified under the lock: the waiter may end once it sees the count.
        std::lock_guard<std::mutex> lock(completions_.mutex);
        ++completions_.done;
        completions_.changed.notify_all();
    }

private:
    Completions& completions_;
};

std::string NodeName() {
    return "flood-client." + std::to_string(getpid());
}

int Flood(const std::string& target, unsigned count) {
    Completions completions;
    std::vector<std::unique_ptr<FloodCommand>> commands;
    for (unsigned i = 0; i < count; ++i) commands.push_back(std::make_unique<FloodCommand>(completions));
    ServiceNode node(NodeName().c_str(), 0, 1);
    if (!node.IsConnected()) return 4;
    for (auto& command : commands) {
        command->SetRemoteName(target.c_str());
        command->SetTimeoutMs(600000);
        node.SendCommandAsync(command.get(), 0, 0);
    }
    unsigned answered = 0;
    unsigned refused = 0;
    unsigned other = 0;
    {
        std::unique_lock<std::mutex> lock(completions.mutex);
        completions.changed.wait_for(lock, 600s, [&] { return completions.done == count; });
        for (const auto& command : commands) {
            if (command->GetResult() == 0 && command->GetReplyCount() == 1) {
                ++answered;
            } else if (command->GetResult() == kResultRefused) {
                ++refused;
            } else {
                ++other;
            }
        }
    }
    std::printf("sent=%u answered=%u refused=%u other=%u\n", count, answered, refused, other);
    std::fflush(stdout);
    return other == 0 ? 0 : 1;
}

int Timed(const std::string& target) {
    ServiceNode node(NodeName().c_str(), 0, 1);
    if (!node.IsConnected()) return 4;
    Command command(13);
    command.SetRemoteName(target.c_str());
    command.SetTimeoutMs(60000);
    const auto start = std::chrono::steady_clock::now();
    node.SendCommandAndWait(&command);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("result=%d latency_ms=%lld\n", command.GetResult(), static_cast<long long>(elapsed.count()));
    std::fflush(stdout);
    return command.GetResult() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    const std::string mode = argc >= 3 ? argv[1] : "";
    if (mode == "flood" && argc == 4) {
        const unsigned long count = std::strtoul(argv[3], nullptr, 10);
        if (count == 0 || count > 100000) return 2;
        status = Flood(argv[2], static_cast<unsigned>(count));
    } else if (mode == "timed" && argc == 3) {
        status = Timed(argv[2]);
    } else {
        std::fprintf(stderr, "usage: flood_client flood TARGET COUNT | timed TARGET\n");
        return 2;
    }
    ShutdownMessageQueueLibrary();
    return status;
}
