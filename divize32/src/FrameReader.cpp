#include "FrameReader.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "divize32/MessageFormat.h"

namespace divize {
namespace {

constexpr std::size_t kReadBudget = 1u << 20;
constexpr std::uint32_t kInitialChunk = FrameReader::kUnchargedBytes;

}  // namespace

FrameReader::~FrameReader() { ReleaseBody(); }

bool FrameReader::IsSoundFrame(const void* body, std::uint32_t length) {
    return body != nullptr && length >= wire::kHeaderLength && length <= kMaxFrameLength &&
           wire::GetU32(body, wire::kTotalLength) == length && wire::IsWellFormed(body, length);
}

void FrameReader::ReleaseBody() {
    std::free(body_);
    budget_.used -= Charged(capacity_);
    body_ = nullptr;
    capacity_ = 0;
}

#if !defined(_WIN32)
FrameReader::Status FrameReader::ReadAvailable(int fd, std::vector<void*>& messages) {
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        void* into;
        std::size_t want;
        if (prefixHave_ < sizeof(prefix_)) {
            into = prefix_ + prefixHave_;
            want = sizeof(prefix_) - prefixHave_;
        } else {
            if (have_ == capacity_) {
                std::uint32_t grown = capacity_ == 0 ? kInitialChunk : capacity_ * 2;
                if (grown > length_ || grown < capacity_) grown = length_;
                const std::uint64_t more = Charged(grown) - Charged(capacity_);
                if (budget_.used + more > budget_.limit) return Status::kOverBudget;
                auto* bigger = static_cast<std::uint8_t*>(std::realloc(body_, grown));
                if (bigger == nullptr) return Status::kOverBudget;
                body_ = bigger;
                budget_.used += more;
                capacity_ = grown;
            }
            into = body_ + have_;
            want = capacity_ - have_;
        }
        if (want > budget) want = budget;
        const ssize_t n = recv(fd, into, want, MSG_DONTWAIT);
        if (n == 0) return Status::kClosed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? Status::kOpen : Status::kClosed;
        }
        budget -= static_cast<std::size_t>(n);
        if (prefixHave_ < sizeof(prefix_)) {
            prefixHave_ += static_cast<std::size_t>(n);
            if (prefixHave_ < sizeof(prefix_)) continue;
            length_ = wire::GetU32(prefix_, 0);
            if (length_ < wire::kHeaderLength || length_ > kMaxFrameLength) return Status::kGarbage;
            continue;
        }
        have_ += static_cast<std::uint32_t>(n);
        if (have_ == length_) {
            const Status status = Consume(messages);
            if (status != Status::kOpen) return status;
        }
    }
    return Status::kOpen;
}

#endif  // !_WIN32

FrameReader::Status FrameReader::Consume(std::vector<void*>& messages) {
    if (!IsSoundFrame(body_, length_)) return Status::kGarbage;
    messages.push_back(body_);
    ++frames_;
    body_ = nullptr;
    budget_.used -= Charged(capacity_);
    prefixHave_ = 0;
    length_ = have_ = capacity_ = 0;
    return Status::kOpen;
}

}  // namespace divize
