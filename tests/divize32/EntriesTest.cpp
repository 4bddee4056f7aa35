// The exported entry sets of the library and its two binding-test variants,
// and the simple optional entries.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"
#include "TestMessage.h"

namespace divize_test {
namespace {

using EntriesTest = DivizeTest;

// ENTRY_NAME turns each entry of the contract's X-macro list into its stringized name followed by
// a comma and ignores the member argument, so each array below holds one name per listed entry.
#define ENTRY_NAME(entry, member) #entry,
const char* const kRequired[] = {DIVIZE32_REQUIRED_ENTRIES(ENTRY_NAME)};
const char* const kOptional[] = {DIVIZE32_OPTIONAL_ENTRIES(ENTRY_NAME)};
#undef ENTRY_NAME
// These are not in the contract's lists but are called directly by the tests' message helpers.
const char* const kLinked[] = {"QueueMessageAlloc", "QueueMessageFree"};
// Beyond the contract's lists; exported where the optional entries are.
const char* const kExtra[] = {"ListSvcNodes", "SysNameText", "SetLocalSysNameText", "EnqueueRequestDirect",
                              "TakeDirectReply"};

// A variant library loaded privately, as the framework's binding would.
class LoadedLibrary {
public:
    // RTLD_NOW resolves every symbol at load time, so a load with an unresolved reference fails.
    // RTLD_LOCAL keeps the copy's symbols out of the global scope, so RTLD_DEFAULT lookups still
    // find the library linked into the test.
    explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() { Close(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    bool Loaded() const { return handle_ != nullptr; }
    void* Find(const char* name) const { return dlsym(handle_, name); }
    // Close can be called more than once: it clears the handle, so later calls and the destructor
    // return 0 without calling dlclose again.
    int Close() {
        const int result = handle_ != nullptr ? dlclose(handle_) : 0;
        handle_ = nullptr;
        return result;
    }

private:
    void* handle_;
};

std::string VariantPath(const char* variant) {
    // Each variant is a separate build of the library under the test binary's directory, for
    // example <bin>/variants/nodelete/libdivize32.so.
    return test_support::BinaryDirectory() + "/variants/" + variant + "/libdivize32.so";
}

TEST_F(EntriesTest, TheLibraryExportsEveryEntry) {
    // RTLD_DEFAULT searches the global scope, which is the library this test executable links
    // against.
    for (const char* name : kRequired) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    for (const char* name : kOptional) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    for (const char* name : kLinked) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    for (const char* name : kExtra) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST_F(EntriesTest, VariantsExportOnlyWhatTheirNamesSay) {
    struct Case {
        const char* variant;
        bool hasDelete;
        bool hasOptional;
        bool hasLinked;
    };
    // "nodelete" lacks only DeleteSvcNode among the required entries but has everything else.
    // "required_only" has the required entries and nothing more.
    const Case cases[] = {{"nodelete", false, true, true}, {"required_only", true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        LoadedLibrary library(VariantPath(c.variant));
        ASSERT_TRUE(library.Loaded()) << dlerror();
        for (const char* name : kRequired) {
            // Every required entry must be present except DeleteSvcNode, which is present only
            // when hasDelete is set. For nodelete, "DeleteSvcNode" gives false || false, so it
            // must be missing.
            const bool expected = std::strcmp(name, "DeleteSvcNode") != 0 || c.hasDelete;
            EXPECT_EQ(library.Find(name) != nullptr, expected) << name;
        }
        for (const char* name : kOptional) EXPECT_EQ(library.Find(name) != nullptr, c.hasOptional) << name;
        for (const char* name : kLinked) EXPECT_EQ(library.Find(name) != nullptr, c.hasLinked) << name;
        // The extra entries are expected exactly where the optional ones are.
        for (const char* name : kExtra) EXPECT_EQ(library.Find(name) != nullptr, c.hasOptional) << name;
        // A distinct copy, not the real library already loaded.
        EXPECT_NE(library.Find("CreateSvcNode"), dlsym(RTLD_DEFAULT, "CreateSvcNode"));
    }
}

// Unloading a library whose threads run and whose node is registered stops
// the threads and removes the endpoint; nothing is left to crash later.
TEST_F(EntriesTest, UnloadingARunningLibraryStopsItCleanly) {
    LoadedLibrary library(VariantPath("nodelete"));
    ASSERT_TRUE(library.Loaded()) << dlerror();
    // The entries are called through pointers into the private copy, so the node below belongs to
    // the variant's instance of the library and not to the linked one.
    auto init = reinterpret_cast<InitApplicationFn>(library.Find("InitApplication"));
    auto create = reinterpret_cast<CreateSvcNodeFn>(library.Find("CreateSvcNode"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(init(), 1);
    Recorder& node = NewRecorder();
    ASSERT_NE(create("unloaded", &node, Recorder::Callback), 0u);
    // A tick is a callback with a null message. Waiting for one shows that the variant's thread is
    // already running before the unload.
    ASSERT_TRUE(node.WaitForTicks(1));
    // The fixture's Send goes through the linked library, which reaches the variant's node over
    // its socket.
    ASSERT_TRUE(Send("x", "unloaded", 1));
    ASSERT_TRUE(node.WaitForMessages(1));
    // dlclose must return 0, and once it has returned, the variant's endpoint must be gone.
    ASSERT_EQ(library.Close(), 0);
    EXPECT_FALSE(std::filesystem::exists(SocketPath("unloaded")));
    // The call count is taken after the unload; if it changed afterwards, code of the unloaded
    // copy would still be calling into the Recorder.
    const std::size_t calls = node.CallCount();
    EXPECT_FALSE(Send("x", "unloaded", 2));
    EXPECT_EQ(node.CallCount(), calls);
}

TEST_F(EntriesTest, OptionalEntriesKeepTheirValues) {
    // With no configured timeout, GetGlobalTimeout returns the default it was given, including 0
    // for a null name.
    EXPECT_EQ(GetGlobalTimeout("anyone", 15000), 15000u);
    EXPECT_EQ(GetGlobalTimeout(nullptr, 0), 0u);
    EXPECT_EQ(SetLocalSysName(LocalSysName()), 1);
    // The flags written are read back unchanged.
    EXPECT_EQ(Queue32SetFeatureFlags(0x5A5A), 1);
    EXPECT_EQ(Queue32GetFeatureFlags(), 0x5A5Au);
    EXPECT_EQ(SetGlobalTimeout(3000), 1);
    EXPECT_EQ(KovUseInputDesktop(1), 1);
    // The MAC pointer is the same on every call, and its bytes at index 6 and 7 must both be 0.
    const std::uint8_t* mac = Queue32LocalMACAddr();
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac, Queue32LocalMACAddr());
    EXPECT_EQ(mac[6], 0);
    EXPECT_EQ(mac[7], 0);
    EXPECT_EQ(KovLocalUniqueID(), KovLocalUniqueID());
}

TEST_F(EntriesTest, AllocatorsAndReleasersAreInterchangeable) {
    // Memory from either allocator is released by the other one, and a zero-size allocation still
    // returns a usable, non-null pointer.
    void* a = AllocateMessage(64);
    void* b = QueueMessageAlloc(64);
    void* empty = QueueMessageAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(empty, nullptr);
    std::memset(a, 1, 64);
    std::memset(b, 2, 64);
    QueueMessageFree(a);
    FreeMessage(b);
    FreeMessage(empty);
    // Both release functions accept null.
    FreeMessage(nullptr);
    QueueMessageFree(nullptr);
}

TEST_F(EntriesTest, EnqueueVariantsReportAcceptanceTheirOwnWay) {
    Recorder& node = NewRecorder();
    ASSERT_NE(CreateSvcNode("either", &node, Recorder::Callback), 0u);
    MessageSpec spec;
    spec.source = "x";
    spec.target = "either";
    spec.sequence = 1;
    // The two variants report acceptance in opposite ways: EnqueueMessage2 returns 1 when it takes
    // the message, and EnqueueMessage4 returns 0.
    EXPECT_EQ(EnqueueMessage2(BuildMessage(spec), 1), 1);
    spec.sequence = 2;
    EXPECT_EQ(EnqueueMessage4(BuildMessage(spec), 0), 0);
    ASSERT_TRUE(node.WaitForMessages(2));
    // The second message recorded is the one sent second, so the two enqueue paths keep their
    // order.
    EXPECT_EQ(node.Messages()[1].sequence, 2u);
}

}  // namespace
}  // namespace divize_test
