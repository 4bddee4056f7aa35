// DirectRequests.h - the sending half of direct replies: a thread that waits
// for its reply sends the request over a connection of its own and reads the
// reply there itself, instead of having the delivery thread read it and hand
// it over (one thread wake-up less on every round trip).
//
// Each thread keeps at most kMaxPerThread connections, one per target
// endpoint (the least recently used one is closed to make room). A new
// connection is made as the Outbox makes one, then says hello (a frame
// length of 0, which no message has) and waits at most kAckWait for the
// receiver's answer, the same 4 zero bytes. A receiver that closes instead
// (a library without direct replies), answers anything else or nothing in
// time is sent to the ordinary way for kNoAckPenalty. Requests then go on
// that connection framed exactly as the Outbox frames them; only replies
// come back on it.
//
// Every failure falls back to the ordinary way (the caller hands the message
// to the Outbox): a message that is not a well-formed request, a frame over
// kMaxFrame, a target the Outbox already has a live connection to (a message
// queued there earlier must not be overtaken by this request), a target that
// said no lately, a connection that could not be made, and a frame that
// could not be written whole within kWriteWait (the connection is closed,
// and a receiver discards a partial frame when its connection closes, so
// the request never arrives twice). A write that fails before any byte left
// on a connection made earlier (its receiver went away or restarted) takes
// a new connection, once.
//
// What comes back is read by TakeReply into the connection's queue, at most
// one read budget per call, in partial frames of at most kReplyBudget; any
// message that is not a reply is dropped. End of stream, garbage or a frame
// over that budget closes the connection (the last two with a line on
// standard error).
//
// Descriptors never outlive their use: a thread's connections are closed
// when it exits, when TakeReply returns -1 for them, or to make room; a
// forked child closes the connections it inherited at its first use instead
// of sharing its parent's streams.
//
// Thread-safety: every function may be called from any thread; connections
// belong to the calling thread and are never seen by another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace divize {

class Outbox;

namespace direct {

inline constexpr std::size_t kMaxPerThread = 4;
inline constexpr std::uint32_t kMaxFrame = 64u << 10;
inline constexpr std::uint64_t kReplyBudget = 256u << 10;
inline constexpr std::chrono::milliseconds kAckWait{1000};
// How long writing the rest of a frame the socket did not take at once may
// wait for room.
inline constexpr std::chrono::milliseconds kWriteWait{1000};
inline constexpr std::chrono::seconds kNoAckPenalty{5};

// Sends a request over the calling thread's connection to its target: the
// descriptor to wait on once it is sent (the message is then freed), or -1
// when it must go the ordinary way (the caller still owns it).
int Send(void* message, Outbox& outbox);

// One reply that has come back on the calling thread's connection `fd`: 1
// with *reply set (malloc'd, the caller's), 0 when nothing whole is there
// yet, -1 when the connection has ended (its descriptor is closed) or `fd` is
// not one of this thread's connections (left as it is).
std::int32_t TakeReply(int fd, void** reply);

}  // namespace direct
}  // namespace divize
