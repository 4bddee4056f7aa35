// Recorder.h - a recording node callback for the message-queue library's
// tests, on both platforms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace divize_test {

using namespace std::chrono_literals;

// Generous bound for anything that has to cross the library's threads (on
// Windows also another process or the Wine server).
#if defined(_WIN32)
inline constexpr std::chrono::milliseconds kPatience = 30s;
#else
inline constexpr std::chrono::milliseconds kPatience = 20s;
#endif

struct Received {
    std::string source;
    std::string target;
    std::uint8_t kind;
    std::int32_t code;
    std::uint32_t sequence;
};

// A node's context: records what the library delivers. Thread-safe.
class Recorder {
public:
    static std::int32_t Callback(void* context, void* message, std::uint32_t value);

    // Runs inside the callback for each message, before it is recorded.
    std::function<void(const void* message)> onMessage;

    bool WaitForMessages(std::size_t count, std::chrono::milliseconds patience = kPatience);
    bool WaitForTicks(std::size_t count, std::chrono::milliseconds patience = kPatience);
    std::vector<Received> Messages();
    std::vector<std::uint32_t> Ticks();
    std::size_t CallCount();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> messages_;
    std::vector<std::uint32_t> ticks_;
};

}  // namespace divize_test
