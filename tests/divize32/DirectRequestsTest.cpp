// A waiting sender's requests over a connection of its own thread, and the
// replies read back there (EnqueueRequestDirect, TakeDirectReply), against
// receivers written by hand at a node's socket path: one that answers the
// hello, and one that closes on it as a library without direct replies does.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

using Clock = std::chrono::steady_clock;

// A receiver at a socket path that speaks the wire by hand: with kAck it
// answers a leading zero length with one and replies to every request that
// arrives on such a connection there; with kClose it closes a connection
// that starts with a zero length. Records every frame.
class FakeReceiver {
public:
    enum class Hello { kAck, kClose };
    struct Frame {
        int connection;
        bool direct;
        std::vector<std::uint8_t> bytes;
        std::uint8_t Kind() const { return bytes[wire::kKind]; }
        std::uint32_t Sequence() const { return wire::GetU32(bytes.data(), wire::kSequence); }
    };

    // What a receiver sends back for a request that came on a connection
    // that said hello: its bytes, as they go on the wire.
    using Answer = std::function<std::vector<std::uint8_t>(const Frame& request)>;
    // The reply (kind 1, code 42, the request's sequence) in its frame.
    static std::vector<std::uint8_t> Reply(const Frame& request) {
        return Framed(MessageSpec{TargetName(request.bytes.data()), SourceName(request.bytes.data()),
                                  wire::kKindReply, 42, request.Sequence(), {"answer"}});
    }
    static std::vector<std::uint8_t> Framed(const MessageSpec& spec) {
        std::uint8_t* message = BuildMessage(spec);
        const std::uint32_t length = wire::GetU32(message, wire::kTotalLength);
        std::vector<std::uint8_t> bytes(4);
        wire::PutU32(bytes.data(), 0, length);
        bytes.insert(bytes.end(), message, message + length);
        QueueMessageFree(message);
        return bytes;
    }

    FakeReceiver(const std::string& directory, const std::string& name, Hello hello, Answer answer = Reply)
        : hello_(hello), answer_(std::move(answer)) {
        std::filesystem::create_directories(directory);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
        listener_ = test_support::ListenUnix(directory + "/" + name + ".sock", 16);
        EXPECT_GE(listener_, 0) << directory << "/" << name;
        EXPECT_EQ(pipe(stop_), 0);
        thread_ = std::thread([this] { Run(); });
    }

    ~FakeReceiver() {
        const char byte = 0;
        EXPECT_EQ(write(stop_[1], &byte, 1), 1);
        thread_.join();
        for (Connection& connection : connections_) {
            if (connection.fd >= 0) close(connection.fd);
        }
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }

    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    // True once the condition holds (checked under the receiver's lock),
    // within the patience.
    bool WaitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, condition);
    }
    bool WaitForFrames(std::size_t count) {
        return WaitUntil([&] { return frames_.size() >= count; });
    }
    bool WaitForEnded(std::size_t count) {
        return WaitUntil([&] { return ended_ >= count; });
    }

    std::vector<Frame> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    int Hellos() {
        std::lock_guard lock(mutex_);
        return hellos_;
    }
    std::size_t Connections() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::size_t Ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    struct Connection {
        int fd;
        std::vector<std::uint8_t> pending;
        bool started = false;
        bool direct = false;
    };

    void Run() {
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            std::vector<std::size_t> which;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < connections_.size(); ++i) {
                    if (connections_[i].fd < 0) continue;
                    fds.push_back(pollfd{connections_[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            std::vector<std::pair<int, std::vector<std::uint8_t>>> answers;
            {
                std::lock_guard lock(mutex_);
                if (fds[1].revents != 0) {
                    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) connections_.push_back(Connection{fd, {}});
                }
                for (std::size_t i = 0; i < which.size(); ++i) {
                    if (fds[i + 2].revents != 0) Read(static_cast<int>(which[i]));
                }
                answers.swap(answers_);
                changed_.notify_all();
            }
            // Outside the lock: an answer larger than the socket takes waits
            // for the sender to read (or to hang up, which fails the send).
            for (const auto& [fd, bytes] : answers) SendAll(fd, bytes.data(), bytes.size());
        }
    }

    void Read(int index) {
        Connection& connection = connections_[static_cast<std::size_t>(index)];
        std::uint8_t buffer[4096];
        const ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            End(connection);
            return;
        }
        connection.pending.insert(connection.pending.end(), buffer, buffer + n);
        while (connection.fd >= 0 && connection.pending.size() >= 4) {
            const std::uint32_t length = wire::GetU32(connection.pending.data(), 0);
            if (length == 0 && !connection.started) {
                connection.started = true;
                connection.pending.erase(connection.pending.begin(), connection.pending.begin() + 4);
                ++hellos_;
                if (hello_ == Hello::kClose) {
                    End(connection);
                    return;
                }
                connection.direct = true;
                const std::uint8_t ack[4] = {};
                EXPECT_TRUE(SendAll(connection.fd, ack, sizeof ack));
                continue;
            }
            if (connection.pending.size() < 4u + length) return;
            connection.started = true;
            Frame frame{index, connection.direct,
                        {connection.pending.begin() + 4, connection.pending.begin() + 4 + length}};
            connection.pending.erase(connection.pending.begin(), connection.pending.begin() + 4 + length);
            frames_.push_back(frame);
            if (connection.direct && frame.Kind() == wire::kKindRequest) {
                answers_.emplace_back(connection.fd, answer_(frame));
            }
        }
    }

    void End(Connection& connection) {
        close(connection.fd);
        connection.fd = -1;
        ++ended_;
    }

    const Hello hello_;
    const Answer answer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;  // guarded by mutex_ (only the receiver's thread adds)
    std::vector<Frame> frames_;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> answers_;  // to send once the lock is released
    int hellos_ = 0;
    std::size_t ended_ = 0;
    std::thread thread_;
};

std::uint8_t* Request(const std::string& target, std::uint32_t sequence, std::size_t itemBytes = 8) {
    return BuildMessage(MessageSpec{"Waiter", target, wire::kKindRequest, 13, sequence, {std::string(itemBytes, 'r')}});
}

// Sends a request with EnqueueRequestDirect; the descriptor, or -2 when it
// was refused (and freed here).
int SendDirect(std::uint8_t* message) {
    std::int32_t descriptor = -2;
    if (EnqueueRequestDirect(message, &descriptor) != 1) {
        QueueMessageFree(message);
        return -2;
    }
    return descriptor;
}

struct Taken {
    std::vector<std::uint32_t> sequences;
    std::int32_t last = 0;  // TakeDirectReply's last result
};

// Waits on the descriptor as the framework does and takes replies until
// `count` have come or the connection ends.
Taken AwaitReplies(int fd, std::size_t count) {
    Taken taken;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (taken.sequences.size() < count && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        void* reply = nullptr;
        while ((taken.last = TakeDirectReply(fd, &reply)) == 1) {
            EXPECT_EQ(static_cast<const std::uint8_t*>(reply)[wire::kKind], wire::kKindReply);
            taken.sequences.push_back(wire::GetU32(reply, wire::kSequence));
            QueueMessageFree(reply);
        }
        if (taken.last == -1) break;
    }
    return taken;
}

using DirectRequestsTest = DivizeTest;

TEST_F(DirectRequestsTest, RepliesComeBackOnTheWaitingThreadsOwnConnection) {
    // A request from the receiver ahead of each reply, which the waiter drops.
    auto receiver = std::make_unique<FakeReceiver>(endpointDir_, "Target", FakeReceiver::Hello::kAck,
                                                   [](const FakeReceiver::Frame& request) {
                                                       std::vector<std::uint8_t> bytes = FakeReceiver::Framed(
                                                           MessageSpec{"Target", "Waiter", wire::kKindRequest, 0,
                                                                       request.Sequence() + 1000, {}});
                                                       const std::vector<std::uint8_t> reply =
                                                           FakeReceiver::Reply(request);
                                                       bytes.insert(bytes.end(), reply.begin(), reply.end());
                                                       return bytes;
                                                   });
    std::vector<std::vector<std::uint8_t>> sent;
    int first = -1;
    for (std::uint32_t sequence : {7u, 8u}) {
        std::uint8_t* message = Request("Target", sequence);
        sent.emplace_back(message, message + wire::GetU32(message, wire::kTotalLength));
        const int fd = SendDirect(message);
        ASSERT_GE(fd, 0);
        if (first < 0) first = fd;
        EXPECT_EQ(fd, first) << "one connection per target and thread";
        const Taken taken = AwaitReplies(fd, 1);
        EXPECT_EQ(taken.sequences, std::vector<std::uint32_t>{sequence});
        void* reply = nullptr;
        EXPECT_EQ(TakeDirectReply(fd, &reply), 0);
        EXPECT_EQ(reply, nullptr);
    }
    ASSERT_TRUE(receiver->WaitForFrames(2));
    const std::vector<FakeReceiver::Frame> frames = receiver->Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].direct);
        EXPECT_EQ(frames[i].connection, 0);
        EXPECT_EQ(frames[i].bytes, sent[i]) << "framed exactly as the ordinary way frames it";
    }
    EXPECT_EQ(receiver->Hellos(), 1);
    EXPECT_EQ(receiver->Connections(), 1u);

    // The receiver goes away: the connection ends for the waiter, and the
    // descriptor is no longer this thread's.
    receiver.reset();
    EXPECT_EQ(AwaitReplies(first, 1).last, -1);
    void* reply = nullptr;
    EXPECT_EQ(TakeDirectReply(first, &reply), -1);
}

// A connection whose receiver went away meanwhile (a restarted node) takes
// no byte of the next request, which goes on a new connection instead.
TEST_F(DirectRequestsTest, ARequestAfterTheReceiverRestartedTakesANewConnection) {
    auto receiver = std::make_unique<FakeReceiver>(endpointDir_, "Restarted", FakeReceiver::Hello::kAck);
    const int fd = SendDirect(Request("Restarted", 1));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(AwaitReplies(fd, 1).sequences, std::vector<std::uint32_t>{1});
    receiver.reset();
    std::filesystem::remove(SocketPath("Restarted"));
    receiver = std::make_unique<FakeReceiver>(endpointDir_, "Restarted", FakeReceiver::Hello::kAck);

    const int again = SendDirect(Request("Restarted", 2));
    ASSERT_GE(again, 0);
    EXPECT_EQ(AwaitReplies(again, 1).sequences, std::vector<std::uint32_t>{2});
    const std::vector<FakeReceiver::Frame> frames = receiver->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].direct);
    EXPECT_EQ(receiver->Hellos(), 1);
}

TEST_F(DirectRequestsTest, ATargetThatClosesOnTheHelloGetsEachRequestOnceTheOrdinaryWay) {
    FakeReceiver receiver(endpointDir_, "Old", FakeReceiver::Hello::kClose);
    for (std::uint32_t sequence : {1u, 2u, 3u}) EXPECT_EQ(SendDirect(Request("Old", sequence)), -1) << sequence;
    ASSERT_TRUE(receiver.WaitForFrames(3));
    const std::vector<FakeReceiver::Frame> frames = receiver.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].direct);
        EXPECT_EQ(frames[i].connection, 1) << "the Outbox's connection, after the refused one";
        EXPECT_EQ(frames[i].Sequence(), i + 1);
    }
    EXPECT_EQ(receiver.Hellos(), 1) << "asked once, not for every request";
}

TEST_F(DirectRequestsTest, WhatMustNotGoDirectGoesTheOrdinaryWay) {
    struct Case {
        const char* name;
        std::function<std::uint8_t*(const std::string&)> make;
        bool sentBeforeByOutbox;
    };
    const Case cases[] = {
        {"Reply",
         [](const std::string& target) {
             return BuildMessage(MessageSpec{"Waiter", target, wire::kKindReply, 0, 5, {}});
         },
         false},
        {"AckRequest",
         [](const std::string& target) {
             return BuildMessage(MessageSpec{"Waiter", target, wire::kKindAckRequest, 0, 5, {}});
         },
         false},
        {"Large", [](const std::string& target) { return Request(target, 5, 64u << 10); }, false},
        {"Queued", [](const std::string& target) { return Request(target, 5); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReceiver receiver(endpointDir_, c.name, FakeReceiver::Hello::kAck);
        if (c.sentBeforeByOutbox) {
            ASSERT_TRUE(Send("Waiter", c.name, 4));
        }
        EXPECT_EQ(SendDirect(c.make(c.name)), -1);
        const std::size_t expected = c.sentBeforeByOutbox ? 2 : 1;
        ASSERT_TRUE(receiver.WaitForFrames(expected));
        const std::vector<FakeReceiver::Frame> frames = receiver.Frames();
        ASSERT_EQ(frames.size(), expected);
        EXPECT_EQ(frames.back().Sequence(), 5u);
        EXPECT_FALSE(frames.back().direct);
        EXPECT_EQ(receiver.Hellos(), 0);
    }
    // Nothing listening: refused as by EnqueueMessage.
    EXPECT_EQ(SendDirect(Request("Nobody", 1)), -2);
}

TEST_F(DirectRequestsTest, AnAnswerThatIsNoReplyEndsTheConnection) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        Bytes answer;
    };
    Bytes junk(4 + 40, 0xA5);
    wire::PutU32(junk.data(), 0, 40);
    // A frame announced at 1 MiB, sent in part beyond what a reply may hold.
    Bytes large((300u << 10) + 4, 0);
    wire::PutU32(large.data(), 0, 1u << 20);
    const Case cases[] = {{"AnotherHello", Bytes(4, 0)}, {"Junk", junk}, {"Large", large}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReceiver receiver(endpointDir_, c.name, FakeReceiver::Hello::kAck,
                              [&c](const FakeReceiver::Frame&) { return c.answer; });
        const int fd = SendDirect(Request(c.name, 1));
        ASSERT_GE(fd, 0);
        const Taken taken = AwaitReplies(fd, 1);
        EXPECT_TRUE(taken.sequences.empty());
        EXPECT_EQ(taken.last, -1);
        ASSERT_TRUE(receiver.WaitForEnded(1));
        // The ended connection is forgotten: the next request makes another.
        const int again = SendDirect(Request(c.name, 2));
        EXPECT_GE(again, 0);
        ASSERT_TRUE(receiver.WaitForFrames(2));
        EXPECT_EQ(receiver.Hellos(), 2);
        if (again >= 0) {
            EXPECT_EQ(AwaitReplies(again, 1).last, -1);
        }
    }
}

// A forked child makes connections of its own; the parent's stay its own.
TEST_F(DirectRequestsTest, AForkedChildDoesNotShareItsParentsConnection) {
    FakeReceiver receiver(endpointDir_, "Shared", FakeReceiver::Hello::kAck);
    const int fd = SendDirect(Request("Shared", 1));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(AwaitReplies(fd, 1).sequences, std::vector<std::uint32_t>{1});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what the library needs on this thread; no test macros here.
        std::int32_t descriptor = -1;
        std::uint8_t* message = Request("Shared", 2);
        if (EnqueueRequestDirect(message, &descriptor) != 1 || descriptor < 0) _exit(2);
        for (int round = 0; round < 200; ++round) {
            pollfd entry{descriptor, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            void* reply = nullptr;
            const std::int32_t result = TakeDirectReply(descriptor, &reply);
            if (result == 1) _exit(wire::GetU32(reply, wire::kSequence) == 2 ? 0 : 3);
            if (result == -1) _exit(4);
        }
        _exit(5);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(receiver.Hellos(), 2);
    // The child's connection ended with it; the parent's goes on.
    ASSERT_TRUE(receiver.WaitForEnded(1));
    EXPECT_EQ(SendDirect(Request("Shared", 3)), fd);
    EXPECT_EQ(AwaitReplies(fd, 1).sequences, std::vector<std::uint32_t>{3});
    const std::vector<FakeReceiver::Frame> frames = receiver.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].connection, 1);
    EXPECT_EQ(frames[2].connection, 0);
}

// Runs `body` on a thread of its own that exits only when released, so
// that the main thread can look at its connections while they live.
class HeldThread {
public:
    explicit HeldThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              std::unique_lock lock(mutex_);
              done_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
          }) {}
    ~HeldThread() { Release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool WaitDone() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return done_; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;
};

TEST_F(DirectRequestsTest, AThreadHoldsAFewConnectionsOfItsOwnUntilItExits) {
    constexpr std::size_t kTargets = 5;
    std::vector<std::unique_ptr<FakeReceiver>> receivers;
    for (std::size_t i = 0; i < kTargets; ++i) {
        receivers.push_back(
            std::make_unique<FakeReceiver>(endpointDir_, "T" + std::to_string(i), FakeReceiver::Hello::kAck));
    }
    std::vector<int> descriptors(kTargets, -1);
    std::vector<Taken> taken(kTargets);
    HeldThread waiter([&] {
        for (std::size_t i = 0; i < kTargets; ++i) {
            descriptors[i] = SendDirect(Request("T" + std::to_string(i), static_cast<std::uint32_t>(i)));
            if (descriptors[i] >= 0) taken[i] = AwaitReplies(descriptors[i], 1);
        }
    });
    ASSERT_TRUE(waiter.WaitDone());
    for (std::size_t i = 0; i < kTargets; ++i) {
        ASSERT_GE(descriptors[i], 0) << i;
        EXPECT_EQ(taken[i].sequences, std::vector<std::uint32_t>{static_cast<std::uint32_t>(i)}) << i;
    }
    // The fifth target closed the least recently used connection.
    ASSERT_TRUE(receivers[0]->WaitForEnded(1));
    // Another thread's descriptor is not this one's: left alone.
    void* reply = nullptr;
    EXPECT_EQ(TakeDirectReply(descriptors[4], &reply), -1);
    EXPECT_EQ(TakeDirectReply(-1, &reply), -1);
    for (std::size_t i = 1; i < kTargets; ++i) EXPECT_EQ(receivers[i]->Ended(), 0u) << i;

    waiter.Release();
    for (std::size_t i = 1; i < kTargets; ++i) EXPECT_TRUE(receivers[i]->WaitForEnded(1)) << i;
}

TEST_F(DirectRequestsTest, ADescriptorThatIsNotTheThreadsIsLeftOpen) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    void* reply = nullptr;
    EXPECT_EQ(TakeDirectReply(ends[0], &reply), -1);
    EXPECT_EQ(reply, nullptr);
    const char byte = 'x';
    EXPECT_EQ(write(ends[1], &byte, 1), 1);
    char got = 0;
    EXPECT_EQ(read(ends[0], &got, 1), 1);
    close(ends[0]);
    close(ends[1]);
}

// Whatever the receiving library does with the hello, a request to one of
// its nodes arrives once.
TEST_F(DirectRequestsTest, ARequestToALibraryNodeArrivesOnce) {
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("Served", &recorder, Recorder::Callback), 0u);
    for (std::uint32_t sequence : {1u, 2u}) {
        const int fd = SendDirect(Request("Served", sequence));
        EXPECT_NE(fd, -2);
    }
    ASSERT_TRUE(recorder.WaitForMessages(2));
    std::vector<std::uint32_t> sequences;
    for (const Received& message : recorder.Messages()) sequences.push_back(message.sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(DeleteSvcNode("Served"), 1);
}

}  // namespace
}  // namespace divize_test
