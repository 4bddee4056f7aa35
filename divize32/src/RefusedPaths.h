// RefusedPaths.h - the receivers an outbox refuses messages to for a while
// (one that does not accept connections, or does not read): their paths,
// at most a fixed number (the one whose refusal ends first is forgotten to
// make room).
//
// Thread-safety: none of its own; the outbox's mutex guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

namespace divize {

class RefusedPaths {
public:
    using Clock = std::chrono::steady_clock;

    RefusedPaths(std::size_t maxPaths, std::chrono::seconds penalty) : maxPaths_(maxPaths), penalty_(penalty) {}

    // True while messages to the path are refused; forgets the path once
    // its refusal is over.
    bool Refused(const std::string& path) {
        if (auto refused = until_.find(path); refused != until_.end()) {
            if (Clock::now() < refused->second) return true;
            until_.erase(refused);
        }
        return false;
    }

    // Reports the receiver and refuses messages to it for the penalty.
    void Refuse(const std::string& path, const std::string& why) {
        std::fprintf(stderr, "divize32: the receiver at %s %s; messages to it are refused for %lld s\n", path.c_str(),
                     why.c_str(), static_cast<long long>(penalty_.count()));
        std::fflush(stderr);
        if (until_.size() >= maxPaths_) {
            until_.erase(std::min_element(until_.begin(), until_.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            }));
        }
        until_[path] = Clock::now() + penalty_;
    }

    void Clear() { until_.clear(); }

private:
    std::size_t maxPaths_;
    std::chrono::seconds penalty_;
    std::map<std::string, Clock::time_point> until_;
};

}  // namespace divize
