// Endpoints on disk: the private directory, name encoding, one live owner
// per name across processes, and the takeover of a crashed owner's endpoint.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

namespace fs = std::filesystem;
using EndpointTest = DivizeTest;

std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// Creating the first node makes the endpoint directory, so the mode is checked only after a
// successful create; the low 12 bits of st_mode must be exactly 0700, so setuid, setgid or sticky
// bits would also fail the check.
TEST_F(EndpointTest, CreatesTheEndpointDirectoryPrivate) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("private", &node, Recorder::Callback), 0u);
    struct stat st {};
    ASSERT_EQ(stat(endpointDir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(SocketPath("private")));
}

TEST_F(EndpointTest, RefusesADirectoryOthersCouldReach) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;
    };
    // Each case prepares a path that the library must not use as its directory: one with group or
    // world write bits, one that is a symbolic link, and one that is a plain file.
    const Case cases[] = {
        {"group-writable", [](const std::string& dir) { mkdir(dir.c_str(), 0770); chmod(dir.c_str(), 0770); }},
        {"world-writable", [](const std::string& dir) { mkdir(dir.c_str(), 0777); chmod(dir.c_str(), 0777); }},
        {"symbolic link", [this](const std::string& dir) {
             mkdir((root_ + "/real").c_str(), 0700);
             ASSERT_EQ(symlink((root_ + "/real").c_str(), dir.c_str()), 0);
         }},
        {"regular file", [](const std::string& dir) { fs::path p(dir); std::ofstream(p) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own path under root_, named after the case, so no case sees what an
        // earlier one left behind.
        const std::string dir = root_ + "/" + c.what;
        c.prepare(dir);
        // Pointing DIVIZE_DIR at the prepared path before creating the node makes the library use
        // that path as its endpoint directory.
        setenv("DIVIZE_DIR", dir.c_str(), 1);
        Recorder& node = NewRecorder();
        EXPECT_EQ(CreateSvcNode("refused", &node, Recorder::Callback), 0u);
        // The refused create left no endpoint, so a send to the same name must fail too.
        EXPECT_FALSE(Send("x", "refused", 1));
    }
}

// Every name stays inside the directory as a plain, visible file and still
// reaches its node; different names never share a file.
TEST_F(EndpointTest, NamesAreEncodedIntoTheDirectory) {
    // "a/b" and "a%2Fb" are both present, so an encoding that turned '/' into "%2F" without also
    // escaping '%' would map them to one file; the test expects a distinct pair of files for every
    // one of the ten names.
    const std::vector<std::string> names = {"a/b",   "a%2Fb",    "..",          "../escape", "/absolute",
                                            ".hidden", "x..y",    "with space",  "\xC3\xBC\x01", "."};
    std::vector<Recorder*> recorders;
    for (std::size_t i = 0; i < names.size(); ++i) {
        recorders.push_back(&NewRecorder());
        ASSERT_NE(CreateSvcNode(names[i].c_str(), recorders[i], Recorder::Callback), 0u) << names[i];
    }
    // Each name gets the sequence equal to its index, so a message that lands at the wrong node
    // shows up as a wrong sequence below.
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(Send("x", names[i], static_cast<std::uint32_t>(i)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(recorders[i]->WaitForMessages(1)) << names[i];
        EXPECT_EQ(recorders[i]->Messages()[0].target, names[i]);
        EXPECT_EQ(recorders[i]->Messages()[0].sequence, i);
    }
    // root_ must contain only the "ep" entry: no name, however it starts, may create anything
    // beside the endpoint directory.
    EXPECT_EQ(DirectoryEntries(root_), std::vector<std::string>{"ep"});
    const std::vector<std::string> files = DirectoryEntries(endpointDir_);
    // Each node has two files, its socket and a lock file, so the ten names give twenty entries.
    EXPECT_EQ(files.size(), 2 * names.size());
    for (const std::string& file : files) {
        // No file may start with a dot or contain "..", so every file stays visible and none reads
        // as a path step.
        EXPECT_NE(file[0], '.') << file;
        EXPECT_EQ(file.find(".."), std::string::npos) << file;
    }
    for (const std::string& name : names) EXPECT_EQ(DeleteSvcNode(name.c_str()), 1) << name;
    // Deleting each node removes both of its files, which leaves the directory empty.
    EXPECT_TRUE(DirectoryEntries(endpointDir_).empty());
}

TEST_F(EndpointTest, RefusesNamesThatCannotBeEncoded) {
    // These are the names the test expects to be refused: an empty one, one of 300 bytes, and one
    // made of 100 slashes.
    const std::vector<std::string> names = {"", std::string(300, 'n'), std::string(100, '/')};
    for (const std::string& name : names) {
        Recorder& node = NewRecorder();
        EXPECT_EQ(CreateSvcNode(name.c_str(), &node, Recorder::Callback), 0u) << name.size();
        EXPECT_FALSE(Send("x", name, 1)) << name.size();
    }
    Recorder& node = NewRecorder();
    // A null name and a null callback are both refused with a handle of 0.
    EXPECT_EQ(CreateSvcNode(nullptr, &node, Recorder::Callback), 0u);
    EXPECT_EQ(CreateSvcNode("no-callback", &node, nullptr), 0u);
    // Every create above failed, so the directory may never have been made; when it exists, the
    // failed creates must have left nothing in it.
    if (fs::exists(endpointDir_)) {
        EXPECT_TRUE(DirectoryEntries(endpointDir_).empty());
    }
}

TEST_F(EndpointTest, ANameHasOneLiveOwnerAcrossProcesses) {
    Recorder& mine = NewRecorder();
    ASSERT_NE(CreateSvcNode("mine", &mine, Recorder::Callback), 0u);
    // A second create of a live name in the same process fails, even with the same context.
    EXPECT_EQ(CreateSvcNode("mine", &mine, Recorder::Callback), 0u);

    // The peer process runs "hold" on a name and reports on one output line whether it got the
    // name ("ready") or not ("refused").
    Peer holder({"hold", "theirs"});
    ASSERT_EQ(holder.ReadLine(), "ready");
    // A name held by another live process cannot be created here.
    EXPECT_EQ(CreateSvcNode("theirs", &mine, Recorder::Callback), 0u);

    Peer intruder({"hold", "mine"});
    EXPECT_EQ(intruder.ReadLine(), "refused");

    // The refused attempts disturbed neither owner.
    ASSERT_TRUE(Send("x", "mine", 7));
    ASSERT_TRUE(mine.WaitForMessages(1));
    EXPECT_TRUE(Send("x", "theirs", 8));
    // Closing a peer's input lets it exit, and Wait then reports its exit status, 0 for a normal
    // exit.
    intruder.CloseInput();
    holder.CloseInput();
    EXPECT_EQ(intruder.Wait(), 0);
    EXPECT_EQ(holder.Wait(), 0);
    // A clean exit without TermApplication removes the endpoint.
    EXPECT_FALSE(fs::exists(SocketPath("theirs")));
}

TEST_F(EndpointTest, TakesOverTheEndpointOfAKilledOwner) {
    Peer owner({"hold", "phoenix"});
    ASSERT_EQ(owner.ReadLine(), "ready");
    owner.Signal(SIGKILL);
    // Wait reports death by a signal as the negated signal number.
    EXPECT_EQ(owner.Wait(), -SIGKILL);
    ASSERT_TRUE(fs::exists(SocketPath("phoenix"))) << "the killed owner left its socket behind";
    // The socket file still exists, but nobody listens on it, so the send fails.
    EXPECT_FALSE(Send("x", "phoenix", 1)) << "a stale socket is no node";

    Recorder& phoenix = NewRecorder();
    // The create succeeds on the name the dead process left behind, which takes over its stale
    // socket.
    ASSERT_NE(CreateSvcNode("phoenix", &phoenix, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "phoenix", 2));
    ASSERT_TRUE(phoenix.WaitForMessages(1));
    EXPECT_EQ(phoenix.Messages()[0].sequence, 2u);
}

// A sender keeps its connection to a node between messages; a node that
// went away and was created again under the same name still gets the next
// message (on a new connection, whether or not the old one was seen to
// close first).
TEST_F(EndpointTest, ANodeCreatedAgainGetsTheNextMessage) {
    // Each of the 20 rounds creates the node, sends one message with the round number as sequence,
    // and deletes the node again. A new Recorder is used every round so that WaitForMessages(1)
    // counts only that round's message.
    for (std::uint32_t round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        Recorder& node = NewRecorder();
        ASSERT_NE(CreateSvcNode("phoenix", &node, Recorder::Callback), 0u);
        ASSERT_TRUE(Send("x", "phoenix", round));
        ASSERT_TRUE(node.WaitForMessages(1));
        EXPECT_EQ(node.Messages()[0].sequence, round);
        ASSERT_EQ(DeleteSvcNode("phoenix"), 1);
    }
}

TEST_F(EndpointTest, TermApplicationRemovesEndpointsAndInitStartsAgain) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("cycle", &node, Recorder::Callback), 0u);
    // TermApplication returns 1 and removes every endpoint file of this process.
    ASSERT_EQ(TermApplication(), 1);
    EXPECT_TRUE(DirectoryEntries(endpointDir_).empty());
    ASSERT_EQ(InitApplication(), 1);
    // A second InitApplication while the library already runs also returns 1.
    EXPECT_EQ(InitApplication(), 1);
    // The same Recorder is used again; it holds no messages yet, so waiting for one counts only
    // the message sent after the restart.
    ASSERT_NE(CreateSvcNode("cycle", &node, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "cycle", 4));
    ASSERT_TRUE(node.WaitForMessages(1));
}

TEST_F(EndpointTest, CreateSvcNodeStartsTheLibraryWhenInitWasNotCalled) {
    // The library is stopped first, so the create below has to start it again by itself.
    ASSERT_EQ(TermApplication(), 1);
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("lazy", &node, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("x", "lazy", 5));
    ASSERT_TRUE(node.WaitForMessages(1));
}

}  // namespace
}  // namespace divize_test
