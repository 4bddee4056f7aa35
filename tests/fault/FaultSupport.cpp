/*
 * Supplies the fault tests' shared helpers: figures read from /proc about a running process,
 * synthetic event logs written through evtwriter, and the AgentTest fixture. SetUp gives each test
 * a fresh sandbox, and StartAgent and StartClient run the agent and its clients inside it. Tests
 * take their measurements between those starts and StopAgentCleanly. DescriptorsWhenIdle counts
 * descriptors only once OpenConnections reports no connected stream socket, so connections to
 * departed clients that are still closing do not inflate the count.
 */
#include "FaultSupport.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "EvtWriter.h"

namespace fault_test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- /proc

long ResidentKiB(pid_t pid) { return test_support::StatusKiB(pid, "VmRSS"); }

// Counts the entries of /proc/PID/fd, skipping "." and "..". Returns -1 when the directory cannot
// be opened, for example after the process has exited.
long OpenDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// Collects the inodes of every connected stream socket on the system. It then counts this
// process's descriptors whose link reads "socket:[inode]" for one of those inodes. Returns -1 when
// the table or the fd directory cannot be opened.
long OpenConnections(pid_t pid) {
    // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode [Path]";
    // Type 0001 is a stream socket, St 03 a connected one.
    std::ifstream table("/proc/net/unix");
    if (!table) return -1;
    std::set<unsigned long> connected;
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state;
        unsigned long inode = 0;
        // Lines that do not parse are skipped. The optional Path column is never read.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        if (type == "0001" && state == "03") connected.insert(inode);
    }
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        // readlink does not add a terminator, so the buffer starts zeroed and one byte is kept
        // free for sscanf.
        const ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1 && connected.count(inode) != 0) ++count;
    }
    closedir(dir);
    return count;
}

// Polls every 5 ms until the process holds no connected stream socket, then counts all of its
// descriptors. Returns -1 on a /proc failure or when patience runs out with a connection still
// open. The load test asserts a positive count, so -1 shows up there as a kept connection.
long DescriptorsWhenIdle(pid_t pid, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const long connections = OpenConnections(pid);
        if (connections < 0) return -1;
        if (connections == 0) return OpenDescriptors(pid);
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

// Sends SIGSTOP, then rereads /proc/PID/stat every 2 ms for up to kPatience until the state is
// 'T'. Returns false if kill fails or that state never appears.
bool Freeze(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) S ...": the state follows the last ')'.
        const std::size_t close = text.rfind(')');
        // close + 2 skips the ") " before the state. The bound check covers empty text, which is
        // what is read once the process has gone.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// ---------------------------------------------------------------- logs

bool WriteAvailabilityLog(const std::string& path, std::uint32_t records, std::size_t computerLength) {
    std::vector<evtwriter::Record> list;
    list.reserve(records);
    // The computer name is computerLength copies of 'H', so each record, and each report built
    // from it, grows with that length.
    const std::u16string computer(computerLength, u'H');
    std::uint32_t time = 1104537600u;  // 2005-01-01 00:00:00 UTC
    for (std::uint32_t i = 0; i < records; ++i) {
        time += 3600;
        static const std::uint32_t kCodes[] = {6005, 6006, 6008};
        // Codes cycle in threes: 6 records give two of each, and 30 give ten of each.
        const std::uint32_t code = kCodes[i % 3];
        evtwriter::RecordBuilder builder(0x80000000u | code);
        builder.Time(time).Computer(computer);
        // Only the third code carries type 1, two strings and data made of two SYSTEMTIME values.
        if (code == 6008) {
            const SYSTEMTIME t{2005, 7, 5, 1, 12, 0, 0, 0};
            builder.Type(1).Strings({u"11:59:02 PM", u"7/4/2005"}).Data(evtwriter::SystemTimes(t, t));
        }
        list.push_back(builder.Build());
    }
    return evtwriter::WriteLog(path, list, {});
}

bool WriteMixedLog(const std::string& path, std::uint32_t records) {
    std::vector<evtwriter::Record> list;
    list.reserve(records);
    std::uint32_t time = 1104537600u;
    for (std::uint32_t i = 0; i < records; ++i) {
        time += 60;
        // One record in ten uses a flagged code, alternating by i: i=9 gives 6005, i=19 gives 6006
        // and i=29 gives 6005 again. The other nine are 7036 records with a source.
        if (i % 10 == 9) {
            list.push_back(evtwriter::RecordBuilder(0x80000000u | (i % 20 == 9 ? 6005 : 6006))
                               .Time(time)
                               .Computer(u"FAULTHOST")
                               .Build());
        } else {
            list.push_back(evtwriter::RecordBuilder(7036)
                               .Time(time)
                               .Source(u"Service Control Manager")
                               .Computer(u"FAULTHOST")
                               .Strings({u"The service entered the running state."})
                               .Build());
        }
    }
    return evtwriter::WriteLog(path, list, {});
}

// ---------------------------------------------------------------- fixture

void AgentTest::SetUp() {
    // The agent commits every log line to disk; in memory that costs
    // nothing, so the tests measure the agent rather than the disk.
    sandbox_ = std::make_unique<AgentSandbox>("orvane-fault", test_support::ScratchPlace::kMemory);
}

void AgentTest::TearDown() { sandbox_.reset(); }

std::unique_ptr<ChildProcess> AgentTest::StartAgent(const std::map<std::string, std::string>& extraEnvironment,
                                                    bool waitUntilAnswering) {
    ChildOptions options;
    options.environment = extraEnvironment;
    options.output = Stream::kFile;
    options.errors = Stream::kStdout;
    // agentStarts_ is incremented first, so the first start writes agent-1.out and the second
    // agent-2.out, the names the tests read back.
    options.outputPath = sandbox_->Root() + "/agent-" + std::to_string(++agentStarts_) + ".out";
    auto agent = sandbox_->StartAgent(std::move(options));
    // This check does not stop the test, so the child is returned even after a failed start.
    // Callers passing false use this to collect the exit status of a start expected to fail.
    EXPECT_TRUE(agent->Started()) << agent->Error();
    if (waitUntilAnswering) {
        EXPECT_TRUE(sandbox_->WaitUntilAnswering(*agent)) << "the agent never answered";
    }
    return agent;
}

std::unique_ptr<ChildProcess> AgentTest::StartClient(const std::vector<std::string>& arguments,
                                                     const std::string& program) {
    ChildOptions options;
    options.argv = {BinaryDirectory() + "/" + program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // The client gets the sandbox's environment, so it reaches the same endpoint directory as the
    // agent.
    options.environment = sandbox_->Environment();
    options.output = Stream::kPipe;
    options.errors = Stream::kStdout;
    return std::make_unique<ChildProcess>(std::move(options));
}

void AgentTest::StopAgentCleanly(ChildProcess& agent) {
    // Exit 0 also means LeakSanitizer (where built in) found nothing.
    EXPECT_EQ(AgentSandbox::StopAgent(agent, SIGTERM), 0);
    const std::string log = AgentLog();
    // The last line is checked only when the log file exists, because some tests remove the log
    // directory.
    if (fs::exists(sandbox_->AgentLogPath())) {
        const std::string last = "Finished processing commands\n";
        // On failure the message shows the last 200 bytes of the log, or all of it when shorter.
        EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
            << "last log bytes: " << log.substr(log.size() > 200 ? log.size() - 200 : 0);
    }
}

}  // namespace fault_test
