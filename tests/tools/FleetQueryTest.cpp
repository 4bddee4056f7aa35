// The fleet is asked a bounded number of systems at a time, and every way a
// system can end is its own row, in the fleet's order.
#include "FleetQuery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "framework/MessageQueueLibrary.h"

namespace {

// A report of one boot of HOST1.
std::vector<std::uint8_t> OneBootReport() {
    // The eight leading bytes are the same as in FleetViewTest's report. The three texts follow,
    // each packed and ended by a zero byte.
    std::vector<std::uint8_t> report = {1, 0, 0, 0, 0x75, 0x17, 0, 0};
    for (const char* text : {"HOST1", "Friday July 01 2005 11:00:00", "20050701170000"}) {
        for (const unsigned char c : std::string(text)) {
            // Bits 4 to 6 are kept and the two 2-bit fields of the low nibble are swapped, so 'H'
            // (0x48) becomes 0x40 | 2 | 0 = 0x42. Bit 7 is lost, so only 7-bit ASCII survives the
            // packing.
            report.push_back(static_cast<std::uint8_t>((c & 0x70) | ((c >> 2) & 3) | ((c & 3) << 2)));
        }
        report.push_back(0);
    }
    return report;
}

// Answers code 13 with a report, or keeps every request unanswered.
class SystemNode : public ServiceNode {
public:
    // Every node in a test shares `received`, so it counts requests across the whole fleet.
    // `nodeName` is the member's target, the name the client asks for.
    SystemNode(const std::string& nodeName, bool silent, std::atomic<int>& received)
        : ServiceNode(nodeName.c_str(), 0, 1), silent_(silent), received_(received) {}
    // Disconnects before emptying `kept_`, so handler calls stop before the deferred commands are
    // deleted.
    ~SystemNode() override {
        Disconnect();
        std::lock_guard<std::mutex> lock(mutex_);
        for (Command* command : kept_) delete command;
    }
    // Counts every request before choosing what to do, so silent nodes count too. A silent node
    // sets DeferReply and keeps the command, which then goes unanswered until the client's
    // timeout.
    int HandleCommand(Command& command) override {
        ++received_;
        if (silent_) {
            command.SetFlags(command.GetFlags() | Command::DeferReply);
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(&command);
            return 1;
        }
        const std::vector<std::uint8_t> report = OneBootReport();
        command.SetResult(0);
        command.AddReply(report.data(), static_cast<std::uint32_t>(report.size()));
        return 1;
    }

private:
    bool silent_;
    std::atomic<int>& received_;
    // Guards `kept_`, which the handler fills and the destructor empties.
    std::mutex mutex_;
    std::vector<Command*> kept_;
};

class FleetQueryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for the suite, so binding must succeed before any ServiceNode here is created.
        // TearDownTestSuite shuts the library down after the last test.
        test_support::UsePrivateDivizeDir();
        ASSERT_EQ(BindMessageQueueLibrary(), 1);
    }
    static void TearDownTestSuite() { ShutdownMessageQueueLibrary(); }
};

TEST_F(FleetQueryTest, BoundedInFlightAndOneRowPerSystem) {
    std::atomic<int> received{0};
    const std::string prefix = "FleetQueryTest.";
    std::vector<FleetMember> members;
    std::vector<std::unique_ptr<SystemNode>> nodes;
    // Two silent systems first: they hold both slots until their timeout,
    // and the systems behind them are still asked.
    for (const char* system : {"quiet1", "quiet2", "a1", "a2", "gone", "a3", "a4", "a5"}) {
        const std::string target = prefix + system;
        members.push_back({system, target});
        // "gone" is a member with no node behind it, so its request reaches nobody.
        if (std::string(system) == "gone") continue;
        // `rfind` at position 0 only matches at the start, so this is a prefix test: quiet1 and
        // quiet2 are the silent nodes.
        nodes.push_back(std::make_unique<SystemNode>(target, std::string(system).rfind("quiet", 0) == 0, received));
        ASSERT_TRUE(nodes.back()->IsConnected());
    }
    ServiceNode client("FleetQueryTest.client", 0, 1);
    ASSERT_TRUE(client.IsConnected());

    constexpr std::size_t kInFlight = 2;
    std::size_t progressCalls = 0;
    bool withinBound = true;
    // Code 13 is the one SystemNode answers. 500 is the per-request timeout, and `kInFlight` is
    // the number of slots.
    const std::vector<SystemRow> rows =
        AskFleet(client, members, 13, 500, kInFlight, [&](std::size_t done, std::size_t total) {
            ++progressCalls;
            EXPECT_EQ(total, members.size());
            // A system can only have been asked once a slot was free.
            if (static_cast<std::size_t>(received.load()) > done + kInFlight) withinBound = false;
        });

    EXPECT_TRUE(withinBound) << "more than " << kInFlight << " requests were in flight";
    // One progress call per member, failures included.
    EXPECT_EQ(progressCalls, members.size());
    ASSERT_EQ(rows.size(), members.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(members[i].system);
        EXPECT_EQ(rows[i].system, members[i].system);
        EXPECT_EQ(rows[i].target, members[i].target);
        const std::string& system = members[i].system;
        // For example, quiet2 expects "timeout", gone expects "unreachable" and a3 expects "ok".
        const char* expected = system == "gone" ? "unreachable" : system.rfind("quiet", 0) == 0 ? "timeout" : "ok";
        EXPECT_STREQ(SystemStatusName(rows[i].status), expected) << rows[i].detail;
        if (rows[i].status == SystemStatus::kOk) {
            ASSERT_TRUE(rows[i].summary.has_value());
            EXPECT_EQ(rows[i].summary->boots, 1);
        }
    }
    // Destroys the nodes, and with them their kept commands, while `client` still exists. Left to
    // scope, `client`, declared later, would be destroyed first.
    nodes.clear();
}

TEST_F(FleetQueryTest, AnEmptyFleetAsksNobody) {
    ServiceNode client("FleetQueryTest.empty", 0, 1);
    // No progress callback is passed, and an empty member list yields no rows.
    EXPECT_TRUE(AskFleet(client, {}, 13, 500).empty());
}

}  // namespace
