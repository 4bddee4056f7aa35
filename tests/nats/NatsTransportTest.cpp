// The fleet transport against a real nats-server on 127.0.0.1: names across
// systems, refusal of unreachable targets, replies routed back to the
// sender's system, the listing of nodes, and hostile payloads.
#include <nats/nats.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../divize32/DivizeTestSupport.h"
#include "../divize32/TestMessage.h"
#include "NatsFixture.h"
#include "divize32/divize32.h"

namespace nats_test {
namespace {

using divize_test::Recorder;

// One server for the whole program: the transport is chosen once per
// process, at the library's first use, so DIVIZE_URL is set before it.
class ServerEnvironment : public ::testing::Environment {
public:
    // Order matters here: the server must be running before its URL can be exported, and
    // InitApplication comes last so that it sees both variables. setenv's third argument of 1
    // replaces any value already in the environment.
    void SetUp() override {
        scratch_ = std::make_unique<ScratchDir>("nats-test", ScratchPlace::kMemory);
        server_ = std::make_unique<NatsServer>(scratch_->Path(), "n1");
        setenv("DIVIZE_URL", server_->Url().c_str(), 1);
        setenv("DIVIZE_SYSTEM", "local-test", 1);
        InitApplication();
    }
    // Teardown runs in reverse: the library is shut down while the server still runs, and the
    // server stops before its scratch directory is removed.
    void TearDown() override {
        TermApplication();
        server_.reset();
        scratch_.reset();
    }
    // Valid only between SetUp and TearDown; outside that window server_ is null.
    static std::string Url() { return server_->Url(); }

private:
    // Static, so that tests and Peer can reach the URL without an instance of the environment.
    static std::unique_ptr<ScratchDir> scratch_;
    static std::unique_ptr<NatsServer> server_;
};
std::unique_ptr<ScratchDir> ServerEnvironment::scratch_;
std::unique_ptr<NatsServer> ServerEnvironment::server_;

// Nodes created through the fixture are deleted before their recorders go.
class NatsTransportTest : public ::testing::Test {
protected:
    // Only names whose creation succeeded are in nodes_. The recorders are members, so they are
    // destroyed after this loop has run.
    void TearDown() override {
        for (const std::string& name : nodes_) DeleteSvcNode(name.c_str());
    }
    // The recorder is stored before CreateSvcNode is tried, and it stays even when creation
    // returns 0 (refused). A refused name is not added to nodes_, so TearDown never deletes a node
    // this test did not create.
    Recorder* Node(const std::string& name) {
        recorders_.push_back(std::make_unique<Recorder>());
        if (CreateSvcNode(name.c_str(), recorders_.back().get(), Recorder::Callback) == 0) return nullptr;
        nodes_.push_back(name);
        return recorders_.back().get();
    }
    // Returns true when EnqueueMessage accepts the message (nonzero), in which case the message is
    // not freed here. On refusal the caller still owns it and frees it. The second item is
    // sequence % 50 'x' bytes long: sequence 123 gives 23, so message sizes vary across a run.
    static bool Send(const std::string& source, const std::string& target, std::uint32_t sequence,
                     std::uint8_t kind = wire::kKindRequest) {
        divize_test::MessageSpec spec;
        spec.source = source;
        spec.target = target;
        spec.sequence = sequence;
        spec.kind = kind;
        spec.items = {"item", std::string(sequence % 50, 'x')};
        std::uint8_t* message = divize_test::BuildMessage(spec);
        if (EnqueueMessage(message) != 0) return true;
        QueueMessageFree(message);
        return false;
    }
    // Starts the divize32_peer helper against the same server under another system name. The tests
    // read one line from it ("ready" or "refused") to learn whether its node exists.
    static std::unique_ptr<ChildProcess> Peer(const std::string& system, const std::string& mode, const std::string& name) {
        return std::make_unique<ChildProcess>(Program({BinaryDirectory() + "/divize32_peer", mode, name},
                                                      {{"DIVIZE_URL", ServerEnvironment::Url()}, {"DIVIZE_SYSTEM", system}}));
    }
    // The 64 KiB buffer receives consecutive NUL-terminated names. The loop stops at the first
    // name that starts with NUL, so "A\0B\0\0" yields {"A", "B"}. A size of zero or less returns
    // an empty vector without reading the buffer.
    static std::vector<std::string> List(const std::string& base, std::uint32_t timeoutMs = 3000) {
        std::vector<char> buffer(1 << 16);
        const std::int32_t size = ListSvcNodes(base.c_str(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), timeoutMs);
        std::vector<std::string> names;
        if (size <= 0) return names;
        for (std::size_t at = 0; buffer[at] != '\0';) {
            names.emplace_back(&buffer[at]);
            at += names.back().size() + 1;
        }
        return names;
    }

private:
    std::deque<std::unique_ptr<Recorder>> recorders_;
    std::vector<std::string> nodes_;
};

// Of the five targets only the bare name and its local-system qualification are accepted: another
// system, an unknown name and an empty base with a system are all refused. The two accepted ones
// are the two messages waited for below.
TEST_F(NatsTransportTest, ANodeIsReachableByItsNameAndQualifiedName) {
    EXPECT_STREQ(SysNameText(LocalSysName()), "local-test");
    Recorder* beta = Node("beta");
    ASSERT_NE(beta, nullptr);
    struct Case {
        const char* target;
        bool accepted;
    };
    const Case cases[] = {
        {"beta", true}, {"beta::local-test", true}, {"beta::elsewhere", false}, {"nobody", false}, {"::local-test", false},
    };
    std::uint32_t sequence = 0;
    for (const Case& c : cases) EXPECT_EQ(Send("alpha", c.target, sequence++), c.accepted) << c.target;
    ASSERT_TRUE(beta->WaitForMessages(2));
    const std::vector<divize_test::Received> got = beta->Messages();
    // The sender had no node: its source leaves qualified with this system.
    EXPECT_EQ(got[0].source, "alpha::local-test");
    EXPECT_EQ(got[0].target, "beta");
    EXPECT_EQ(got[1].target, "beta::local-test");
    // The same subject under its other name is taken.
    Recorder spare;
    // The spare recorder is never registered, so it needs no deletion.
    EXPECT_EQ(CreateSvcNode("beta::local-test", &spare, Recorder::Callback), 0u);
}

TEST_F(NatsTransportTest, RepliesFindTheSenderOnItsSystemInOrder) {
    // Waiting for "ready" makes sure the echo node exists before the first send.
    const std::unique_ptr<ChildProcess> echo = Peer("remote-1", "echo", "echo-peer");
    ASSERT_EQ(NextLine(*echo), "ready");
    Recorder* client = Node("client");
    ASSERT_NE(client, nullptr);
    // A bare name is looked up only on this system, so the remote node is not found this way.
    EXPECT_FALSE(Send("client", "echo-peer", 0)) << "not on this system";
    constexpr std::uint32_t kCount = 200;
    // 200 requests of varying size. The replies must come back in the same order and be addressed
    // to the client qualified with this system.
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(Send("client", "echo-peer::remote-1", i));
    ASSERT_TRUE(client->WaitForMessages(kCount));
    const std::vector<divize_test::Received> replies = client->Messages();
    ASSERT_EQ(replies.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(replies[i].sequence, i) << "out of order";
    EXPECT_EQ(replies[0].source, "echo-peer::remote-1");
    EXPECT_EQ(replies[0].target, "client::local-test");
    EXPECT_EQ(replies[0].kind, wire::kKindReply);

    // Taken on another system: refused here, with the reason on stderr.
    Recorder spare;
    EXPECT_EQ(CreateSvcNode("echo-peer::remote-1", &spare, Recorder::Callback), 0u);
    // A second process on the same remote system asking for the same name reports "refused".
    const std::unique_ptr<ChildProcess> second = Peer("remote-1", "hold", "echo-peer");
    EXPECT_EQ(NextLine(*second), "refused");
    // Closing the echo peer's input lets it exit with status 0. The loop below then retries until
    // a send is refused or kPatience runs out, after which one more send must be refused.
    echo->CloseInput();
    EXPECT_EQ(echo->Wait(), 0);
    // Gone: refused at once, and the name is free again.
    const auto start = std::chrono::steady_clock::now();
    while (Send("client", "echo-peer::remote-1", 1000) && std::chrono::steady_clock::now() - start < kPatience) {
    }
    EXPECT_FALSE(Send("client", "echo-peer::remote-1", 1001));
}

TEST_F(NatsTransportTest, ListsTheNodesOfOneBaseAcrossProcesses) {
    // "Agents" shares a prefix with "Agent" but is a different base, so it must not appear in the
    // listing. The bare "Agent" is listed qualified as "Agent::local-test".
    ASSERT_NE(Node("Agent::sim-1"), nullptr);
    ASSERT_NE(Node("Agent::sim-2"), nullptr);
    ASSERT_NE(Node("Agent"), nullptr);
    ASSERT_NE(Node("Agents"), nullptr);
    const std::unique_ptr<ChildProcess> remote = Peer("remote-2", "hold", "Agent");
    ASSERT_EQ(NextLine(*remote), "ready");
    const std::vector<std::string> expected = {"Agent::local-test", "Agent::remote-2", "Agent::sim-1", "Agent::sim-2"};
    EXPECT_EQ(List("Agent"), expected);
    EXPECT_EQ(List("Nobody"), std::vector<std::string>{});
    // With a qualified name, a null buffer and a size of 0, the call returns 0.
    EXPECT_EQ(ListSvcNodes("Agent::sim-1", nullptr, 0, 100), 0);
    remote->CloseInput();
    EXPECT_EQ(remote->Wait(), 0);
    // Once the remote process has been waited for, its node is gone, leaving the three local ones.
    EXPECT_EQ(List("Agent").size(), 3u);
}

// Targets on another system get at least 5000 ms, and a larger request such as 60000 is kept.
// Local targets, bare or qualified with local-test, keep the requested 100.
TEST_F(NatsTransportTest, RemoteTargetsGetTheTimeoutFloor) {
    EXPECT_EQ(GetGlobalTimeout("Agent::far-away", 100), 5000u);
    EXPECT_EQ(GetGlobalTimeout("Agent::far-away", 60000), 60000u);
    EXPECT_EQ(GetGlobalTimeout("Agent", 100), 100u);
    EXPECT_EQ(GetGlobalTimeout("Agent::local-test", 100), 100u);
}

// A peer that publishes straight to a node's subject: what is not a sound
// message is dropped, and the node goes on receiving.
TEST_F(NatsTransportTest, MalformedPayloadsAreDroppedAndTheNodeServesOn) {
    Recorder* sink = Node("sink");
    ASSERT_NE(sink, nullptr);
    // A plain NATS connection, outside the library, so that raw bytes reach the node's subject
    // directly.
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, ServerEnvironment::Url().c_str()), NATS_OK);
    const std::string subject = "divize.q.local-test.sink";
    divize_test::MessageSpec spec;
    spec.source = "raw";
    spec.target = "sink";
    spec.items = {"x"};
    std::uint8_t* good = divize_test::BuildMessage(spec);
    // The good message's own header gives its length. The first two hostile payloads are cut from
    // that length: 3 bytes, and total - 1 bytes.
    const std::uint32_t total = wire::GetU32(good, wire::kTotalLength);
    std::vector<std::vector<std::uint8_t>> hostile = {
        {1, 2, 3},                                    // shorter than a header
        std::vector<std::uint8_t>(good, good + total - 1),  // totalLength beyond the payload
        std::vector<std::uint8_t>(good, good + total),      // then corrupted below
    };
    hostile[2][wire::kTargetOffset] = 0xFF;  // a name outside the message
    for (const auto& payload : hostile) {
        ASSERT_EQ(natsConnection_Publish(raw, subject.c_str(), payload.data(), static_cast<int>(payload.size())), NATS_OK);
    }
    // The good message goes last on the same connection, so the three hostile payloads reach the
    // node before it does. Seeing exactly one message afterwards shows that all three were
    // dropped.
    ASSERT_EQ(natsConnection_Publish(raw, subject.c_str(), good, static_cast<int>(total)), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
    ASSERT_TRUE(sink->WaitForMessages(1));
    EXPECT_EQ(sink->Messages().size(), 1u);
    EXPECT_EQ(sink->Messages()[0].source, "raw");
    // This message was never enqueued, so the test frees it here.
    QueueMessageFree(good);
    natsConnection_Destroy(raw);
}

// The documented subject of a name: what another NATS client (or a server
// permission) must use to reach it.
TEST_F(NatsTransportTest, NamesMapToTheDocumentedEscapedSubjects) {
    struct Case {
        std::string name;
        std::string subject;
    };
    // As the cases show, the subject puts the system before the name, uses local-test when there
    // is no "::", and writes '.', '*', '>', ' ', '%', ':' and each UTF-8 byte as %XX in upper-case
    // hex. For example, "é" becomes %C3%A9.
    const std::vector<Case> cases = {
        {"plain_Name-1", "divize.q.local-test.plain_Name-1"},
        {"dotted.name::sys.example", "divize.q.sys%2Eexample.dotted%2Ename"},
        {"wild*card>", "divize.q.local-test.wild%2Acard%3E"},
        {"space and %", "divize.q.local-test.space%20and%20%25"},
        {"caf\xC3\xA9::h\xC3\xB4te", "divize.q.h%C3%B4te.caf%C3%A9"},
        {"colon:single", "divize.q.local-test.colon%3Asingle"},
    };
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, ServerEnvironment::Url().c_str()), NATS_OK);
    for (const Case& c : cases) {
        Recorder* node = Node(c.name);
        ASSERT_NE(node, nullptr) << c.name;
        divize_test::MessageSpec spec;
        // A source on another system, so no local node is needed for the sender.
        spec.source = "raw::elsewhere";
        spec.target = c.name;
        std::uint8_t* message = divize_test::BuildMessage(spec);
        const auto total = static_cast<int>(wire::GetU32(message, wire::kTotalLength));
        ASSERT_EQ(natsConnection_Publish(raw, c.subject.c_str(), message, total), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
        QueueMessageFree(message);
        // The node receives the message only if the published subject is exactly the one its name
        // maps to.
        EXPECT_TRUE(node->WaitForMessages(1)) << c.name << " not reached at " << c.subject;
    }
    natsConnection_Destroy(raw);
}

}  // namespace
}  // namespace nats_test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new nats_test::ServerEnvironment);
    return RUN_ALL_TESTS();
}
