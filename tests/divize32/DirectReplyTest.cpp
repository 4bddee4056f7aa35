// Replies written back on the sender's own connection: a raw client says
// hello on a connection to a real node, whose callback (or a later thread)
// replies with EnqueueMessage; the reply comes back on that connection, or
// the ordinary way to the sender's own node whenever it cannot.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the server node does with a request: its code is the size of the
// reply's item, and a negative code asks it to hold the request for the
// test to answer later, from the test's own thread.
constexpr std::int32_t kHold = -1;

Bytes Frame(const Bytes& body) {
    Bytes frame(4);
    wire::PutU32(frame.data(), 0, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

const Bytes kHello = {0, 0, 0, 0};

Bytes RequestFrame(const std::string& source, std::uint32_t sequence, std::int32_t code) {
    MessageSpec spec;
    spec.source = source;
    spec.target = "server";
    spec.sequence = sequence;
    spec.code = code;
    spec.items = {"question"};
    std::uint8_t* m = BuildMessage(spec);
    const Bytes body(m, m + wire::GetU32(m, wire::kTotalLength));
    QueueMessageFree(m);
    return Frame(body);
}

// Sends a reply from the server node to `target`; true when accepted.
bool Reply(const std::string& target, std::uint32_t sequence, std::size_t size) {
    MessageSpec spec;
    spec.source = "server";
    spec.target = target;
    spec.kind = wire::kKindReply;
    spec.code = static_cast<std::int32_t>(sequence);
    spec.sequence = sequence;
    spec.items = {std::string(size, 'r')};
    std::uint8_t* m = BuildMessage(spec);
    if (EnqueueMessage(m) != 0) return true;
    QueueMessageFree(m);
    return false;
}

// Reads exactly `size` bytes within the patience; false on end of stream,
// error or time out.
bool ReadExactly(int fd, std::uint8_t* into, std::size_t size, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = recv(fd, into, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The next whole frame's message, or none (end of stream, time out).
std::optional<Bytes> ReadFrame(int fd, std::chrono::milliseconds patience = kPatience) {
    std::uint8_t prefix[4];
    if (!ReadExactly(fd, prefix, sizeof(prefix), patience)) return std::nullopt;
    Bytes body(wire::GetU32(prefix, 0));
    if (!ReadExactly(fd, body.data(), body.size(), patience)) return std::nullopt;
    return body;
}

// True when bytes (or the end of the stream) wait on the socket right now.
bool HasInput(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

class DirectReplyTest : public DivizeTest {
public:
    // The requests the server node holds, in arrival order.
    struct Held {
        std::string source;
        std::uint32_t sequence;
    };
    std::mutex heldMutex_;
    std::condition_variable heldChanged_;
    std::vector<Held> held_;

protected:

    void SetUp() override {
        DivizeTest::SetUp();
        if (HasFatalFailure()) return;
        Recorder& server = NewRecorder();
        // Fixture members only: the callback may run until TearDown.
        server.onMessage = [this](const void* message) {
            if (wire::GetKind(message) != wire::kKindRequest) return;
            const std::int32_t code = wire::GetI32(message, wire::kCode);
            const std::uint32_t sequence = wire::GetU32(message, wire::kSequence);
            if (code == kHold) {
                std::lock_guard<std::mutex> lock(heldMutex_);
                held_.push_back(Held{SourceName(message), sequence});
                heldChanged_.notify_all();
                return;
            }
            EXPECT_TRUE(Reply(SourceName(message), sequence, static_cast<std::size_t>(code)));
        };
        server_ = &server;
        client_ = &NewRecorder();
        ASSERT_NE(CreateSvcNode("server", server_, Recorder::Callback), 0u);
        ASSERT_NE(CreateSvcNode("client", client_, Recorder::Callback), 0u);
    }

    // A connection to the server node that has said hello and seen the ack.
    int Hello() {
        const int fd = ConnectUnix(SocketPath("server"));
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        sockets_.push_back(fd);
        EXPECT_TRUE(SendAll(fd, kHello.data(), kHello.size()));
        std::uint8_t ack[4] = {1, 1, 1, 1};
        EXPECT_TRUE(ReadExactly(fd, ack, sizeof(ack)));
        EXPECT_EQ(wire::GetU32(ack, 0), 0u) << "the ack is an empty frame";
        return fd;
    }

    bool SendRequest(int fd, std::uint32_t sequence, std::int32_t code, const std::string& source = "client") {
        const Bytes frame = RequestFrame(source, sequence, code);
        return SendAll(fd, frame.data(), frame.size());
    }

    // Waits until the server node has held `count` requests in all.
    bool WaitForHeld(std::size_t count) {
        for (;;) {
            // Counted first: a request is held before it is recorded.
            const std::size_t recorded = server_->Messages().size();
            {
                std::lock_guard<std::mutex> lock(heldMutex_);
                if (held_.size() >= count) return true;
            }
            if (!server_->WaitForMessages(recorded + 1)) return false;
        }
    }

    // The client node's replies so far, in arrival order: sequences.
    std::vector<std::uint32_t> OrdinaryReplies() {
        std::vector<std::uint32_t> sequences;
        for (const Received& r : client_->Messages()) {
            EXPECT_EQ(r.kind, wire::kKindReply);
            sequences.push_back(r.sequence);
        }
        return sequences;
    }

    // Sends a marker the ordinary way from the server to the client node
    // and waits for it: every reply that went the ordinary way before it has
    // arrived by then (one sender's messages arrive in order).
    std::vector<std::uint32_t> OrdinaryRepliesUpToMarker() {
        constexpr std::uint32_t kMarker = 0xFFFFFFFFu;
        EXPECT_TRUE(Reply("client", kMarker, 0));
        for (std::size_t want = 1;; ) {
            if (!client_->WaitForMessages(want)) {
                ADD_FAILURE() << "the marker never arrived";
                return {};
            }
            std::vector<std::uint32_t> got = OrdinaryReplies();
            const auto marker = std::find(got.begin(), got.end(), kMarker);
            if (marker != got.end()) {
                got.erase(marker, got.end());
                return got;
            }
            want = got.size() + 1;
        }
    }

    void TearDown() override {
        DivizeTest::TearDown();
        for (int fd : sockets_) close(fd);
    }

    Recorder* server_ = nullptr;
    Recorder* client_ = nullptr;
    std::vector<int> sockets_;
};

TEST_F(DirectReplyTest, RepliesComeBackOnTheConnectionThatSaidHello) {
    const int fd = Hello();
    ASSERT_GE(fd, 0);
    // Answered inside the callback, one after another on one connection.
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        SCOPED_TRACE(sequence);
        ASSERT_TRUE(SendRequest(fd, sequence, 100));
        const std::optional<Bytes> reply = ReadFrame(fd);
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(wire::IsWellFormed(reply->data(), reply->size()));
        EXPECT_EQ(wire::GetKind(reply->data()), wire::kKindReply);
        EXPECT_EQ(wire::GetU32(reply->data(), wire::kSequence), sequence);
        EXPECT_EQ(TargetName(reply->data()), "client");
        EXPECT_EQ(SourceName(reply->data()), "server");
    }
    // Answered later from another thread than the delivery thread.
    ASSERT_TRUE(SendRequest(fd, 4, kHold));
    ASSERT_TRUE(WaitForHeld(1));
    ASSERT_TRUE(Reply("client", 4, 10));
    const std::optional<Bytes> late = ReadFrame(fd);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(wire::GetU32(late->data(), wire::kSequence), 4u);

    // A reply whose frame exceeds 64 KiB goes the ordinary way; so does a
    // second reply to a request already answered (a route serves once).
    ASSERT_TRUE(SendRequest(fd, 5, 70000));
    ASSERT_TRUE(server_->WaitForMessages(5));
    ASSERT_TRUE(Reply("client", 1, 0));
    EXPECT_EQ(OrdinaryRepliesUpToMarker(), (std::vector<std::uint32_t>{5, 1}));
    EXPECT_FALSE(HasInput(fd)) << "nothing else came back on the connection";
}

TEST_F(DirectReplyTest, SendersWithoutHelloAreAnsweredTheOrdinaryWay) {
    const int fd = ConnectUnix(SocketPath("server"));
    ASSERT_GE(fd, 0);
    sockets_.push_back(fd);
    ASSERT_TRUE(SendRequest(fd, 7, 10));
    ASSERT_TRUE(client_->WaitForMessages(1));
    EXPECT_EQ(OrdinaryReplies(), (std::vector<std::uint32_t>{7}));
    EXPECT_FALSE(HasInput(fd)) << "nothing, not even an ack, comes back to an old sender";
}

// An empty frame anywhere but at the very start is garbage, as before.
TEST_F(DirectReplyTest, AnEmptyFrameAfterTheStartIsGarbage) {
    const Bytes request = RequestFrame("client", 1, 0);
    struct Case {
        const char* what;
        std::vector<Bytes> parts;
    };
    const Case cases[] = {
        {"two hellos", {kHello, kHello}},
        {"hello after a request", {request, kHello}},
        {"hello, request, hello", {kHello, request, kHello}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ConnectUnix(SocketPath("server"));
        ASSERT_GE(fd, 0);
        for (const Bytes& part : c.parts) ASSERT_TRUE(SendAll(fd, part.data(), part.size()));
        EXPECT_TRUE(WaitForClose(fd));
        close(fd);
    }
    // The server still answers on a fresh connection.
    const int fd = Hello();
    ASSERT_TRUE(SendRequest(fd, 9, 0));
    const std::optional<Bytes> reply = ReadFrame(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wire::GetU32(reply->data(), wire::kSequence), 9u);
}

// A request claimed under the same source and sequence on two connections
// routes its reply to neither (nor to a third that claims it afterwards):
// it goes to the node of that name. A route whose connection has closed
// serves nothing either.
TEST_F(DirectReplyTest, ContestedOrClosedRoutesGoTheOrdinaryWay) {
    const int first = Hello();
    const int second = Hello();
    const int third = Hello();
    ASSERT_TRUE(SendRequest(first, 5, kHold));
    ASSERT_TRUE(WaitForHeld(1));
    ASSERT_TRUE(SendRequest(second, 5, kHold));
    ASSERT_TRUE(WaitForHeld(2));
    ASSERT_TRUE(SendRequest(third, 5, kHold));
    ASSERT_TRUE(WaitForHeld(3));

    const int closing = Hello();
    ASSERT_TRUE(SendRequest(closing, 6, kHold));
    ASSERT_TRUE(WaitForHeld(4));
    ASSERT_EQ(shutdown(closing, SHUT_RDWR), 0);

    ASSERT_TRUE(Reply("client", 5, 0));
    ASSERT_TRUE(Reply("client", 6, 0));
    EXPECT_EQ(OrdinaryRepliesUpToMarker(), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_FALSE(HasInput(first));
    EXPECT_FALSE(HasInput(second));
    EXPECT_FALSE(HasInput(third));
}

// A connection remembers its newest 32 requests: older ones are answered
// the ordinary way.
TEST_F(DirectReplyTest, AConnectionRoutesOnlyItsNewestRequests) {
    constexpr std::uint32_t kRequests = 40;
    constexpr std::uint32_t kRemembered = 32;
    const int fd = Hello();
    for (std::uint32_t sequence = 1; sequence <= kRequests; ++sequence) {
        ASSERT_TRUE(SendRequest(fd, sequence, kHold));
    }
    ASSERT_TRUE(WaitForHeld(kRequests));
    for (std::uint32_t sequence = 1; sequence <= kRequests; ++sequence) ASSERT_TRUE(Reply("client", sequence, 0));
    std::vector<std::uint32_t> forgotten;
    for (std::uint32_t sequence = 1; sequence <= kRequests - kRemembered; ++sequence) forgotten.push_back(sequence);
    EXPECT_EQ(OrdinaryRepliesUpToMarker(), forgotten);
    for (std::uint32_t sequence = kRequests - kRemembered + 1; sequence <= kRequests; ++sequence) {
        const std::optional<Bytes> reply = ReadFrame(fd);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(wire::GetU32(reply->data(), wire::kSequence), sequence);
    }
}

// A sender that never reads its connection cannot stall the node: replies
// that do not fit are shut out of the connection and arrive the ordinary
// way, each exactly once in one of the two places.
TEST_F(DirectReplyTest, ASenderThatDoesNotReadGetsItsRepliesTheOrdinaryWay) {
    constexpr std::uint32_t kRequests = 24;
    constexpr std::size_t kReplySize = 60000;
    const int fd = Hello();
    // All requests in one write: once a reply is cut short, the connection
    // takes nothing more.
    Bytes requests;
    for (std::uint32_t sequence = 1; sequence <= kRequests; ++sequence) {
        const Bytes frame = RequestFrame("client", sequence, static_cast<std::int32_t>(kReplySize));
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(SendAll(fd, requests.data(), requests.size()));
    // Every callback has replied by the time the server has seen them all.
    ASSERT_TRUE(server_->WaitForMessages(kRequests));
    const std::vector<std::uint32_t> ordinary = OrdinaryRepliesUpToMarker();
    ASSERT_FALSE(ordinary.empty()) << "the socket cannot hold all the replies";

    // Whatever was written whole on the connection is there by now (each
    // write came before its callback returned), maybe followed by the end
    // of the stream and part of a frame.
    Bytes stream;
    bool ended = false;
    for (;;) {
        std::uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0;
        if (n <= 0) break;
        stream.insert(stream.end(), chunk, chunk + n);
    }
    std::vector<std::uint32_t> direct;
    std::size_t at = 0;
    while (stream.size() - at >= 4 && stream.size() - at - 4 >= wire::GetU32(stream.data() + at, 0)) {
        direct.push_back(wire::GetU32(stream.data() + at + 4, wire::kSequence));
        at += 4 + wire::GetU32(stream.data() + at, 0);
    }
    if (at != stream.size()) {
        EXPECT_TRUE(ended) << "a reply cut short is followed by the end of the stream";
    }
    std::vector<bool> seen(kRequests + 1, false);
    for (const auto& part : {std::cref(direct), std::cref(ordinary)}) {
        for (std::uint32_t sequence : part.get()) {
            ASSERT_GE(sequence, 1u);
            ASSERT_LE(sequence, kRequests);
            EXPECT_FALSE(seen[sequence]) << sequence << " arrived twice";
            seen[sequence] = true;
        }
    }
    EXPECT_EQ(direct.size() + ordinary.size(), kRequests);

    // The node goes on answering directly on a new connection.
    const int fresh = Hello();
    ASSERT_TRUE(SendRequest(fresh, 100, 0));
    const std::optional<Bytes> reply = ReadFrame(fresh);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wire::GetU32(reply->data(), wire::kSequence), 100u);
}

// Clients on several threads, each with its own source name but the same
// sequences, make round trips on connections they open and close, while
// replies come from the delivery thread and from another thread; each
// client gets only its own replies. The request a client leaves unanswered
// when it closes a connection has a reply that races the close.
TEST_F(DirectReplyTest, ConcurrentClientsGetOnlyTheirOwnReplies) {
    constexpr int kClients = 3;
    constexpr int kConnections = 3;
    constexpr std::uint32_t kRoundTrips = 20;

    // Answers held requests from a thread of its own until told to stop.
    struct Replier {
        explicit Replier(DirectReplyTest& test) : test_(test), thread_([this] { Run(); }) {}
        ~Replier() {
            {
                std::lock_guard<std::mutex> lock(test_.heldMutex_);
                stop_ = true;
                test_.heldChanged_.notify_all();
            }
            thread_.join();
        }
        void Run() {
            std::size_t next = 0;
            std::unique_lock<std::mutex> lock(test_.heldMutex_);
            for (;;) {
                test_.heldChanged_.wait(lock, [&] { return stop_ || next < test_.held_.size(); });
                if (next == test_.held_.size()) return;
                const Held held = test_.held_[next++];
                lock.unlock();
                // A client that is gone has no node: its reply is refused.
                Reply(held.source, held.sequence, 16);
                lock.lock();
            }
        }
        DirectReplyTest& test_;
        bool stop_ = false;
        std::thread thread_;
    };
    Replier replier(*this);

    std::vector<std::thread> clients;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string source = "c" + std::to_string(c);
            auto fail = [&](const std::string& what) {
                std::lock_guard<std::mutex> lock(failuresMutex);
                failures.push_back(source + ": " + what);
            };
            std::uint32_t sequence = 0;
            for (int k = 0; k < kConnections; ++k) {
                const int fd = ConnectUnix(SocketPath("server"));
                if (fd < 0) return fail("cannot connect");
                std::uint8_t ack[4];
                if (!SendAll(fd, kHello.data(), kHello.size()) || !ReadExactly(fd, ack, sizeof(ack))) {
                    close(fd);
                    return fail("no ack");
                }
                for (std::uint32_t i = 0; i < kRoundTrips; ++i) {
                    ++sequence;
                    const Bytes frame = RequestFrame(source, sequence, sequence % 2 == 0 ? 8 : kHold);
                    const std::optional<Bytes> reply =
                        SendAll(fd, frame.data(), frame.size()) ? ReadFrame(fd) : std::nullopt;
                    if (!reply) {
                        close(fd);
                        return fail("no reply to " + std::to_string(sequence));
                    }
                    if (TargetName(reply->data()) != source ||
                        wire::GetU32(reply->data(), wire::kSequence) != sequence) {
                        fail("got " + TargetName(reply->data()) + " " +
                             std::to_string(wire::GetU32(reply->data(), wire::kSequence)) + " for " +
                             std::to_string(sequence));
                    }
                }
                // One more, held, whose reply meets a closing connection.
                const Bytes last = RequestFrame(source, ++sequence, kHold);
                SendAll(fd, last.data(), last.size());
                close(fd);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace divize_test
