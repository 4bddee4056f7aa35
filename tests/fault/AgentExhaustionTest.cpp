// One local process trying to take the agent's connections, descriptors or
// memory from everyone else: idle connections by the thousand under a low
// descriptor limit, frames left half-sent, a reader that never reads its
// replies and replies to many distinct names. Each attack is bounded in
// count and time; the agent must go on answering a legitimate client and
// stay within its bounds. The figures are printed, never judged by time.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "FaultSupport.h"
#include "divize32/MessageFormat.h"

namespace fault_test {
namespace {

// The agent's resident size must stay below this through every attack. The
// sanitizers' own bookkeeping (shadow memory, quarantine) comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kResidentLimitKiB = 512 * 1024;
#else
constexpr long kResidentLimitKiB = 64 * 1024;
#endif
constexpr std::uint32_t kFrameLimit = 16u << 20;

// A framed code-7 request from `source` to the agent.
std::vector<std::uint8_t> RequestFrame(const std::string& source, std::uint32_t sequence) {
    const std::string target = "OrvaneAgent";
    const auto sourceLength = static_cast<std::uint16_t>(source.size() + 1);
    const auto targetLength = static_cast<std::uint16_t>(target.size() + 1);
    const std::uint32_t total = wire::kHeaderLength + sourceLength + targetLength;
    std::vector<std::uint8_t> frame(4 + static_cast<std::size_t>(total), 0);
    std::uint8_t* m = frame.data() + 4;
    wire::PutU32(frame.data(), 0, total);
    const auto targetOffset = static_cast<std::uint16_t>(wire::kHeaderLength + sourceLength);
    const auto tableOffset = static_cast<std::uint16_t>(targetOffset + targetLength);
    wire::PutU32(m, wire::kTotalLength, total);
    wire::PutU16(m, wire::kHeaderLengthField, static_cast<std::uint16_t>(wire::kHeaderLength));
    m[wire::kKind] = wire::kKindRequest;
    wire::PutU16(m, wire::kSourceLength, sourceLength);
    wire::PutU16(m, wire::kSourceOffset, static_cast<std::uint16_t>(wire::kHeaderLength));
    wire::PutU16(m, wire::kTargetLength, targetLength);
    wire::PutU16(m, wire::kTargetOffset, targetOffset);
    wire::PutI32(m, wire::kCode, 7);
    wire::PutU16(m, wire::kLengthTableOffset, tableOffset);
    wire::PutU16(m, wire::kItemDataOffset, tableOffset);
    wire::PutU32(m, wire::kSequence, sequence);
    std::memcpy(m + wire::kHeaderLength, source.c_str(), sourceLength);
    std::memcpy(m + targetOffset, target.c_str(), targetLength);
    return frame;
}

// The descriptor limit of this process (and so of the agent it starts) for
// a scope; the attacker then gets back as many as the hard limit allows.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(soft, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &changed);
    }
    ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
    rlim_t Hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
};

// User and system CPU ticks of a process so far; -1 when /proc cannot tell.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) ticks += std::stol(field);
    }
    return ticks;
}

class AgentExhaustionTest : public AgentTest {
protected:
    bool AnswersQuery(const std::string& during) {
        const auto start = Clock::now();
        const RunResult result = Query({"--code", "7", "--timeout", "10000"});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::cout << "[ figures  ] code-7 query " << during << ": status " << result.status << " in "
                  << took.count() << " ms\n";
        return result.status == 1;
    }
    std::string AgentOutput() const {
        std::ifstream in(sandbox_->Root() + "/agent-1.out");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static std::map<std::string, std::string> LeanAllocator() {
        std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        options += (options.empty() ? "" : ":") +
                   std::string("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        return {{"ASAN_OPTIONS", options}};
    }
};

// 2,000 idle connections against an agent limited to 1,024 descriptors:
// it holds no more than its cap, answers a client meanwhile, does not spin
// on accept, and closes the idle ones within seconds.
TEST_F(AgentExhaustionTest, IdleConnectionsDoNotLockClientsOut) {
    std::unique_ptr<ChildProcess> agent;
    rlim_t hard;
    {
        SoftDescriptorLimit limit(1024);
        hard = limit.Hard();
        agent = StartAgent();
    }
    if (hard < 2100) GTEST_SKIP() << "the hard descriptor limit (" << hard << ") is below 2,100";
    SoftDescriptorLimit attacker(2100);
    const std::string socket = sandbox_->EndpointDirectory() + "/OrvaneAgent.sock";
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int fd = ConnectUnix(socket);
        if (fd >= 0) idle.push_back(fd);
    }
    const long ticksBefore = CpuTicks(agent->Pid());
    std::this_thread::sleep_for(1s);  // a sample of CPU use, not a synchronisation
    const long ticksAfter = CpuTicks(agent->Pid());
    const long held = OpenDescriptors(agent->Pid());
    EXPECT_TRUE(AnswersQuery("during 2,000 idle connections"));
    std::cout << "[ figures  ] attacker connected " << idle.size() << "; agent descriptors " << held
              << ", VmRSS " << ResidentKiB(agent->Pid()) << " KiB, CPU " << (ticksAfter - ticksBefore)
              << " ticks in 1 s\n";
    EXPECT_LE(held, 1024);
    EXPECT_LT(ResidentKiB(agent->Pid()), kResidentLimitKiB);

    // The idle ones are closed by the agent, without anything from here.
    const auto deadline = Clock::now() + kPatience;
    while (OpenDescriptors(agent->Pid()) > 64 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_LE(OpenDescriptors(agent->Pid()), 64);
    for (int fd : idle) close(fd);
    StopAgentCleanly(*agent);
}

// Partial frames of the largest size on many connections, then a receiver
// that never reads the replies to its requests: the agent's memory stays
// bounded, the deaf receiver is disconnected and reported on standard
// error, and a client is answered throughout.
TEST_F(AgentExhaustionTest, MemoryForOtherPeersStaysBounded) {
    auto agent = StartAgent(LeanAllocator());
    const long rssBefore = ResidentKiB(agent->Pid());
    const std::string socket = sandbox_->EndpointDirectory() + "/OrvaneAgent.sock";

    std::vector<std::uint8_t> partial(4 + kFrameLimit - 1, 0x5A);
    wire::PutU32(partial.data(), 0, kFrameLimit);
    std::vector<int> hoarders;
    for (int i = 0; i < 8; ++i) {
        const int fd = ConnectUnix(socket);
        ASSERT_GE(fd, 0);
        hoarders.push_back(fd);
        SendAll(fd, partial.data(), partial.size());  // the agent may drop it meanwhile
    }
    const long rssHoarded = ResidentKiB(agent->Pid());
    EXPECT_TRUE(AnswersQuery("with 8 partial 16 MiB frames sent"));
    for (int fd : hoarders) close(fd);

    // The receiver listens but never accepts or reads.
    const std::string deafPath = sandbox_->EndpointDirectory() + "/deaf.sock";
    const int deaf = ListenUnix(deafPath, 4);
    ASSERT_GE(deaf, 0);
    const int sender = ConnectUnix(socket);
    ASSERT_GE(sender, 0);
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 0; i < 500; ++i) {
        const std::vector<std::uint8_t> frame = RequestFrame("deaf", i);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    // 100,000 requests, about 40 MiB of replies at the agent's pace: far
    // beyond what a receiver may leave queued.
    std::uint32_t sent = 0;
    long rssPeak = 0;
    for (int round = 0; round < 200; ++round) {
        if (!SendAll(sender, batch.data(), batch.size())) break;
        sent += 500;
        if (round % 20 == 0) rssPeak = std::max(rssPeak, ResidentKiB(agent->Pid()));
    }
    EXPECT_TRUE(AnswersQuery("after 100,000 requests whose replies nobody reads"));
    rssPeak = std::max(rssPeak, ResidentKiB(agent->Pid()));
    std::cout << "[ figures  ] agent VmRSS KiB before " << rssBefore << ", with partial frames " << rssHoarded
              << ", deaf receiver (" << sent << " requests) peak " << rssPeak << "\n";
    EXPECT_LT(rssHoarded, kResidentLimitKiB);
    EXPECT_LT(rssPeak, kResidentLimitKiB);
    EXPECT_EQ(sent, 100000u);
    EXPECT_NE(AgentOutput().find("deaf.sock does not read"), std::string::npos) << AgentOutput();
    close(sender);
    close(deaf);
    StopAgentCleanly(*agent);
}

// Requests from 600 distinct source names, each a listening endpoint: the
// agent keeps at most its cap of reply connections (a quarter of 1,024
// descriptors) and still answers.
TEST_F(AgentExhaustionTest, ReplyConnectionsToManySourcesAreCapped) {
    std::unique_ptr<ChildProcess> agent;
    {
        SoftDescriptorLimit limit(1024);
        agent = StartAgent();
    }
    SoftDescriptorLimit attacker(2100);
    std::vector<int> listeners;
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 0; i < 600; ++i) {
        const std::string name = "source" + std::to_string(i);
        const int fd = ListenUnix(sandbox_->EndpointDirectory() + "/" + name + ".sock", 4);
        ASSERT_GE(fd, 0) << name;
        listeners.push_back(fd);
        const std::vector<std::uint8_t> frame = RequestFrame(name, i);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    const std::size_t processed = CountOccurrences(AgentLog(), " CommandCode=7\n");
    const int sender = ConnectUnix(sandbox_->EndpointDirectory() + "/OrvaneAgent.sock");
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(SendAll(sender, batch.data(), batch.size()));
    EXPECT_TRUE(WaitForLog(" CommandCode=7\n", processed + 600));
    const long held = OpenDescriptors(agent->Pid());
    std::cout << "[ figures  ] agent descriptors after replying to 600 sources: " << held << "\n";
    EXPECT_LE(held, 256 + 64);
    EXPECT_TRUE(AnswersQuery("after replies to 600 sources"));
    close(sender);
    for (int fd : listeners) close(fd);
    StopAgentCleanly(*agent);
}

}  // namespace
}  // namespace fault_test
