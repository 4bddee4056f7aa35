#include "FrameReader.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // Small frames arrive whole: each read takes as much as is there into a
    // chunk on the stack (a length and its message, or several), so a
    // message costs one recv rather than one for its length, one for its
    // body and one to learn that nothing more is there. A body that still
    // lacks a chunk's worth or more is read into its own buffer directly.
    std::uint8_t chunk[kChunkBytes];
    std::size_t budget = kReadBudget;
    drained_ = false;
    while (budget > 0) {
        const bool direct = prefixHave_ == sizeof(prefix_) && length_ - have_ >= sizeof(chunk);
        void* into = chunk;
        std::size_t want = sizeof(chunk);
        if (direct) {
            // Grown a step at a time as the bytes come, never to the
            // announced length at once.
            const Status grown = Reserve(1);
            if (grown != Status::kOpen) return grown;
            into = body_ + have_;
            want = capacity_ - have_;
        }
        if (want > budget) want = budget;
        const ssize_t n = recv(fd, into, want, MSG_DONTWAIT);
        if (n == 0) return Status::kClosed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::kClosed;
            drained_ = true;
            return Status::kOpen;
        }
        const auto got = static_cast<std::size_t>(n);
        budget -= got;
        if (direct) {
            have_ += static_cast<std::uint32_t>(got);
            if (have_ == length_) {
                const Status status = Consume(messages);
                if (status != Status::kOpen) return status;
            }
        } else {
            const Status status = Feed(chunk, got, messages);
            if (status != Status::kOpen) return status;
        }
        // A short read took all there was: what comes later makes the
        // socket readable again.
        if (got < want) {
            drained_ = true;
            return Status::kOpen;
        }
    }
    return Status::kOpen;
}

#endif  // !_WIN32

FrameReader::Status FrameReader::Reserve(std::uint32_t more) {
    // Grows in doubling steps from kInitialChunk up to the frame's length,
    // at least to `more` bytes beyond what is held.
    const std::uint64_t need = static_cast<std::uint64_t>(have_) + more;
    if (need <= capacity_) return Status::kOpen;
    std::uint64_t grown = capacity_ == 0 ? kInitialChunk : static_cast<std::uint64_t>(capacity_) * 2;
    while (grown < need) grown *= 2;
    if (grown > length_) grown = length_;
    const std::uint64_t charge = Charged(static_cast<std::uint32_t>(grown)) - Charged(capacity_);
    if (budget_.used + charge > budget_.limit) return Status::kOverBudget;
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(body_, static_cast<std::size_t>(grown)));
    if (bigger == nullptr) return Status::kOverBudget;
    body_ = bigger;
    budget_.used += charge;
    capacity_ = static_cast<std::uint32_t>(grown);
    return Status::kOpen;
}

FrameReader::Status FrameReader::Feed(const std::uint8_t* data, std::size_t size, std::vector<void*>& messages) {
    while (size > 0) {
        if (prefixHave_ < sizeof(prefix_)) {
            const std::size_t take = std::min(size, sizeof(prefix_) - prefixHave_);
            std::memcpy(prefix_ + prefixHave_, data, take);
            prefixHave_ += take;
            data += take;
            size -= take;
            if (prefixHave_ < sizeof(prefix_)) return Status::kOpen;
            length_ = wire::GetU32(prefix_, 0);
            if (length_ == 0 && acceptHello_ && !sawHello_ && frames_ == 0) {
                sawHello_ = true;
                prefixHave_ = 0;
                continue;
            }
            if (length_ < wire::kHeaderLength || length_ > kMaxFrameLength) return Status::kGarbage;
            continue;
        }
        const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(size, length_ - have_));
        const Status grown = Reserve(take);
        if (grown != Status::kOpen) return grown;
        std::memcpy(body_ + have_, data, take);
        have_ += take;
        data += take;
        size -= take;
        if (have_ == length_) {
            const Status status = Consume(messages);
            if (status != Status::kOpen) return status;
        }
    }
    return Status::kOpen;
}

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
