// The named-pipe transport between real processes (under Wine on the build
// machine): order, hostile senders, name ownership and refusals.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PipeTestSupport.h"

#include <sddl.h>
#include "TestMessage.h"
#include "divize32/divize32.h"

namespace pipe_test {
namespace {

// Opens a node's pipe directly, as a sender that is not the library would.
HANDLE OpenRaw(const std::string& pipe) {
    return CreateFileA(pipe.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool WriteAll(HANDLE pipe, const std::vector<std::uint8_t>& bytes) {
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// True once the node has dropped the connection (within kPatience).
bool DroppedByNode(HANDLE pipe) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
        Sleep(20);  // polling a bounded wait for the other side's decision
    }
    return false;
}

std::vector<std::uint8_t> Prefix(std::uint32_t length) {
    std::vector<std::uint8_t> bytes(4);
    wire::PutU32(bytes.data(), 0, length);
    return bytes;
}

// A framed request as the library sends it.
std::vector<std::uint8_t> Frame(const std::string& source, const std::string& target, std::uint32_t sequence) {
    divize_test::MessageSpec spec;
    spec.source = source;
    spec.target = target;
    spec.sequence = sequence;
    std::uint8_t* message = divize_test::BuildMessage(spec);
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    std::vector<std::uint8_t> bytes = Prefix(total);
    bytes.insert(bytes.end(), message, message + total);
    QueueMessageFree(message);
    return bytes;
}

TEST_F(PipeTest, ExchangesRequestsAndRepliesInOrderWithAnotherProcess) {
    Peer echo("echo", "Echo");
    ASSERT_TRUE(echo.Started());
    ASSERT_EQ(echo.ReadLine(), "ready");
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("Client", &recorder, Recorder::Callback), 0u);

    constexpr std::uint32_t kCount = 300;
    for (std::uint32_t sequence = 1; sequence <= kCount; ++sequence) ASSERT_TRUE(Send("Client", "Echo", sequence));
    ASSERT_TRUE(recorder.WaitForMessages(kCount));
    const std::vector<Received> replies = recorder.Messages();
    ASSERT_EQ(replies.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(replies[i].sequence, i + 1);
        EXPECT_EQ(replies[i].kind, wire::kKindReply);
        EXPECT_EQ(replies[i].source, "Echo");
    }
    EXPECT_TRUE(recorder.WaitForTicks(3));
    EXPECT_EQ(echo.Finish(), 0);
    // The peer deleted its node on the way out: its name is free.
    EXPECT_NE(CreateSvcNode("Echo", &NewRecorder(), Recorder::Callback), 0u);
}

TEST_F(PipeTest, ANodeSharedWithAGroupServesItsOwner) {
    // The group's entry comes beside the owner's in the pipe's access list.
    Peer echo("echo", "Shared", "DIVIZE_GROUP=Users");
    ASSERT_TRUE(echo.Started());
    ASSERT_EQ(echo.ReadLine(), "ready");
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("Owner", &recorder, Recorder::Callback), 0u);
    ASSERT_TRUE(Send("Owner", "Shared", 7));
    ASSERT_TRUE(recorder.WaitForMessages(1));
    EXPECT_EQ(recorder.Messages()[0].sequence, 7u);
    EXPECT_EQ(echo.Finish(), 0);
}

TEST_F(PipeTest, NodeKeepsServingAfterHostileSenders) {
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("victim", &recorder, Recorder::Callback), 0u);
    std::vector<std::uint8_t> malformed = Frame("x", "victim", 1);
    wire::PutU16(malformed.data() + 4, wire::kSourceLength, 4000);  // name field beyond the message
    std::vector<std::uint8_t> mismatched = Frame("x", "victim", 1);
    wire::PutU32(mismatched.data(), 0, wire::GetU32(mismatched.data(), 0) + 1);  // announces more than totalLength
    mismatched.push_back(0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> garbage = {
        {"length below the header", Prefix(5)},
        {"length beyond the frame cap", Prefix(0xFFFFFFF0u)},
        {"message not well formed", malformed},
        {"length disagreeing with totalLength", mismatched},
    };
    std::uint32_t sequence = 0;
    for (const Case& c : garbage) {
        SCOPED_TRACE(c.what);
        HANDLE raw = OpenRaw(PipeOf("victim"));
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        WriteAll(raw, c.bytes);  // may fail once the node has seen enough
        EXPECT_TRUE(DroppedByNode(raw));
        CloseHandle(raw);
        ASSERT_TRUE(Send("sender", "victim", ++sequence));
        ASSERT_TRUE(recorder.WaitForMessages(sequence));
    }
    {
        SCOPED_TRACE("half a frame, then gone");
        HANDLE raw = OpenRaw(PipeOf("victim"));
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        std::vector<std::uint8_t> frame = Frame("x", "victim", 99);
        frame.resize(frame.size() / 2);
        ASSERT_TRUE(WriteAll(raw, frame));
        CloseHandle(raw);
        ASSERT_TRUE(Send("sender", "victim", ++sequence));
        ASSERT_TRUE(recorder.WaitForMessages(sequence));
    }
    {
        SCOPED_TRACE("half a frame, then silence");
        HANDLE raw = OpenRaw(PipeOf("victim"));
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        std::vector<std::uint8_t> frame = Frame("x", "victim", 99);
        frame.resize(frame.size() / 2);
        ASSERT_TRUE(WriteAll(raw, frame));
        EXPECT_TRUE(DroppedByNode(raw));  // the frame timeout
        CloseHandle(raw);
    }
    {
        SCOPED_TRACE("a sound frame in pieces, then a second one");
        HANDLE raw = OpenRaw(PipeOf("victim"));
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        const std::vector<std::uint8_t> frame = Frame("raw", "victim", ++sequence);
        for (std::size_t at = 0; at < frame.size(); at += 3) {
            const std::size_t end = std::min(frame.size(), at + 3);
            ASSERT_TRUE(WriteAll(raw, std::vector<std::uint8_t>(frame.begin() + at, frame.begin() + end)));
        }
        ASSERT_TRUE(WriteAll(raw, Frame("raw", "victim", ++sequence)));
        ASSERT_TRUE(recorder.WaitForMessages(sequence));
        CloseHandle(raw);
    }
    const std::vector<Received> got = recorder.Messages();
    ASSERT_EQ(got.size(), sequence);
    for (std::uint32_t i = 0; i < sequence; ++i) EXPECT_EQ(got[i].sequence, i + 1);
}

TEST_F(PipeTest, ACrowdOfIdleSendersDoesNotLockOutARealOne) {
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("crowded", &recorder, Recorder::Callback), 0u);
    // More idle connections than a node keeps: the oldest make room.
    std::vector<HANDLE> crowd;
    for (int i = 0; i < 160; ++i) {
        HANDLE raw = OpenRaw(PipeOf("crowded"));
        if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
            WaitNamedPipeA(PipeOf("crowded").c_str(), static_cast<DWORD>(kPatience.count()))) {
            raw = OpenRaw(PipeOf("crowded"));
        }
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "connection " << i << ", error " << GetLastError();
        crowd.push_back(raw);
    }
    ASSERT_TRUE(Send("sender", "crowded", 1));
    ASSERT_TRUE(recorder.WaitForMessages(1));
    EXPECT_TRUE(DroppedByNode(crowd.front()));
    for (HANDLE raw : crowd) CloseHandle(raw);
}

TEST_F(PipeTest, SendersThatWentQuietAfterAFrameMakeRoomForANewOne) {
    // Every connection a node keeps has sent a frame and then nothing: a
    // newcomer (which has sent nothing yet) still gets in, and the quiet
    // connection that waited longest makes room for it.
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("quiet", &recorder, Recorder::Callback), 0u);
    std::vector<HANDLE> quiet;
    std::uint32_t sequence = 0;
    for (int i = 0; i < 130; ++i) {
        HANDLE raw = OpenRaw(PipeOf("quiet"));
        if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
            WaitNamedPipeA(PipeOf("quiet").c_str(), static_cast<DWORD>(kPatience.count()))) {
            raw = OpenRaw(PipeOf("quiet"));
        }
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "connection " << i << ", error " << GetLastError();
        quiet.push_back(raw);
        ASSERT_TRUE(WriteAll(raw, Frame("raw", "quiet", ++sequence)));
        ASSERT_TRUE(recorder.WaitForMessages(sequence)) << "connection " << i;
    }
    EXPECT_TRUE(DroppedByNode(quiet.front()));
    ASSERT_TRUE(Send("sender", "quiet", ++sequence));
    EXPECT_TRUE(recorder.WaitForMessages(sequence));
    for (HANDLE raw : quiet) CloseHandle(raw);
}

// A callback that holds the delivery thread until it is released.
struct Blocker {
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static std::int32_t Callback(void* context, void* message, std::uint32_t /*value*/) {
        if (message == nullptr) return 0;
        QueueMessageFree(message);
        auto* self = static_cast<Blocker*>(context);
        SetEvent(self->entered);
        WaitForSingleObject(self->release, static_cast<DWORD>(kPatience.count()));
        return 0;
    }
};

TEST_F(PipeTest, NewSendersAreTakenWhileACallbackRuns) {
    // Outlives the library's threads whatever happens below.
    static Blocker* const blocker = new Blocker;
    ResetEvent(blocker->entered);
    ResetEvent(blocker->release);
    ASSERT_NE(CreateSvcNode("busy", blocker, Blocker::Callback), 0u);
    ASSERT_TRUE(Send("sender", "busy", 1));
    ASSERT_EQ(WaitForSingleObject(blocker->entered, static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0);
    // The delivery thread is in the callback; senders arriving meanwhile
    // still find the node, as a listening socket's backlog would take them.
    std::vector<HANDLE> newcomers;
    for (int i = 0; i < 4; ++i) {
        HANDLE raw = OpenRaw(PipeOf("busy"));
        EXPECT_NE(raw, INVALID_HANDLE_VALUE) << "sender " << i << ", error " << GetLastError();
        if (raw != INVALID_HANDLE_VALUE) newcomers.push_back(raw);
    }
    SetEvent(blocker->release);
    for (HANDLE raw : newcomers) CloseHandle(raw);
}

TEST_F(PipeTest, AReceiverThatDoesNotReadIsCutOff) {
    // A process that holds a node's pipe but never reads it.
    HANDLE deaf = CreateNamedPipeA(PipeOf("deaf").c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(deaf, INVALID_HANDLE_VALUE);
    OVERLAPPED connect{};
    ConnectNamedPipe(deaf, &connect);
    divize_test::MessageSpec spec;
    spec.source = "sender";
    spec.target = "deaf";
    spec.items = {std::string(1u << 20, 'x')};
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
        std::uint8_t* message = divize_test::BuildMessage(spec);
        if (EnqueueMessage(message) != 0) {
            ++accepted;
        } else {
            QueueMessageFree(message);
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << accepted << " MiB accepted for a receiver that reads nothing";
    EXPECT_LE(accepted, 8);
    CancelIoEx(deaf, &connect);
    CloseHandle(deaf);
}

TEST_F(PipeTest, APipeOfAnotherAccountReceivesNothing) {
    // Anyone may create a pipe under any name: one that another account
    // made first in this namespace (here: owned by the Users group, open to
    // all) must not receive what is meant for this account's node.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE squatter = CreateNamedPipeA(PipeOf("squatted").c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, &attributes);
    LocalFree(descriptor);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    OVERLAPPED connect{};
    ConnectNamedPipe(squatter, &connect);
    EXPECT_FALSE(Send("sender", "squatted", 1));
    CancelIoEx(squatter, &connect);
    CloseHandle(squatter);
}

TEST_F(PipeTest, LiveHolderKeepsItsNameAndAKilledHoldersNameIsTakenOver) {
    Peer holder("hold", "Held");
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(), "ready");
    Recorder& recorder = NewRecorder();
    EXPECT_EQ(CreateSvcNode("Held", &recorder, Recorder::Callback), 0u);
    // This process now holds a connection to the holder's pipe, as any
    // sender would when the holder dies.
    ASSERT_TRUE(Send("Someone", "Held", 1));

    ASSERT_TRUE(holder.Kill());
    std::uint32_t handle = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (handle == 0 && std::chrono::steady_clock::now() < deadline) {
        handle = CreateSvcNode("Held", &recorder, Recorder::Callback);
        if (handle == 0) Sleep(50);  // polling a bounded wait for the system to free the name
    }
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(Send("Someone", "Held", 2));
    ASSERT_TRUE(recorder.WaitForMessages(1));
    EXPECT_EQ(recorder.Messages()[0].sequence, 2u);
}

TEST_F(PipeTest, RefusesWhatCannotArrive) {
    Recorder& recorder = NewRecorder();
    ASSERT_NE(CreateSvcNode("Present", &recorder, Recorder::Callback), 0u);
    EXPECT_FALSE(Send("Present", "Absent", 1));
    EXPECT_FALSE(Send("Present", "Present::another-system", 2));
    EXPECT_EQ(CreateSvcNode(std::string(300, 'n').c_str(), &recorder, Recorder::Callback), 0u);
    EXPECT_FALSE(Send("Present", std::string(300, 'n'), 3));
    EXPECT_EQ(CreateSvcNode("Present", &recorder, Recorder::Callback), 0u);  // taken in this process

    // Deleting frees the name at once, even with this process connected to it.
    ASSERT_TRUE(Send("Present", "Present", 4));
    ASSERT_TRUE(recorder.WaitForMessages(1));
    ASSERT_EQ(DeleteSvcNode("Present"), 1);
    EXPECT_FALSE(Send("Present", "Present", 5));
    EXPECT_NE(CreateSvcNode("Present", &recorder, Recorder::Callback), 0u);
}

TEST_F(PipeTest, NamesAreKeptApartByCaseAndEscaping) {
    const std::vector<std::string> names = {"Case", "case", "CASE", "a\\b", "a%5Cb", "..", "x::y"};
    std::vector<Recorder*> recorders;
    for (const std::string& name : names) {
        recorders.push_back(&NewRecorder());
        ASSERT_NE(CreateSvcNode(name.c_str(), recorders.back(), Recorder::Callback), 0u) << name;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(Send("sender", names[i], static_cast<std::uint32_t>(i + 1))) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(recorders[i]->WaitForMessages(1)) << names[i];
        const std::vector<Received> got = recorders[i]->Messages();
        ASSERT_EQ(got.size(), 1u) << names[i];
        EXPECT_EQ(got[0].sequence, i + 1) << names[i];
    }
}

TEST_F(PipeTest, ListsTheLiveNodesOfABaseName) {
    Recorder& recorder = NewRecorder();
    Peer other("hold", "Listed::elsewhere");
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(other.ReadLine(), "ready");
    ASSERT_NE(CreateSvcNode("Listed", &recorder, Recorder::Callback), 0u);
    ASSERT_NE(CreateSvcNode("Listedx", &recorder, Recorder::Callback), 0u);
    const std::string here = SysNameText(LocalSysName());
    std::vector<char> buffer(256);
    const std::int32_t size = ListSvcNodes("Listed", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
    const std::string expected = std::string("Listed::") + here + '\0' + "Listed::elsewhere" + '\0' + '\0';
    std::string expectedSorted = expected;
    if (std::string("Listed::") + here > "Listed::elsewhere") {
        expectedSorted = std::string("Listed::elsewhere") + '\0' + "Listed::" + here + '\0' + '\0';
    }
    ASSERT_EQ(size, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(std::string(buffer.data(), expected.size()), expectedSorted);
    // A node that ends leaves the list.
    ASSERT_EQ(other.Finish(), 0);
    const std::string alone = std::string("Listed::") + here + '\0' + '\0';
    ASSERT_EQ(ListSvcNodes("Listed", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0),
              static_cast<std::int32_t>(alone.size()));
    EXPECT_EQ(std::string(buffer.data(), alone.size()), alone);
}

TEST_F(PipeTest, AProcessEndsCleanlyWithoutTermApplication) {
    Peer leaver("leave", "Leaver");
    ASSERT_TRUE(leaver.Started());
    ASSERT_EQ(leaver.ReadLine(), "ready");
    ASSERT_TRUE(Send("sender", "Leaver", 1));
    EXPECT_EQ(leaver.Finish(), 0);
    EXPECT_NE(CreateSvcNode("Leaver", &NewRecorder(), Recorder::Callback), 0u);
}

TEST_F(PipeTest, UnloadingWithoutTermApplicationDoesNotHang) {
    // FreeLibrary runs the library's teardown under the loader lock, which
    // an ending thread needs too: the library must not wait for its threads
    // there.
    const std::string stem = "divize32-unload-" + std::to_string(GetCurrentProcessId());
    Peer unloader("unload", stem);
    ASSERT_TRUE(unloader.Started());
    EXPECT_EQ(unloader.ReadLine(), "unloaded");
    // After TermApplication nothing holds the library: it really goes.
    EXPECT_EQ(unloader.ReadLine(), "released");
    EXPECT_EQ(unloader.Finish(), 0);
    char directory[MAX_PATH] = {};
    const std::string temp(directory, GetTempPathA(MAX_PATH, directory));
    DeleteFileA((temp + stem + "-a.dll").c_str());
    DeleteFileA((temp + stem + "-b.dll").c_str());
}

// What the binding and the loader look up: every entry by name, and the
// two linked ones at ordinals 5 and 6 as well.
TEST(PipeExports, EntriesByNameAndTheLinkedOnesByOrdinal) {
    HMODULE library = GetModuleHandleA("DIVIZE32.DLL");
    ASSERT_NE(library, nullptr);
#define EXPECT_EXPORTED(entry, member) EXPECT_NE(GetProcAddress(library, #entry), nullptr) << #entry;
    DIVIZE32_REQUIRED_ENTRIES(EXPECT_EXPORTED)
    DIVIZE32_OPTIONAL_ENTRIES(EXPECT_EXPORTED)
    EXPECT_EXPORTED(ListSvcNodes, _) EXPECT_EXPORTED(SysNameText, _) EXPECT_EXPORTED(SetLocalSysNameText, _)
#undef EXPECT_EXPORTED
    const FARPROC alloc = GetProcAddress(library, "QueueMessageAlloc");
    const FARPROC release = GetProcAddress(library, "QueueMessageFree");
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(5)), alloc);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(6)), release);
}

// Settings a process cannot work with: its nodes are refused (the reason
// goes to standard error).
TEST(PipeSettings, UnusableSettingsRefuseNodes) {
    char user[257] = {};
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    // A user account is no group: sharing with it would admit that one
    // account, not the group the administrator meant.
    const std::string userAsGroup = std::string("DIVIZE_GROUP=") + user;
    for (const std::string& setting :
         {std::string("DIVIZE_URL=nats://127.0.0.1:4222"), std::string("DIVIZE_GROUP=no-such-group-here"), userAsGroup}) {
        SCOPED_TRACE(setting);
        Peer peer("hold", "Refused", setting);
        ASSERT_TRUE(peer.Started());
        EXPECT_EQ(peer.ReadLine(), "refused");
    }
}

}  // namespace
}  // namespace pipe_test
