// What one local peer can take from a node: connections (idle ones, the
// cap that follows the descriptor limit), memory for partial frames and for
// replies a receiver never reads; and the endpoint files' access and their
// re-creation after removal.
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

namespace fs = std::filesystem;
using LimitsTest = DivizeTest;

std::vector<std::uint8_t> FrameOf(const std::string& target, std::uint32_t sequence) {
    MessageSpec spec;
    spec.source = "raw";
    spec.target = target;
    spec.sequence = sequence;
    std::uint8_t* m = BuildMessage(spec);
    const std::uint32_t total = wire::GetU32(m, wire::kTotalLength);
    std::vector<std::uint8_t> frame(4 + static_cast<std::size_t>(total));
    wire::PutU32(frame.data(), 0, total);
    std::memcpy(frame.data() + 4, m, total);
    QueueMessageFree(m);
    return frame;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Restores the descriptor limit and restarts the library, which reads it
// when its thread starts.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST_F(LimitsTest, ConnectionsThatSendNoFrameAreClosed) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("patient", &node, Recorder::Callback), 0u);
    const int silent = ConnectUnix(SocketPath("patient"));
    const int halfway = ConnectUnix(SocketPath("patient"));
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    const std::vector<std::uint8_t> frame = FrameOf("patient", 1);
    ASSERT_TRUE(SendAll(halfway, frame.data(), frame.size() / 2));
    EXPECT_TRUE(WaitForClose(silent));
    EXPECT_TRUE(WaitForClose(halfway));
    close(silent);
    close(halfway);
    EXPECT_TRUE(node.Messages().empty());
}

// More idle connections than the cap the descriptor limit sets: the node
// keeps accepting, and a client that comes after them is answered. (This
// process holds both ends, so the idle ones stay few enough that the
// client's own socket still fits under the limit.)
TEST_F(LimitsTest, AClientGetsThroughMoreIdleConnectionsThanTheCap) {
    ASSERT_EQ(TermApplication(), 1);
    DescriptorLimit limit(400);  // a cap of 168 connections
    ASSERT_EQ(InitApplication(), 1);
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("crowded", &node, Recorder::Callback), 0u);
    std::vector<int> idle;
    for (int i = 0; i < 190; ++i) {
        const int fd = ConnectUnix(SocketPath("crowded"));
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const int client = ConnectUnix(SocketPath("crowded"));
    ASSERT_GE(client, 0);
    const std::vector<std::uint8_t> frame = FrameOf("crowded", 7);
    ASSERT_TRUE(SendAll(client, frame.data(), frame.size()));
    ASSERT_TRUE(node.WaitForMessages(1));
    EXPECT_EQ(node.Messages()[0].sequence, 7u);
    close(client);
    for (int fd : idle) close(fd);
    ASSERT_EQ(TermApplication(), 1);
}

// Connections that each hold a frame of the largest size in part: the
// budget for large partial frames is shared, the one that would exceed it
// is dropped, and small frames still arrive.
TEST_F(LimitsTest, LargePartialFramesShareABudgetThatSmallFramesDoNotNeed) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("hoarded", &node, Recorder::Callback), 0u);
    constexpr std::uint32_t kFrameLimit = 16u << 20;
    std::vector<std::uint8_t> partial(4 + kFrameLimit - 1, 0x5A);
    wire::PutU32(partial.data(), 0, kFrameLimit);
    std::vector<int> hoarders;
    int dropped = 0;
    for (int i = 0; i < 3; ++i) {
        const int fd = ConnectUnix(SocketPath("hoarded"));
        ASSERT_GE(fd, 0);
        hoarders.push_back(fd);
        if (!SendAll(fd, partial.data(), partial.size())) ++dropped;
    }
    // The third cannot fit beside two; it is dropped, not the node.
    EXPECT_TRUE(WaitForClose(hoarders.back()));
    const int client = ConnectUnix(SocketPath("hoarded"));
    ASSERT_GE(client, 0);
    const std::vector<std::uint8_t> frame = FrameOf("hoarded", 3);
    ASSERT_TRUE(SendAll(client, frame.data(), frame.size()));
    ASSERT_TRUE(node.WaitForMessages(1));
    EXPECT_LE(dropped, 1);
    close(client);
    for (int fd : hoarders) close(fd);
}

// A receiver that never reads: the sender's queue for it stops growing, the
// event is reported, and messages to it are refused.
TEST_F(LimitsTest, AReceiverThatNeverReadsIsDisconnectedAndReported) {
    Recorder& anchor = NewRecorder();
    ASSERT_NE(CreateSvcNode("anchor", &anchor, Recorder::Callback), 0u);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath("deaf");
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    testing::internal::CaptureStderr();
    bool refused = false;
    const std::string bulk(256 << 10, 'b');
    for (std::uint32_t i = 0; i < 200 && !refused; ++i) {
        MessageSpec spec;
        spec.source = "anchor";
        spec.target = "deaf";
        spec.sequence = i;
        spec.items = {bulk};
        std::uint8_t* message = BuildMessage(spec);
        if (EnqueueMessage(message) == 0) {
            QueueMessageFree(message);
            refused = true;
        }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused) << "50 MiB were queued for a receiver that reads nothing";
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
    EXPECT_NE(errors.find("does not read"), std::string::npos) << errors;
    close(listener);
}

TEST_F(LimitsTest, EndpointFilesAreClosedToOthersWhateverTheUmask) {
    const mode_t saved = umask(0);
    Recorder& node = NewRecorder();
    const std::uint32_t handle = CreateSvcNode("guarded", &node, Recorder::Callback);
    umask(saved);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ModeOf(endpointDir_), 0700u);
    EXPECT_EQ(ModeOf(SocketPath("guarded")), 0600u);
    EXPECT_EQ(ModeOf(endpointDir_ + "/guarded.lock"), 0600u);
}

TEST_F(LimitsTest, DirectoriesOpenToOthersAreRefusedWithTheReason) {
    for (const mode_t mode : {0755, 0711, 0750, 0701}) {
        SCOPED_TRACE(mode);
        const std::string dir = root_ + "/mode" + std::to_string(mode);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        setenv("DIVIZE_DIR", dir.c_str(), 1);
        testing::internal::CaptureStderr();
        Recorder& node = NewRecorder();
        EXPECT_EQ(CreateSvcNode("refused", &node, Recorder::Callback), 0u);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(dir), std::string::npos) << errors;
        char octal[8];
        std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
        EXPECT_NE(errors.find(std::string("mode ") + octal), std::string::npos) << errors;
        EXPECT_NE(errors.find("expected"), std::string::npos) << errors;
    }
}

// $XDG_RUNTIME_DIR/divize is preferred to /tmp when set; one taken by
// another user (as a squatter in /tmp would) is refused, and the message
// names its owner.
TEST_F(LimitsTest, ASquattedDefaultDirectoryIsRefusedWithItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    const std::string runtime = root_ + "/runtime";
    const std::string squatted = runtime + "/divize";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    unsetenv("DIVIZE_DIR");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    testing::internal::CaptureStderr();
    Recorder& node = NewRecorder();
    EXPECT_EQ(CreateSvcNode("squatted", &node, Recorder::Callback), 0u);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_NE(errors.find(squatted), std::string::npos) << errors;
    EXPECT_NE(errors.find("owner 65534"), std::string::npos) << errors;
    EXPECT_NE(errors.find("expected a directory owned by 0"), std::string::npos) << errors;
}

// Shared mode, with a group this process is in: the directory is created
// for the group, the files carry it, and a directory of another group or
// with bits for others is refused.
TEST_F(LimitsTest, AGroupSharesTheEndpointsWhenConfigured) {
    group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    const std::string groupName = own->gr_name;
    setenv("DIVIZE_GROUP", groupName.c_str(), 1);
    const mode_t saved = umask(077);
    Recorder& node = NewRecorder();
    const std::uint32_t handle = CreateSvcNode("shared", &node, Recorder::Callback);
    umask(saved);
    EXPECT_NE(handle, 0u);
    struct stat st {};
    ASSERT_EQ(stat(endpointDir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(ModeOf(SocketPath("shared")), 0660u);
    EXPECT_EQ(ModeOf(endpointDir_ + "/shared.lock"), 0660u);
    ASSERT_TRUE(Send("x", "shared", 1));
    ASSERT_TRUE(node.WaitForMessages(1));

    const std::string open = root_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0775), 0);
    setenv("DIVIZE_DIR", open.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CreateSvcNode("refused", &node, Recorder::Callback), 0u);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(open), std::string::npos) << errors;
    EXPECT_NE(errors.find("group " + std::to_string(getegid())), std::string::npos) << errors;

    setenv("DIVIZE_GROUP", "no-such-group-for-divize", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CreateSvcNode("refused", &node, Recorder::Callback), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no-such-group-for-divize"), std::string::npos);
    unsetenv("DIVIZE_GROUP");
}

TEST_F(LimitsTest, RemovedEndpointFilesAreRecreated) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("phoenix", &node, Recorder::Callback), 0u);
    struct Case {
        const char* what;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"socket", [&] { fs::remove(SocketPath("phoenix")); }},
        {"socket and lock", [&] {
             fs::remove(SocketPath("phoenix"));
             fs::remove(endpointDir_ + "/phoenix.lock");
         }},
        {"the whole directory", [&] { fs::remove_all(endpointDir_); }},
    };
    std::uint32_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        c.remove();
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!fs::exists(SocketPath("phoenix")) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // The socket's name appears at bind, before it listens and before the
        // report is written: a message that reaches the node proves the
        // delivery thread has finished the re-creation.
        // A message sent while it does not listen yet is lost: send again.
        bool delivered = false;
        ++sequence;
        while (!delivered && std::chrono::steady_clock::now() < deadline) {
            delivered = Send("x", "phoenix", sequence) && node.WaitForMessages(sequence, 500ms);
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(fs::exists(SocketPath("phoenix")));
        ASSERT_TRUE(delivered);
        EXPECT_TRUE(fs::exists(endpointDir_ + "/phoenix.lock"));
        EXPECT_NE(errors.find("re-created"), std::string::npos) << errors;
    }
}

}  // namespace
}  // namespace divize_test
