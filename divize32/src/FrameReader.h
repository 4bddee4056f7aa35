// FrameReader.h - assembles queue messages from one receiving stream.
//
// Framing: a 4-byte little-endian length, then that many bytes of one queue
// message whose totalLength equals the length. A length below the header
// size or above kMaxFrameLength, a length that disagrees with totalLength, or
// a message that is not well formed marks the stream as garbage. Memory grows
// only as bytes actually arrive, so an announced length costs nothing until
// it is sent, and all readers sharing one BufferBudget together hold at most
// its limit in partial frames (a reader that would exceed it is treated as
// garbage). Not thread-safe: one reader per connection, all readers of a
// budget on one thread.
//
// A length of 0 is no message. A reader made with acceptHello takes one such
// empty frame as the very first thing on the stream (the "hello" of a sender
// that wants its replies back on this connection, see ReplyRoutes.h) and
// reports it through SawHello(); a second one, or one after a message, is
// garbage, and so is any empty frame for a reader made without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace divize {

// Bytes held in partial frames by a group of readers.
struct BufferBudget {
    std::uint64_t limit;
    std::uint64_t used = 0;
};

class FrameReader {
public:
    static constexpr std::uint32_t kMaxFrameLength = 16u << 20;
    static constexpr std::uint32_t kUnchargedBytes = 4u << 10;

    enum class Status { kOpen, kClosed, kGarbage, kOverBudget };

    // True when `length` bytes hold exactly one acceptable message: within
    // the frame bounds, totalLength equal to `length`, well formed. Every
    // transport applies it to what a peer sends.
    static bool IsSoundFrame(const void* body, std::uint32_t length);

    explicit FrameReader(BufferBudget& budget, bool acceptHello = false)
        : budget_(budget), acceptHello_(acceptHello) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads what the non-blocking fd has, up to a fair share per call, and
    // appends every complete message to `messages` (malloc'd buffers, owned
    // by the caller from then on). kClosed: the peer ended the stream (a
    // partial frame is discarded); kGarbage and kOverBudget: drop the
    // connection.
    Status ReadAvailable(int fd, std::vector<void*>& messages);
    // The same for bytes a transport has already read (the named pipes on
    // Windows): consumes all `size` bytes unless the stream turns out to be
    // garbage or over budget.
    Status Feed(const std::uint8_t* data, std::size_t size, std::vector<void*>& messages);

    // True when the last ReadAvailable stopped because the socket had
    // nothing more at that moment (rather than at its per-call budget).
    bool DrainedAtLastRead() const { return drained_; }
    // True while part of a frame (or of its length) has arrived.
    bool MidFrame() const { return prefixHave_ != 0; }
    // Bytes held for the partial frame.
    std::uint32_t Held() const { return capacity_; }
    // Complete frames seen so far (the hello is none).
    std::uint64_t Frames() const { return frames_; }
    // True once the stream began with the empty frame (acceptHello only).
    bool SawHello() const { return sawHello_; }

private:
    // Bytes read at a time into a chunk before they are sorted into frames.
    static constexpr std::size_t kChunkBytes = 8u << 10;

    // Makes room for `more` bytes of the current frame beyond those held.
    Status Reserve(std::uint32_t more);
    Status Consume(std::vector<void*>& messages);
    void ReleaseBody();
    static std::uint64_t Charged(std::uint32_t capacity) {
        return capacity > kUnchargedBytes ? capacity - kUnchargedBytes : 0;
    }

    BufferBudget& budget_;
    const bool acceptHello_;
    bool sawHello_ = false;
    std::uint8_t prefix_[4] = {};
    std::size_t prefixHave_ = 0;
    std::uint8_t* body_ = nullptr;
    std::uint32_t length_ = 0;
    std::uint32_t have_ = 0;
    std::uint32_t capacity_ = 0;
    std::uint64_t frames_ = 0;
    bool drained_ = false;
};

}  // namespace divize
