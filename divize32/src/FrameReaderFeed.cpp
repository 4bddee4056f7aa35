// FrameReader::Feed: the framing of FrameReader.cpp for bytes that arrive in
// a caller's buffer rather than through recv on a descriptor.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "FrameReader.h"
#include "divize32/MessageFormat.h"

namespace divize {

FrameReader::Status FrameReader::Feed(const std::uint8_t* data, std::size_t size, std::vector<void*>& messages) {
    while (size > 0) {
        if (prefixHave_ < sizeof(prefix_)) {
            const std::size_t take = std::min(size, sizeof(prefix_) - prefixHave_);
            std::memcpy(prefix_ + prefixHave_, data, take);
            prefixHave_ += take;
            data += take;
            size -= take;
            if (prefixHave_ < sizeof(prefix_)) break;
            length_ = wire::GetU32(prefix_, 0);
            if (length_ < wire::kHeaderLength || length_ > kMaxFrameLength) return Status::kGarbage;
            continue;
        }
        if (have_ == capacity_) {
            // Grows by doubling, as the bytes come, so an announced length
            // costs nothing until it is sent.
            std::uint32_t grown = capacity_ == 0 ? kUnchargedBytes : capacity_ * 2;
            if (grown > length_ || grown < capacity_) grown = length_;
            const std::uint64_t more = Charged(grown) - Charged(capacity_);
            if (budget_.used + more > budget_.limit) return Status::kOverBudget;
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(body_, grown));
            if (bigger == nullptr) return Status::kOverBudget;
            body_ = bigger;
            budget_.used += more;
            capacity_ = grown;
        }
        const std::size_t take = std::min<std::size_t>(size, capacity_ - have_);
        std::memcpy(body_ + have_, data, take);
        have_ += static_cast<std::uint32_t>(take);
        data += take;
        size -= take;
        if (have_ == length_) {
            const Status status = Consume(messages);
            if (status != Status::kOpen) return status;
        }
    }
    return Status::kOpen;
}

}  // namespace divize
