// Delivery between nodes: in one process, between processes, timer ticks and
// the end of a node's callbacks at DeleteSvcNode.
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

using DeliveryTest = DivizeTest;

// Checking that message i carries sequence i catches drops, duplicates and reordering alike; a
// failed ASSERT here leaves only this helper, not the calling test.
void ExpectSequencesInOrder(const std::vector<Received>& messages, std::size_t count) {
    ASSERT_EQ(messages.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(messages[i].sequence, i) << "message " << i << " out of order";
    }
}

TEST_F(DeliveryTest, DeliversInSendOrderWithinOneProcess) {
    Recorder& beta = NewRecorder();
    ASSERT_NE(CreateSvcNode("beta", &beta, Recorder::Callback), 0u);
    constexpr std::uint32_t kCount = 500;
    // No node named alpha is created; the source travels in the message only as a name, as the
    // check on got[0].source shows.
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(Send("alpha", "beta", i));
    ASSERT_TRUE(beta.WaitForMessages(kCount));
    const std::vector<Received> got = beta.Messages();
    ExpectSequencesInOrder(got, kCount);
    EXPECT_EQ(got[0].source, "alpha");
    EXPECT_EQ(got[0].target, "beta");
}

TEST_F(DeliveryTest, ExchangesMessagesWithAnotherProcessInOrder) {
    Recorder& client = NewRecorder();
    ASSERT_NE(CreateSvcNode("client", &client, Recorder::Callback), 0u);
    Peer echo({"echo", "echo-peer"});
    // Sending starts only after the peer has written "ready", so no message is sent to echo-peer
    // before the peer reports that it is ready.
    ASSERT_EQ(echo.ReadLine(), "ready");
    constexpr std::uint32_t kCount = 300;
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(Send("client", "echo-peer", i));
    ASSERT_TRUE(client.WaitForMessages(kCount));
    const std::vector<Received> replies = client.Messages();
    ExpectSequencesInOrder(replies, kCount);
    EXPECT_EQ(replies[0].source, "echo-peer");
    EXPECT_EQ(replies[0].kind, wire::kKindReply);
    // Closing the peer's input lets it end, and a zero exit status is expected.
    echo.CloseInput();
    EXPECT_EQ(echo.Wait(), 0);
}

// The sender exits right after enqueueing, without TermApplication: what was
// accepted still arrives, and the process ends cleanly.
TEST_F(DeliveryTest, SenderThatExitsWithoutTermStillDeliversEverythingInOrder) {
    Recorder& sink = NewRecorder();
    ASSERT_NE(CreateSvcNode("sink", &sink, Recorder::Callback), 0u);
    constexpr std::uint32_t kCount = 1000;
    Peer sender({"send", "remote", "sink", std::to_string(kCount)});
    // The peer reports that all kCount messages were sent before it exits; only then does the test
    // wait, so delivery happens after the sender is gone.
    EXPECT_EQ(sender.ReadLine(), "sent " + std::to_string(kCount));
    EXPECT_EQ(sender.Wait(), 0);
    ASSERT_TRUE(sink.WaitForMessages(kCount));
    ExpectSequencesInOrder(sink.Messages(), kCount);
}

TEST_F(DeliveryTest, TicksCarryTheTimeSinceThePreviousTick) {
    Recorder& node = NewRecorder();
    // The start time is taken before the node exists, so wall covers every interval the ticks can
    // report.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(CreateSvcNode("ticking", &node, Recorder::Callback), 0u);
    ASSERT_TRUE(node.WaitForTicks(5));
    // Deleting before the clock is read stops further ticks, so every tick summed below falls
    // within wall.
    ASSERT_EQ(DeleteSvcNode("ticking"), 1);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const std::vector<std::uint32_t> ticks = node.Ticks();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // The first tick may be zero; each later one must report that time passed.
        if (i > 0) {
            EXPECT_GT(ticks[i], 0u) << "tick " << i;
        }
        sum += ticks[i];
    }
    // Each tick reports elapsed time, so together they cannot exceed it.
    EXPECT_LE(sum, static_cast<std::uint64_t>(wall.count()));
}

TEST_F(DeliveryTest, DeleteStopsCallbacksAndRemovesTheEndpoint) {
    Recorder& target = NewRecorder();
    Recorder& witness = NewRecorder();
    const std::uint32_t handle = CreateSvcNode("target", &target, Recorder::Callback);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(CreateSvcNode("witness", &witness, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "target", 1));
    ASSERT_TRUE(target.WaitForMessages(1));
    EXPECT_EQ(SvcNodeExists(handle), 1);

    ASSERT_EQ(DeleteSvcNode("target"), 1);
    // Taken right after the delete returns; any later callback would raise it, which the check
    // after the witness ticks catches.
    const std::size_t callsAtDelete = target.CallCount();
    EXPECT_EQ(SvcNodeExists(handle), 0);
    EXPECT_FALSE(std::filesystem::exists(SocketPath("target")));
    EXPECT_FALSE(std::filesystem::exists(endpointDir_ + "/target.lock"));
    EXPECT_FALSE(Send("x", "target", 2)) << "the cached connection must not hide the deletion";

    // Let the delivery thread run a few more rounds.
    const std::size_t witnessTicks = witness.Ticks().size();
    ASSERT_TRUE(witness.WaitForTicks(witnessTicks + 3));
    EXPECT_EQ(target.CallCount(), callsAtDelete);
    // A second delete of the same name and a delete of an unknown name both return 0.
    EXPECT_EQ(DeleteSvcNode("target"), 0);
    EXPECT_EQ(DeleteSvcNode("never-existed"), 0);
}

TEST_F(DeliveryTest, DeleteFromAnotherThreadWaitsForTheRunningCallback) {
    // Shared with the callback and released however the test ends, so a
    // callback that starts late neither outlives nor blocks the fixture.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        std::atomic<bool> finished{false};
        void Open() {
            {
                std::lock_guard lock(mutex);
                release = true;
            }
            changed.notify_all();
        }
    };
    // The callback holds its own shared_ptr copy, and openAtExit opens the gate on every exit from
    // the test, including a failed ASSERT, so a blocked callback is always released; its deleter
    // opens the gate and frees nothing.
    const auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, void (*)(Gate*)> openAtExit(gate.get(), [](Gate* g) { g->Open(); });
    Recorder& slow = NewRecorder();
    slow.onMessage = [gate](const void*) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->release; });
        gate->finished = true;
    };
    ASSERT_NE(CreateSvcNode("slow", &slow, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "slow", 1));
    {
        std::unique_lock lock(gate->mutex);
        // Deleting starts only once the callback is inside, so DeleteSvcNode really overlaps a
        // running callback.
        ASSERT_TRUE(gate->changed.wait_for(lock, kPatience, [&] { return gate->entered; }));
    }
    std::atomic<bool> deleted{false};
    bool finishedWhenDeleteReturned = false;
    std::int32_t result = 0;
    std::thread deleter([&] {
        result = DeleteSvcNode("slow");
        finishedWhenDeleteReturned = gate->finished.load();
        deleted = true;
    });
    // If DeleteSvcNode did not wait for the callback, the deleter would have set deleted well
    // within this pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(deleted.load()) << "DeleteSvcNode returned while the node's callback ran";
    gate->Open();
    deleter.join();
    EXPECT_EQ(result, 1);
    // finished was read in the deleter right after DeleteSvcNode returned, which shows that the
    // callback completed first.
    EXPECT_TRUE(finishedWhenDeleteReturned);
}

TEST_F(DeliveryTest, CallbackCanDeleteItsOwnNodeAndCreateAnother) {
    Recorder& selfish = NewRecorder();
    Recorder& reborn = NewRecorder();
    // Owned with the callback: it may run after an early end of the test.
    struct Outcome {
        std::atomic<std::int32_t> deleteResult{-1};
        std::atomic<std::uint32_t> rebornHandle{0};
    };
    const auto outcome = std::make_shared<Outcome>();
    std::atomic<std::int32_t>& deleteResult = outcome->deleteResult;
    std::atomic<std::uint32_t>& rebornHandle = outcome->rebornHandle;
    selfish.onMessage = [outcome, &reborn](const void*) {
        // deleteResult starts at -1, so only the first message deletes and creates; any later call
        // returns at once.
        if (outcome->deleteResult.load() != -1) return;
        outcome->deleteResult = DeleteSvcNode("selfish");
        outcome->rebornHandle = CreateSvcNode("reborn", &reborn, Recorder::Callback);
    };
    ASSERT_NE(CreateSvcNode("selfish", &selfish, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "selfish", 1));
    ASSERT_TRUE(selfish.WaitForMessages(1));
    EXPECT_EQ(deleteResult.load(), 1);
    ASSERT_NE(rebornHandle.load(), 0u);
    // The deleted node refuses messages, while the node created inside its callback receives
    // sequence 3.
    EXPECT_FALSE(Send("x", "selfish", 2));
    ASSERT_TRUE(Send("x", "reborn", 3));
    ASSERT_TRUE(reborn.WaitForMessages(1));
    EXPECT_EQ(reborn.Messages()[0].sequence, 3u);
}

}  // namespace
}  // namespace divize_test
