// ServiceNode against the real message-queue library, nodes in one process.
#include "framework/ServiceNode.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NodeTestSupport.h"
#include "ScratchDir.h"
#include "WireMessages.h"
#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"
#include "framework/MessageQueueLibrary.h"

namespace {

using namespace node_test;

class ServiceNodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::UsePrivateDivizeDir();
        ASSERT_EQ(BindMessageQueueLibrary(), 1);
    }
    // Every test uses names of its own.
    std::string Name(const char* base) {
        return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
};

TEST_F(ServiceNodeTest, RequestAndReplyRoundTrip) {
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    ASSERT_TRUE(server.IsConnected() && client.IsConnected());

    CountingCommand command(7);
    command.SetRemoteName(server.GetName());
    command.AddParameter("ping", 4);
    EXPECT_EQ(client.SendCommandAndWait(&command), 1);
    EXPECT_EQ(command.completions.load(), 1);
    EXPECT_EQ(command.GetResult(), 107);
    ASSERT_EQ(command.GetReplyCount(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(command.GetReply(0)), 4), "ping");
    EXPECT_STREQ(command.GetRemoteName(), server.GetName());
    EXPECT_EQ(client.CountPendingRequests(), 0u);
}

TEST_F(ServiceNodeTest, SendFailuresCompleteAtOnce) {
    // Not connected: an empty name cannot be registered.
    ServiceNode unconnected("", 0, 1);
    EXPECT_EQ(unconnected.IsConnected(), 0);
    std::atomic<int> destroyed{0};
    auto* command = new CountingCommand(1, &destroyed);
    command->SetRemoteName("anyone");
    EXPECT_EQ(unconnected.SendCommandAndWait(command), 1);
    EXPECT_EQ(command->completions.load(), 1);
    EXPECT_EQ(command->GetResult(), kResultNotConnected);
    delete command;
    auto* autoDeleted = new CountingCommand(1, &destroyed);
    EXPECT_EQ(unconnected.SendCommand(autoDeleted, nullptr, 0, 0, 1), 1);
    EXPECT_EQ(destroyed.load(), 2);

    // Refused: no node of that name.
    ServiceNode client(Name("client").c_str(), 0, 1);
    CountingCommand refused(1);
    refused.SetRemoteName("nobody-at-all");
    EXPECT_EQ(client.SendCommandAndWait(&refused), 1);
    EXPECT_EQ(refused.completions.load(), 1);
    EXPECT_EQ(refused.GetResult(), kResultRefused);
    EXPECT_EQ(client.CountPendingRequests(), 0u);

    // Not describable by the header.
    CountingCommand huge(1);
    huge.SetRemoteName(std::string(70000, 'n').c_str());
    EXPECT_EQ(client.SendCommandAndWait(&huge), 1);
    EXPECT_EQ(huge.GetResult(), kResultNoMessage);
    EXPECT_EQ(huge.completions.load(), 1);
}

TEST_F(ServiceNodeTest, RawModeSendsNothingAndCompletesNothing) {
    RawNode raw(Name("raw").c_str());
    std::atomic<int> destroyed{0};
    auto* command = new CountingCommand(1, &destroyed);
    command->SetRemoteName("x");
    command->SetResult(42);
    EXPECT_EQ(raw.SendCommand(command, nullptr, 1, 0, 1), 0);
    EXPECT_EQ(command->completions.load(), 0);
    EXPECT_EQ(command->GetResult(), 42);
    EXPECT_EQ(destroyed.load(), 0);
    command->SetFlags(Command::DeferReply);
    EXPECT_EQ(raw.SendReply(command), 0);
    delete command;
}

TEST_F(ServiceNodeTest, TimeoutCompletesOnceAndALateReplyIsDropped) {
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    server.keep = true;

    CountingCommand command(5);
    command.SetRemoteName(server.GetName());
    command.SetTimeoutMs(250);
    EXPECT_EQ(client.SendCommandAndWait(&command), 1);
    EXPECT_EQ(command.GetResult(), kResultTimedOut);
    EXPECT_EQ(command.completions.load(), 1);

    // The server answers now; the reply matches nothing and is dropped.
    Command* kept = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (kept = server.TakeKept()) != nullptr; }));
    EXPECT_EQ(server.SendReply(kept), 1);
    server.keep = false;
    // The next reply travels the same way behind the late one.
    CountingCommand next(6);
    next.SetRemoteName(server.GetName());
    client.SendCommandAndWait(&next);
    EXPECT_EQ(next.GetResult(), 106);
    EXPECT_EQ(command.completions.load(), 1);
    EXPECT_EQ(command.GetResult(), kResultTimedOut);
    EXPECT_EQ(command.GetReplyCount(), 0u);
}

TEST_F(ServiceNodeTest, DeferredReplyLeavesOnlyWithSendReply) {
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    server.keep = true;

    std::atomic<int> destroyed{0};
    auto* command = new CountingCommand(9, &destroyed);
    command->SetRemoteName(server.GetName());
    EXPECT_EQ(client.SendCommandAsync(command, 1, 0), 1);
    Command* kept = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (kept = server.TakeKept()) != nullptr; }));
    EXPECT_EQ(destroyed.load(), 0) << "no reply before SendReply";

    Command plain(1);
    EXPECT_EQ(server.SendReply(&plain), 0) << "refused without DeferReply";

    EXPECT_EQ(server.SendReply(kept), 1);
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; })) << "completed and auto-deleted";
    EXPECT_EQ(client.CountPendingRequests(), 0u);
}

TEST_F(ServiceNodeTest, HeldBackRequestsAreReplayedNewestFirst) {
    // Commands outlive the nodes that may still complete them.
    CountingCommand commands[3] = {CountingCommand(1), CountingCommand(2), CountingCommand(3)};
    EchoNode server(Name("server").c_str(), 0);
    ServiceNode client(Name("client").c_str(), 0, 1);
    client.SetReady(0);  // replies to the client's own requests still complete

    for (auto& command : commands) {
        command.SetRemoteName(server.GetName());
        client.SendCommandAsync(&command, 0, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return server.CountDeferredMessages() == 3; }));
    EXPECT_TRUE(server.Handled().empty());

    server.SetReady(1);
    EXPECT_EQ(server.Handled(), (std::vector<std::int32_t>{3, 2, 1}));
    EXPECT_EQ(server.CountDeferredMessages(), 0u);
    ASSERT_TRUE(WaitFor([&] { return client.CountPendingRequests() == 0; }));
    for (auto& command : commands) {
        EXPECT_EQ(command.completions.load(), 1);
        EXPECT_EQ(command.GetResult(), command.GetCode() + 100);
    }
}

TEST_F(ServiceNodeTest, DestroyingANodeDropsHeldBackRequestsUnanswered) {
    CountingCommand command(1);
    ServiceNode client(Name("client").c_str(), 0, 1);
    {
        EchoNode server(Name("server").c_str(), 0);
        command.SetRemoteName(server.GetName());
        command.SetTimeoutMs(300);
        client.SendCommandAsync(&command, 0, 0);
        ASSERT_TRUE(WaitFor([&] { return server.CountDeferredMessages() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return command.completions.load() == 1; }));
    EXPECT_EQ(command.GetResult(), kResultTimedOut);
}

TEST_F(ServiceNodeTest, DestroyingASenderCompletesItsPendingRequests) {
    RawNode hole(Name("hole").c_str());
    std::atomic<int> destroyed{0};
    auto* command = new CountingCommand(1, &destroyed);
    {
        ServiceNode client(Name("client").c_str(), 0, 1);
        command->SetRemoteName(hole.GetName());
        client.SendCommandAsync(command, 1, 0);
        EXPECT_EQ(client.CountPendingRequests(), 1u);
    }
    EXPECT_EQ(destroyed.load(), 1) << "completed with the node and auto-deleted";
}

TEST_F(ServiceNodeTest, KindsTwoAndFourAreAcknowledgedEvenWhileHoldingBack) {
    RawNode sender("A");
    EchoNode receiver("OrvaneAgent", 0);
    ASSERT_TRUE(sender.IsConnected() && receiver.IsConnected());

    auto send = [&](std::uint8_t kind, std::uint32_t sequence, std::uint8_t tag) {
        auto bytes = wire_test::MakeMessage(kind, "A", "OrvaneAgent", 99, sequence, {"item"}, tag);
        void* message = wire_test::ToQueueMessage(bytes);
        ASSERT_NE(CallEnqueueMessage(message), 0);
    };
    send(6, 1, 0);      // dropped: nothing comes back
    send(2, 4242, 0x5A);
    send(4, 4243, 0x11);
    ASSERT_TRUE(WaitFor([&] { return sender.Received().size() == 2; }));
    const auto acks = sender.Received();

    const std::uint8_t* ack = acks[0].data();
    ASSERT_EQ(acks[0].size(), 46u);
    EXPECT_EQ(wire::GetU32(ack, wire::kTotalLength), 46u);
    EXPECT_EQ(wire::GetU16(ack, wire::kHeaderLengthField), 32);
    EXPECT_EQ(wire::GetKind(ack), 3);
    EXPECT_EQ(ack[wire::kTag], 0x5A);
    EXPECT_EQ(wire::GetU16(ack, wire::kSourceLength), 12);
    EXPECT_EQ(wire::GetU16(ack, wire::kSourceOffset), 32);
    EXPECT_EQ(wire::GetU16(ack, wire::kTargetLength), 2);
    EXPECT_EQ(wire::GetU16(ack, wire::kTargetOffset), 44);
    EXPECT_EQ(wire::GetI32(ack, wire::kCode), 0);
    EXPECT_EQ(wire::GetU16(ack, wire::kItemCount), 0);
    EXPECT_EQ(wire::GetU16(ack, wire::kLengthTableOffset), 0);
    EXPECT_EQ(wire::GetU16(ack, wire::kItemDataOffset), 0);
    EXPECT_EQ(wire::GetU32(ack, wire::kSequence), 4242u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ack) + 32, "OrvaneAgent");
    EXPECT_STREQ(reinterpret_cast<const char*>(ack) + 44, "A");

    EXPECT_EQ(wire::GetKind(acks[1].data()), 5);
    EXPECT_EQ(acks[1][wire::kTag], 0x11);
    EXPECT_EQ(wire::GetU32(acks[1].data(), wire::kSequence), 4243u);
    EXPECT_TRUE(receiver.Handled().empty());
    EXPECT_EQ(receiver.CountDeferredMessages(), 0u);

    // A SendAuthorizationCommand completes with the acknowledgement.
    ServiceNode client(Name("client").c_str(), 0, 1);
    SendAuthorizationCommand authorization(3);
    authorization.SetRemoteName("OrvaneAgent");
    authorization.SetResult(77);
    client.SendCommandAndWait(&authorization);
    EXPECT_EQ(authorization.GetResult(), 0);
    EXPECT_EQ(authorization.GetReplyCount(), 0u);
}

TEST_F(ServiceNodeTest, MalformedMessagesAreDroppedAndTheNodeKeepsAnswering) {
    // A pending request whose sequence the malformed replies carry; it
    // outlives the client, which completes it at destruction.
    CountingCommand pending(1);
    RawNode hole(Name("hole").c_str());
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    pending.SetRemoteName(hole.GetName());
    pending.SetTimeoutMs(60000);
    client.SendCommandAsync(&pending, 0, 0);

    for (const auto& c : wire_test::MalformedCases()) {
        for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
            SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(kind));
            auto bytes = wire_test::MakeMessage(kind, client.GetName(), server.GetName(), 13,
                                                pending.GetSequence(), {"abc", "de"});
            c.spoil(bytes);
            EXPECT_EQ(NodeMessageCallback(&server, wire_test::ToQueueMessage(bytes), 0), 0);
            EXPECT_EQ(NodeMessageCallback(&client, wire_test::ToQueueMessage(bytes), 0), 0);
        }
    }
    EXPECT_TRUE(server.Handled().empty());
    EXPECT_EQ(pending.completions.load(), 0) << "a malformed reply completes nothing";

    // The library refuses a malformed frame on its socket; the node goes on.
    const char* directory = std::getenv("DIVIZE_DIR");
    ASSERT_NE(directory, nullptr);
    const std::string socketPath = std::string(directory) + "/" + server.GetName() + ".sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto bytes = wire_test::MakeMessage(0, "x", server.GetName(), 13, 1, {"abc"});
        wire_test::MalformedCases()[8].spoil(bytes);  // huge item count
        std::vector<std::uint8_t> frame(4 + bytes.size());
        wire::PutU32(frame.data(), 0, static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(frame.data() + 4, bytes.data(), bytes.size());
        EXPECT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    close(fd);

    CountingCommand command(4);
    command.SetRemoteName(server.GetName());
    client.SendCommandAndWait(&command);
    EXPECT_EQ(command.GetResult(), 104);
    EXPECT_EQ(server.Handled(), (std::vector<std::int32_t>{4}));
}

TEST_F(ServiceNodeTest, EventWaitResetsASignalledEventFirst) {
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    EventSemaphore event(1);
    ASSERT_EQ(event.Wait(0), 1);
    CountingCommand command(2);
    command.SetRemoteName(server.GetName());
    EXPECT_EQ(client.SendCommandAndWaitEvent(&command, &event), 1);
    EXPECT_EQ(command.completions.load(), 1);
    EXPECT_EQ(command.GetResult(), 102);
    EXPECT_EQ(event.Wait(0), 1);
}

TEST_F(ServiceNodeTest, SynchronousAutoDeleteDestroysBeforeReturning) {
    EchoNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    std::atomic<int> destroyed{0};
    auto* command = new CountingCommand(1, &destroyed);
    command->SetRemoteName(server.GetName());
    EXPECT_EQ(client.SendCommand(command, nullptr, 0, 0, 1), 1);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ServiceNodeTest, QuitBeforeTheReplyEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string clientName = Name("client");
    const std::string holeName = Name("hole");
    EXPECT_EXIT(
        {
            RawNode hole(holeName.c_str());
            ServiceNode client(clientName.c_str(), 0, 1);
            Command command(1);
            command.SetRemoteName(hole.GetName());
            PostQuitMessage(0);
            client.SendCommandAndWait(&command);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(ServiceNodeTest, DisconnectTwiceCallsTheLibraryOnce) {
    ServiceNode node(Name("node").c_str(), 0, 1);
    ASSERT_EQ(node.IsConnected(), 1);
    EXPECT_EQ(node.Disconnect(), 1);
    EXPECT_EQ(node.IsConnected(), 0);
    EXPECT_EQ(node.Disconnect(), 1);
    // The name is free again.
    ServiceNode again(Name("node").c_str(), 0, 1);
    EXPECT_EQ(again.IsConnected(), 1);
}

// Ticks and the timer, driven by hand on nodes the library no longer ticks.
class TimerNode : public ServiceNode {
public:
    TimerNode() : ServiceNode("", 0, 1) {}
    int OnTimer() override {
        ++timerCalls;
        return verdict;
    }
    int timerCalls = 0;
    int verdict = 1;
};

TEST_F(ServiceNodeTest, TicksCountDownRequestsAndTheTimer) {
    CountingCommand command(1);
    RawNode hole(Name("hole").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    command.SetRemoteName(hole.GetName());
    command.SetTimeoutMs(5000);
    client.SendCommandAsync(&command, 0, 0);
    client.Disconnect();  // no more library ticks; the record stays pending
    const std::uint32_t left = command.GetTimeoutMs();

    NodeMessageCallback(&client, nullptr, 0);
    EXPECT_EQ(command.GetTimeoutMs(), left) << "a tick of 0 changes nothing";
    NodeMessageCallback(&client, nullptr, left);
    EXPECT_EQ(command.GetTimeoutMs(), 0u);
    EXPECT_EQ(command.completions.load(), 0) << "equal time left survives";
    NodeMessageCallback(&client, nullptr, 1);
    EXPECT_EQ(command.completions.load(), 1);
    EXPECT_EQ(command.GetResult(), kResultTimedOut);
    EXPECT_EQ(client.CountPendingRequests(), 0u);

    TimerNode timer;
    NodeMessageCallback(&timer, nullptr, 5000);
    EXPECT_EQ(timer.timerCalls, 0) << "no timer by default";
    timer.SetTimerInterval(1000);
    std::vector<int> calls;
    for (int i = 0; i < 8; ++i) {
        NodeMessageCallback(&timer, nullptr, 300);
        calls.push_back(timer.timerCalls);
    }
    EXPECT_EQ(calls, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 2}));
}

// True when the calling thread's queue holds WM_QUIT ahead of a marker
// posted now; wake-up messages of earlier sends are skipped. Empties the
// queue up to the marker.
bool QuitIsQueued() {
    constexpr UINT kMarker = WM_USER + 1;
    PostThreadMessageA(GetCurrentThreadId(), kMarker, 0, 0);
    bool quit = false;
    MSG message{};
    for (;;) {
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
        } else if (message.message == kMarker) {
            return quit;
        }
    }
}

TEST_F(ServiceNodeTest, ZeroFromTheHandlersPostsQuitToTheCallingThread) {
    TimerNode timer;
    timer.SetTimerInterval(100);
    timer.verdict = 0;
    EXPECT_FALSE(QuitIsQueued());
    NodeMessageCallback(&timer, nullptr, 99);
    EXPECT_FALSE(QuitIsQueued());
    NodeMessageCallback(&timer, nullptr, 1);
    EXPECT_TRUE(QuitIsQueued());

    // A handler returning 0 is answered first, then asks to quit.
    EchoNode server("");
    server.quitAfter = true;
    auto bytes = wire_test::MakeMessage(0, "nobody", "x", 1, 1);
    NodeMessageCallback(&server, wire_test::ToQueueMessage(bytes), 0);
    EXPECT_EQ(server.Handled(), (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(QuitIsQueued());
}

class RunNode : public ServiceNode {
public:
    RunNode() : ServiceNode("", 0, 0) {}
    void OnRunStart() override { events += "start;"; }
    void OnRunEnd() override { events += "end;"; }
    std::string events;
};

TEST_F(ServiceNodeTest, RunWithAQuitAlreadyQueuedStartsAndEnds) {
    RunNode node;
    EXPECT_EQ(node.IsReady(), 0);
    EXPECT_FALSE(QuitIsQueued());
    PostQuitMessage(0);
    node.Run();
    EXPECT_EQ(node.events, "start;end;");
    EXPECT_EQ(node.IsReady(), 1);
}

// Runs a node on a thread of its own; the thread ends before the node goes.
class RunThread {
public:
    explicit RunThread(ServiceNode& node) : thread_([this, &node] {
        threadId = GetCurrentThreadId();
        node.Run();
        ended = true;
    }) {}
    ~RunThread() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) return;
        WaitFor([&] { return threadId.load() != 0; });
        PostThreadMessageA(threadId.load(), WM_QUIT, 0, 0);
        thread_.join();
    }
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> ended{false};

private:
    std::thread thread_;
};

// Handles code 1 only once released; records the order of everything else.
class GateNode : public EchoNode {
public:
    explicit GateNode(const char* nodeName) : EchoNode(nodeName, 0) {}
    ~GateNode() override { Disconnect(); }
    int HandleCommand(Command& command) override {
        if (command.GetCode() == 1) {
            std::unique_lock<std::mutex> lock(gateMutex);
            entered = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
        }
        return EchoNode::HandleCommand(command);
    }
    void Open() {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, 30s, [&] { return entered; });
    }

private:
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool entered = false;
    bool open = false;
};

// While a running node is busy, one sender's burst waits only up to its
// bound and the rest is refused at once; another sender is served next.
TEST_F(ServiceNodeTest, BurstsWaitWithinBoundsAndOtherSendersGoFirst) {
    constexpr int kWaiting = static_cast<int>(kMaxWaitingRequestsPerSender);
    constexpr int kBurst = kWaiting + 24;
    std::vector<std::unique_ptr<CountingCommand>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<CountingCommand>(2));
    CountingCommand first(1);
    CountingCommand other(3);
    GateNode server(Name("server").c_str());
    ServiceNode flooder(Name("flooder").c_str(), 0, 1);
    ServiceNode client(Name("client").c_str(), 0, 1);
    RunThread run(server);
    ASSERT_TRUE(WaitFor([&] { return server.IsRunning() == 1; }));

    first.SetRemoteName(server.GetName());
    flooder.SendCommandAsync(&first, 0, 0);
    ASSERT_TRUE(server.WaitEntered());
    for (auto& command : burst) {
        command->SetRemoteName(server.GetName());
        flooder.SendCommandAsync(command.get(), 0, 0);
    }
    auto refused = [&] {
        int count = 0;
        for (auto& command : burst) count += command->completions.load() == 1 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return refused() == kBurst - kWaiting; }, 30s)) << refused();
    for (int i = kWaiting; i < kBurst; ++i) EXPECT_EQ(burst[i]->completedResult.load(), kResultRefused);
    other.SetRemoteName(server.GetName());
    client.SendCommandAsync(&other, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return server.CountWaitingRequests() == kWaiting + 1; }));

    server.Open();
    ASSERT_TRUE(WaitFor([&] { return other.completions.load() == 1 && refused() == kBurst; }, 30s));
    EXPECT_EQ(other.GetResult(), 103);
    EXPECT_EQ(first.GetResult(), 101);
    const auto handled = server.Handled();
    ASSERT_EQ(handled.size(), static_cast<std::size_t>(2 + kWaiting));
    EXPECT_EQ(handled[0], 1);
    EXPECT_EQ(handled[1], 3) << "the other sender goes before the rest of the burst";
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(burst[i]->GetResult(), 102);
    run.Stop();
}

// Synchronous sends whose reply comes at once and one whose reply comes long
// after the sender went to sleep each complete once (OnComplete, the event,
// the auto-deleted Command gone before the send returns); the sender's queue
// is left with nothing for its next GetMessageA.
TEST_F(ServiceNodeTest, SynchronousSendsCompleteOnceWhetherTheReplyComesAtOnceOrLate) {
    GateNode server(Name("server").c_str());
    RunThread run(server);
    ASSERT_TRUE(WaitFor([&] { return server.IsRunning() == 1; }));
    ServiceNode client(Name("client").c_str(), 0, 1);
    constexpr int kQuick = 200;
    constexpr UINT kMarker = WM_USER + 77;

    std::thread opener([&] {
        if (!server.WaitEntered()) return;
        // Long past any brief look: the sender is asleep when this opens.
        std::this_thread::sleep_for(20ms);
        server.Open();
    });
    std::vector<std::string> failures;
    std::thread sender([&] {
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
        };
        CountingCommand late(1);
        late.SetRemoteName(server.GetName());
        expect(client.SendCommandAndWait(&late) == 1, "late: sent");
        expect(late.completions.load() == 1 && late.GetResult() == 101, "late: completed once with 101");
        for (int i = 0; i < kQuick; ++i) {
            CountingCommand quick(2);
            quick.SetRemoteName(server.GetName());
            expect(client.SendCommandAndWait(&quick) == 1, "quick: sent");
            expect(quick.completions.load() == 1 && quick.GetResult() == 102, "quick: completed once with 102");
        }
        std::atomic<int> destroyed{0};
        for (int i = 0; i < kQuick / 4; ++i) {
            auto* quick = new CountingCommand(4, &destroyed);
            quick->SetRemoteName(server.GetName());
            expect(client.SendCommand(quick, nullptr, 0, 0, 1) == 1, "auto-delete: sent");
            expect(destroyed.load() == i + 1, "auto-delete: destroyed before the send returned");
        }
        // Last: a wake-up message wrongly posted to a sender that waits on an
        // event would be taken by the next pumping wait, not by the marker.
        EventSemaphore event(0);
        for (int i = 0; i < kQuick / 4; ++i) {
            CountingCommand quick(3);
            quick.SetRemoteName(server.GetName());
            expect(client.SendCommandAndWaitEvent(&quick, &event) == 1, "event: sent");
            expect(quick.completions.load() == 1 && quick.GetResult() == 103, "event: completed once with 103");
            expect(event.Wait(0) == 1, "event: signalled");
        }
        // Everything posted to this thread so far comes before the marker.
        PostThreadMessageA(GetCurrentThreadId(), kMarker, 0, 0);
        MSG message{};
        while (GetMessageA(&message, nullptr, 0, 0) > 0 && message.message != kMarker) {
            failures.push_back("left in the queue: message " + std::to_string(message.message));
        }
    });
    sender.join();
    opener.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    EXPECT_EQ(client.CountPendingRequests(), 0u);
    EXPECT_EQ(server.Handled().size(), static_cast<std::size_t>(1 + kQuick + kQuick / 2));
    run.Stop();
}

// Throws from HandleCommand (std::bad_alloc for code 5, anything else for
// code 6) and from OnComplete.
class ThrowingNode : public EchoNode {
public:
    explicit ThrowingNode(const char* nodeName) : EchoNode(nodeName, 1) {}
    ~ThrowingNode() override { Disconnect(); }
    int HandleCommand(Command& command) override {
        if (command.GetCode() == 5) throw std::bad_alloc();
        if (command.GetCode() == 6) throw 6;
        return EchoNode::HandleCommand(command);
    }
};

class ThrowingCommand : public CountingCommand {
public:
    using CountingCommand::CountingCommand;
    void OnComplete() override {
        CountingCommand::OnComplete();
        throw std::runtime_error("completion failed");
    }
};

// No exception crosses the callback: the request is dropped (its sender
// times out), the dispatch lock is free again and the node goes on serving,
// on the library's thread and on the Run thread alike.
TEST_F(ServiceNodeTest, ExceptionsInHooksDropTheMessageAndReleaseTheLocks) {
    std::vector<std::unique_ptr<CountingCommand>> commands;
    ThrowingNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    auto exchange = [&](std::int32_t code, std::int32_t expected) {
        commands.push_back(std::make_unique<CountingCommand>(code));
        CountingCommand& command = *commands.back();
        command.SetRemoteName(server.GetName());
        command.SetTimeoutMs(300);
        client.SendCommandAndWait(&command);
        EXPECT_EQ(command.completions.load(), 1);
        EXPECT_EQ(command.GetResult(), expected) << code;
        // Blocks for good if a lock was left held on another thread.
        EXPECT_EQ(server.CountDeferredMessages(), 0u);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "library's thread" : "Run thread");
        std::unique_ptr<RunThread> run;
        if (round == 1) {
            run = std::make_unique<RunThread>(server);
            ASSERT_TRUE(WaitFor([&] { return server.IsRunning() == 1; }));
        }
        exchange(5, kResultTimedOut);
        exchange(6, kResultTimedOut);
        exchange(7, 107);
        ThrowingCommand throwing(8);
        throwing.SetRemoteName(server.GetName());
        client.SendCommandAndWait(&throwing);
        EXPECT_EQ(throwing.completions.load(), 1);
        EXPECT_EQ(throwing.GetResult(), 108);
        EXPECT_EQ(client.CountPendingRequests(), 0u);
    }
}

// Forwards every request to `target` with a synchronous send (300 ms) and
// answers with the forwarded result.
class RelayNode : public ServiceNode {
public:
    RelayNode(const char* nodeName, std::string targetName)
        : ServiceNode(nodeName, 0, 0), target(std::move(targetName)) {}
    ~RelayNode() override { Disconnect(); }
    int HandleCommand(Command& command) override {
        Command forwarded(command.GetCode());
        forwarded.SetRemoteName(target.c_str());
        forwarded.SetTimeoutMs(300);
        forwarded.SetResult(42);
        SendCommandAndWait(&forwarded);
        command.SetResult(forwarded.GetResult());
        return 1;
    }

private:
    const std::string target;
};

// Not running, a node's hooks run on the library's thread, which is then
// the thread that would deliver the reply: the forwarded request ends with
// its timeout instead of stopping every node of the process for good.
TEST_F(ServiceNodeTest, SynchronousSendOnTheLibrarysThreadEndsWithItsTimeout) {
    CountingCommand command(4);
    EchoNode echo(Name("echo").c_str());
    RelayNode relay(Name("relay").c_str(), echo.GetName());
    ServiceNode client(Name("client").c_str(), 0, 1);
    relay.SetReady(1);
    command.SetRemoteName(relay.GetName());
    command.SetTimeoutMs(60000);
    client.SendCommandAndWait(&command);
    EXPECT_EQ(command.GetResult(), kResultTimedOut);
    // Delivery goes on: the echo node still answers.
    CountingCommand direct(5);
    direct.SetRemoteName(echo.GetName());
    client.SendCommandAndWait(&direct);
    EXPECT_EQ(direct.GetResult(), 105);
}

// Declares codes 10 and above quick; records on which thread each request
// was handled. Code 1 waits in HandleCommand (the dispatch lock held) and
// OnTimer waits (outside it) until their gates are opened.
class QuickNode : public ServiceNode {
public:
    explicit QuickNode(const char* nodeName) : ServiceNode(nodeName, 0, 1) {}
    ~QuickNode() override { Disconnect(); }

    struct Handled {
        std::int32_t code;
        DWORD thread;
    };
    int IsQuickCommand(std::int32_t code) override { return code >= 10 ? 1 : 0; }
    int HandleCommand(Command& command) override {
        if (command.GetCode() == 1) handlerGate.Pass();
        std::lock_guard<std::mutex> lock(mutex_);
        handled_.push_back(Handled{command.GetCode(), GetCurrentThreadId()});
        command.SetResult(command.GetCode() + 100);
        return 1;
    }
    int OnTimer() override {
        if (holdTimer.load()) timerGate.Pass();
        return 1;
    }
    std::vector<Handled> Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::vector<std::int32_t> Codes() {
        std::vector<std::int32_t> codes;
        for (const Handled& h : Taken()) codes.push_back(h.code);
        return codes;
    }

    // Holds every thread that passes until opened; remembers that one came.
    class Gate {
    public:
        void Pass() {
            std::unique_lock<std::mutex> lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        void Open() {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
            changed_.notify_all();
        }
        bool WaitEntered() {
            std::unique_lock<std::mutex> lock(mutex_);
            return changed_.wait_for(lock, 30s, [&] { return entered_; });
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool entered_ = false;
        bool open_ = false;
    };
    Gate handlerGate;
    Gate timerGate;
    std::atomic<bool> holdTimer{false};

private:
    std::mutex mutex_;
    std::vector<Handled> handled_;
};

// A quick request is answered on the library's thread when the Run thread
// would have taken it next, also while the Run thread is busy in a hook
// outside the dispatch; while a request of the node waits or is being
// handled, quick ones queue behind it on the Run thread, in order.
TEST_F(ServiceNodeTest, QuickRequestsAreAnsweredOnTheLibrarysThreadOnlyInTheirTurn) {
    std::vector<std::unique_ptr<CountingCommand>> commands;
    QuickNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    RunThread run(server);
    ASSERT_TRUE(WaitFor([&] { return server.IsRunning() == 1; }));
    const DWORD runThread = run.threadId.load();
    auto send = [&](std::int32_t code) -> CountingCommand& {
        commands.push_back(std::make_unique<CountingCommand>(code));
        CountingCommand& command = *commands.back();
        command.SetRemoteName(server.GetName());
        client.SendCommandAsync(&command, 0, 0);
        return command;
    };
    auto answered = [&](std::size_t count) {
        return WaitFor([&] {
            std::size_t done = 0;
            for (auto& command : commands) done += command->completions.load() == 1 ? 1 : 0;
            return done == count;
        }, 30s);
    };

    // Idle: on the library's thread; a code not declared quick goes to Run.
    send(10);
    send(2);
    ASSERT_TRUE(answered(2));
    // The Run thread in a hook outside the dispatch (OnTimer): a quick
    // request does not wait for it.
    server.holdTimer = true;
    server.SetTimerInterval(1);
    ASSERT_TRUE(server.timerGate.WaitEntered());
    send(11);
    ASSERT_TRUE(answered(3));
    // Behind a waiting request of the same sender, a quick one waits too.
    send(3);
    send(12);
    ASSERT_TRUE(WaitFor([&] { return server.CountWaitingRequests() == 2; }));
    server.holdTimer = false;
    server.timerGate.Open();
    ASSERT_TRUE(answered(5));
    // Run thread inside HandleCommand (the dispatch lock held): quick ones
    // wait in the inbox and follow in order.
    send(1);
    ASSERT_TRUE(server.handlerGate.WaitEntered());
    send(13);
    send(14);
    ASSERT_TRUE(WaitFor([&] { return server.CountWaitingRequests() == 2; }));
    server.handlerGate.Open();
    ASSERT_TRUE(answered(8));
    run.Stop();

    for (auto& command : commands) EXPECT_EQ(command->GetResult(), command->GetCode() + 100);
    const std::vector<QuickNode::Handled> handled = server.Taken();
    ASSERT_EQ(server.Codes(), (std::vector<std::int32_t>{10, 2, 11, 3, 12, 1, 13, 14}));
    const bool onRunThread[] = {false, true, false, true, true, true, true, true};
    for (std::size_t i = 0; i < handled.size(); ++i) {
        EXPECT_EQ(handled[i].thread == runThread, onRunThread[i]) << "code " << handled[i].code;
    }
}

// Held-back requests are answered before a quick one that arrives after
// them, whichever thread ends the hold.
TEST_F(ServiceNodeTest, HeldBackRequestsGoBeforeLaterQuickOnes) {
    CountingCommand commands[3] = {CountingCommand(10), CountingCommand(11), CountingCommand(12)};
    QuickNode server(Name("server").c_str());
    ServiceNode client(Name("client").c_str(), 0, 1);
    RunThread run(server);
    ASSERT_TRUE(WaitFor([&] { return server.IsRunning() == 1; }));
    server.SetReady(0);
    for (int i = 0; i < 2; ++i) {
        commands[i].SetRemoteName(server.GetName());
        client.SendCommandAsync(&commands[i], 0, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return server.CountDeferredMessages() == 2; }));
    EXPECT_TRUE(server.Taken().empty());
    server.SetReady(1);
    commands[2].SetRemoteName(server.GetName());
    client.SendCommandAndWait(&commands[2]);
    ASSERT_TRUE(WaitFor([&] { return client.CountPendingRequests() == 0; }));
    run.Stop();
    EXPECT_EQ(server.Codes(), (std::vector<std::int32_t>{11, 10, 12}));
    for (auto& command : commands) EXPECT_EQ(command.GetResult(), command.GetCode() + 100);
}

// Records the thread messages its synchronous waits dispatch (only the
// waiting thread calls DispatchThreadMessage).
class DispatchRecordingNode : public ServiceNode {
public:
    explicit DispatchRecordingNode(const char* nodeName) : ServiceNode(nodeName, 0, 1) {}
    ~DispatchRecordingNode() override { Disconnect(); }
    int DispatchThreadMessage(MSG* message) override {
        dispatched.push_back(message->message);
        if (onDispatch) onDispatch();
        return ServiceNode::DispatchThreadMessage(message);
    }
    std::vector<UINT> dispatched;
    std::function<void()> onDispatch;
};

class ThreadRecordingCommand : public CountingCommand {
public:
    using CountingCommand::CountingCommand;
    void OnComplete() override {
        completedOn = GetCurrentThreadId();
        CountingCommand::OnComplete();
    }
    std::atomic<DWORD> completedOn{0};
};

// A waiting sender reads its reply itself: the request completes on its
// own thread (not the library's), and thread messages posted to it while
// it waits are still dispatched as they come.
TEST_F(ServiceNodeTest, AWaitingSenderCompletesOnItsOwnThreadAndStillTakesItsThreadMessages) {
    GateNode server(Name("server").c_str());
    RunThread run(server);
    DispatchRecordingNode client(Name("client").c_str());
    ASSERT_TRUE(server.IsConnected() && client.IsConnected());
    client.onDispatch = [&] { server.Open(); };

    const DWORD self = GetCurrentThreadId();
    std::thread poster([&] {
        // The reply waits for the gate, which the dispatch opens.
        if (server.WaitEntered()) PostThreadMessageA(self, WM_USER + 50, 0, 0);
    });
    ThreadRecordingCommand command(1);
    command.SetRemoteName(server.GetName());
    EXPECT_EQ(client.SendCommandAndWait(&command), 1);
    poster.join();

    EXPECT_EQ(command.completions.load(), 1);
    EXPECT_EQ(command.GetResult(), 101);
    EXPECT_EQ(command.completedOn.load(), self);
    EXPECT_EQ(client.dispatched, (std::vector<UINT>{WM_USER + 50}));

    // Later requests take the same connection.
    for (int i = 0; i < 20; ++i) {
        ThreadRecordingCommand again(7);
        again.SetRemoteName(server.GetName());
        client.SendCommandAndWait(&again);
        ASSERT_EQ(again.GetResult(), 107);
        ASSERT_EQ(again.completedOn.load(), self);
    }
    EXPECT_EQ(client.CountPendingRequests(), 0u);
    run.Stop();
}

}  // namespace
