// Bad input: malformed messages handed to EnqueueMessage, unknown targets,
// and a hostile local peer writing to a node's socket directly.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

using RobustnessTest = DivizeTest;

// The largest frame a receiver takes.
constexpr std::uint32_t kFrameLimit = 16u << 20;

// The message is built with one item, its first totalLength bytes are copied out, and the buffer
// is released. The result is a plain byte copy that the cases can corrupt.
std::vector<std::uint8_t> ValidMessageBytes(const std::string& target, std::uint32_t sequence) {
    MessageSpec spec;
    spec.source = "raw";
    spec.target = target;
    spec.sequence = sequence;
    spec.items = {"payload"};
    std::uint8_t* m = BuildMessage(spec);
    std::vector<std::uint8_t> bytes(m, m + wire::GetU32(m, wire::kTotalLength));
    QueueMessageFree(m);
    return bytes;
}

// The 4-byte length prefix comes before the body. The announced length is passed separately, so
// cases can make it disagree with the body's real size.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body, std::uint32_t announced) {
    std::vector<std::uint8_t> frame(4);
    wire::PutU32(frame.data(), 0, announced);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

TEST_F(RobustnessTest, EnqueueToAnUnknownNodeLeavesTheMessageWithTheCaller) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("known", &node, Recorder::Callback), 0u);
    MessageSpec spec;
    spec.source = "known";
    spec.target = "nobody";
    std::uint8_t* message = BuildMessage(spec);
    // A refused message stays with the caller, so the same pointer can be passed to each variant
    // in turn. EnqueueMessage and EnqueueMessage2 signal refusal with 0, and EnqueueMessage4 with
    // 1.
    EXPECT_EQ(EnqueueMessage(message), 0);
    EXPECT_EQ(EnqueueMessage2(message, 1), 0);
    EXPECT_EQ(EnqueueMessage4(message, 0), 1);
    // Still ours: the sanitizer would flag a double release.
    QueueMessageFree(message);
}

TEST_F(RobustnessTest, MalformedMessagesAreRefused) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("strict", &node, Recorder::Callback), 0u);
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> corrupt;
    };
    const Case cases[] = {
        {"total below header", [](std::uint8_t* m) { wire::PutU32(m, wire::kTotalLength, 16); }},
        {"target without NUL",
         [](std::uint8_t* m) {
             m[wire::GetU16(m, wire::kTargetOffset) + wire::GetU16(m, wire::kTargetLength) - 1] = 'x';
         }},
        {"target offset past end",
         [](std::uint8_t* m) { wire::PutU16(m, wire::kTargetOffset, static_cast<std::uint16_t>(wire::GetU32(m, 0))); }},
        {"zero target length", [](std::uint8_t* m) { wire::PutU16(m, wire::kTargetLength, 0); }},
        {"source offset inside header", [](std::uint8_t* m) { wire::PutU16(m, wire::kSourceOffset, 4); }},
        {"item past end",
         [](std::uint8_t* m) { wire::PutU32(m, wire::GetU16(m, wire::kLengthTableOffset), 100000); }},
        {"length table past end", [](std::uint8_t* m) { wire::PutU16(m, wire::kItemCount, 5000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageSpec spec;
        spec.source = "x";
        spec.target = "strict";
        spec.items = {"abc"};
        std::uint8_t* message = BuildMessage(spec);
        c.corrupt(message);
        EXPECT_EQ(EnqueueMessage(message), 0);
        // EnqueueMessage4 reports the same refusal with 1, its refusal value.
        EXPECT_EQ(EnqueueMessage4(message, 0), 1);
        QueueMessageFree(message);
    }
    EXPECT_EQ(EnqueueMessage(nullptr), 0);
    // Nothing reached the node, and a sound message still does.
    ASSERT_TRUE(Send("x", "strict", 9));
    ASSERT_TRUE(node.WaitForMessages(1));
    // The count is exactly one, so none of the corrupted messages reached the node, and the sound
    // one still did.
    EXPECT_EQ(node.Messages().size(), 1u);
}

// Receivers refuse frames above 16 MiB, so the sender refuses such messages
// up front rather than accept what can never arrive.
TEST_F(RobustnessTest, MessagesLargerThanAFrameAreRefused) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("big", &node, Recorder::Callback), 0u);
    MessageSpec spec;
    spec.source = "x";
    spec.target = "big";
    spec.items = {"1234"};
    std::uint8_t* header = BuildMessage(spec);
    const std::uint32_t small = wire::GetU32(header, wire::kTotalLength);
    // The total is 16 MiB + 1, which is 16777217 bytes, one byte over what a receiver takes.
    const std::uint32_t total = kFrameLimit + 1;
    // Only the header, names and length table are written; the item bytes
    // are never read by the check.
    auto* big = static_cast<std::uint8_t*>(QueueMessageAlloc(total));
    ASSERT_NE(big, nullptr);
    std::memcpy(big, header, small);
    QueueMessageFree(header);
    wire::PutU32(big, wire::kTotalLength, total);
    // The single item's length is set to everything after the item data offset, so the header, the
    // length table and the total agree again.
    wire::PutU32(big, wire::GetU16(big, wire::kLengthTableOffset), total - wire::GetU16(big, wire::kItemDataOffset));
    // The message is well formed, so the only reason left for the refusal below is its size.
    ASSERT_TRUE(wire::IsWellFormed(big, total));
    EXPECT_EQ(EnqueueMessage(big), 0);
    QueueMessageFree(big);
}

// Each stream below is garbage: the node drops that connection and nothing
// else changes.
TEST_F(RobustnessTest, GarbageOnAConnectionDropsOnlyThatConnection) {
    Recorder& fortress = NewRecorder();
    ASSERT_NE(CreateSvcNode("fortress", &fortress, Recorder::Callback), 0u);
    const std::vector<std::uint8_t> valid = ValidMessageBytes("fortress", 1);
    const auto size = static_cast<std::uint32_t>(valid.size());
    std::vector<std::uint8_t> noNul = valid;
    // The last byte of the target, its terminating NUL, is replaced, so the frame length is right
    // but the message inside it is malformed.
    noNul[wire::GetU16(valid.data(), wire::kTargetOffset) + wire::GetU16(valid.data(), wire::kTargetLength) - 1] = 'z';
    std::vector<std::uint8_t> padded = valid;
    // The padded body is 4 bytes longer than its totalLength field says, while its frame announces
    // the padded size.
    padded.resize(valid.size() + 4, 0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"random bytes", std::vector<std::uint8_t>(64, 0xAB)},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
        {"length beyond the cap", Frame({}, kFrameLimit + 1)},
        {"length below the header", Frame(std::vector<std::uint8_t>(10, 0), 10)},
        {"length disagrees with totalLength", Frame(padded, size + 4)},
        {"malformed message", Frame(noNul, size)},
        {"valid frame then garbage", [&] {
             // The valid frame comes first and must be delivered before the zero-filled frame
             // after it gets the connection dropped.
             std::vector<std::uint8_t> bytes = Frame(valid, size);
             const std::vector<std::uint8_t> junk = Frame(std::vector<std::uint8_t>(8, 0), 8);
             bytes.insert(bytes.end(), junk.begin(), junk.end());
             return bytes;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ConnectUnix(SocketPath("fortress"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.bytes.data(), c.bytes.size()));
        // The node has to close the connection itself, which shows that it rejected this stream.
        EXPECT_TRUE(WaitForClose(fd));
        close(fd);
    }
    ASSERT_TRUE(Send("x", "fortress", 42));
    // Two messages are expected: sequence 1 from the frame before the garbage in the last case,
    // then 42 from the sound send.
    ASSERT_TRUE(fortress.WaitForMessages(2));
    const std::vector<Received> got = fortress.Messages();
    EXPECT_EQ(got[0].sequence, 1u) << "the valid frame before the garbage is delivered";
    EXPECT_EQ(got[1].sequence, 42u);
}

// Peers that vanish mid-frame, announce far more than they send, or just sit
// on connections: the node goes on receiving.
TEST_F(RobustnessTest, PeersThatStopMidFrameOrHoardConnectionsDoNotHurtTheNode) {
    Recorder& fortress = NewRecorder();
    ASSERT_NE(CreateSvcNode("fortress", &fortress, Recorder::Callback), 0u);
    const std::string path = SocketPath("fortress");
    const std::vector<std::uint8_t> valid = ValidMessageBytes("fortress", 1);
    const auto size = static_cast<std::uint32_t>(valid.size());

    // Each stream stops short, and the sender closes right after. The streams are two of the four
    // length bytes, 20 bytes of a message whose full size was announced, and 1 MiB of an announced
    // 16 MiB.
    const std::vector<std::vector<std::uint8_t>> vanishing = {
        {0x10, 0x00},                                            // half a length
        Frame(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20), size),  // half a message
        Frame(std::vector<std::uint8_t>(1 << 20, 0x5A), kFrameLimit),  // 1 MiB of an announced 16 MiB
    };
    for (const auto& bytes : vanishing) {
        const int fd = ConnectUnix(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, bytes.data(), bytes.size()));
        close(fd);
    }
    std::vector<int> idle;
    // 200 connections are opened and left silent until the end of the test, so the node must keep
    // serving while holding them.
    for (int i = 0; i < 200; ++i) {
        const int fd = ConnectUnix(path);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // A frame written by hand is accepted: the framing is a little-endian
    // length followed by the message.
    const int raw = ConnectUnix(path);
    ASSERT_GE(raw, 0);
    const std::vector<std::uint8_t> frame = Frame(valid, size);
    // The first write carries only 3 of the 4 length bytes, so the node must put the prefix back
    // together across reads.
    ASSERT_TRUE(SendAll(raw, frame.data(), 3));
    ASSERT_TRUE(SendAll(raw, frame.data() + 3, frame.size() - 3));
    ASSERT_TRUE(fortress.WaitForMessages(1));
    ASSERT_TRUE(Send("x", "fortress", 2));
    ASSERT_TRUE(fortress.WaitForMessages(2));
    EXPECT_EQ(fortress.Messages()[1].sequence, 2u);
    close(raw);
    for (int fd : idle) close(fd);
}

// However a stream of frames is cut into writes (a length split from its
// message, many frames in one write, a frame far larger than one read),
// every message arrives whole and in order.
TEST_F(RobustnessTest, FramesArriveWholeHoweverTheStreamIsCut) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("cut", &node, Recorder::Callback), 0u);
    // The eight item sizes run from empty to 70000 bytes. Each message gets the next sequence, 1
    // through 8, and its own fill character, so the stream holds eight frames back to back.
    const std::size_t itemSizes[] = {0, 1, 61, 4000, 8192, 9000, 70000, 3};
    std::vector<std::uint8_t> stream;
    std::uint32_t sequence = 0;
    for (std::size_t itemSize : itemSizes) {
        MessageSpec spec;
        spec.source = "cutter";
        spec.target = "cut";
        spec.sequence = ++sequence;
        spec.items = {std::string(itemSize, static_cast<char>('a' + sequence))};
        std::uint8_t* m = BuildMessage(spec);
        const std::vector<std::uint8_t> body(m, m + wire::GetU32(m, wire::kTotalLength));
        QueueMessageFree(m);
        const std::vector<std::uint8_t> frame = Frame(body, static_cast<std::uint32_t>(body.size()));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The write sizes range from one byte at a time to the whole stream in a single write. The
    // sizes that do not divide the stream split lengths and messages at points that shift from
    // frame to frame.
    const std::size_t pieces[] = {1, 3, 5, 61, 4099, 8192, 8197, 65536, stream.size()};
    std::uint32_t expected = 0;
    for (std::size_t piece : pieces) {
        SCOPED_TRACE("writes of " + std::to_string(piece) + " bytes");
        const int fd = ConnectUnix(SocketPath("cut"));
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(SendAll(fd, stream.data() + at, std::min(piece, stream.size() - at)));
        }
        // Each connection adds eight messages, so expected is a running total. The test waits for
        // it before opening the next connection, which keeps the connections' messages in order.
        expected += sequence;
        ASSERT_TRUE(node.WaitForMessages(expected));
        close(fd);
    }
    const std::vector<Received> got = node.Messages();
    ASSERT_EQ(got.size(), expected);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The recorded messages repeat sequences 1 through 8, one run per connection. For example,
        // index 9 gives 9 % 8 + 1 = 2.
        EXPECT_EQ(got[i].sequence, i % sequence + 1) << i;
        EXPECT_EQ(got[i].source, "cutter") << i;
    }
}

}  // namespace
}  // namespace divize_test
