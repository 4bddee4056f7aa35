// One peer sends requests faster than the agent scans: what waits is
// bounded, the excess is refused at once, and another client is served
// next instead of after the whole burst.
#include <iostream>
#include <regex>

#include "FaultSupport.h"

namespace fault_test {
namespace {

using AgentFloodTest = AgentTest;

// The sources of the code-13 requests the agent handled, in its log's order.
std::vector<std::string> ScanSources(const std::string& log) {
    static const std::regex line("Command reveived from: ([^,\n]*), CommandCode=13\n");
    std::vector<std::string> sources;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        sources.push_back((*it)[1].str());
    }
    return sources;
}

TEST_F(AgentFloodTest, APeersBurstIsBoundedAndAnotherClientIsServedNext) {
    // More than may wait for one sender (128), so that some are refused.
    constexpr unsigned kBurst = 160;
    // Each scan reads the whole log: the burst has to wait, even when the
    // flood client is held up while it sends (a scan costs a few ms).
    ASSERT_TRUE(WriteMixedLog(sandbox_->SystemLogPath(), 10000));
    auto agent = StartAgent();

    auto start = [&](std::vector<std::string> arguments) {
        return StartClient(arguments, "flood_client");
    };
    auto flood = start({"flood", "OrvaneAgent", std::to_string(kBurst)});
    // The burst is in: the agent has begun its first scan for it.
    ASSERT_TRUE(WaitForLog(", CommandCode=13\n"));
    auto timed = start({"timed", "OrvaneAgent"});
    const std::string timedLine = timed->ReadAll();
    EXPECT_EQ(timed->Wait(), 0) << timedLine;
    // 129 scans, slow ones under the sanitizers.
    const std::string floodLine = flood->ReadAll(240s);
    EXPECT_EQ(flood->Wait(), 0) << floodLine;

    std::smatch counts;
    ASSERT_TRUE(std::regex_search(floodLine, counts, std::regex("answered=(\\d+) refused=(\\d+) other=0")))
        << floodLine;
    const unsigned answered = static_cast<unsigned>(std::stoul(counts[1].str()));
    const unsigned refused = static_cast<unsigned>(std::stoul(counts[2].str()));
    EXPECT_EQ(answered + refused, kBurst);
    // At most 128 wait per sender, besides the one being scanned.
    EXPECT_LE(answered, 129u + 1u);
    EXPECT_GE(refused, 1u);

    // Refused requests never reached the handler; the other client's request
    // was handled while the burst still waited, not after it.
    ASSERT_TRUE(WaitForLog(", CommandCode=13\n", answered + 1));
    const auto sources = ScanSources(AgentLog());
    ASSERT_EQ(sources.size(), answered + 1u);
    const std::string peer = sources.front();
    std::size_t otherAt = sources.size();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i] != peer) otherAt = i;
    }
    EXPECT_LT(otherAt + 1, sources.size()) << "the other client was served after the whole burst";

    std::cout << "[ figures  ] burst of " << kBurst << ": " << floodLine << "[ figures  ] other client during it: "
              << timedLine << "[ figures  ] scans before the other client's: " << otherAt << "\n";
    StopAgentCleanly(*agent);
}

}  // namespace
}  // namespace fault_test
