// The fleet transport behind an access-controlled server: the shipped
// configuration (packaging/nats/fleet-server.conf) keeps strangers out and
// consoles away from agents' names, and TLS with certificates made here.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NatsFixture.h"

namespace nats_test {
namespace {

// A library user: divize32_peer (hold or echo) with standard error on the
// same pipe as its output.
std::unique_ptr<ChildProcess> Peer(const std::string& mode, const std::string& name, const std::string& url,
                                   const std::string& system, const std::map<std::string, std::string>& more = {}) {
    // DIVIZE_URL and DIVIZE_SYSTEM are assigned after copying `more`, so `more` cannot override
    // them.
    std::map<std::string, std::string> environment = more;
    environment["DIVIZE_URL"] = url;
    environment["DIVIZE_SYSTEM"] = system;
    // The final true puts standard error on the output pipe, so Verdict sees the library's error
    // lines.
    return std::make_unique<ChildProcess>(
        Program({BinaryDirectory() + "/divize32_peer", mode, name}, std::move(environment), "", true));
}

// The first line that is not a line of standard error ("divize32: ...").
std::string Verdict(ChildProcess& peer, std::string& errors) {
    // Lines before "ready" or "refused" are appended to `errors`, which is never cleared, so one
    // string collects over several calls; "" means the output ended or no line came in time.
    for (std::string line = NextLine(peer); !line.empty(); line = NextLine(peer)) {
        if (line == "ready" || line == "refused") return line;
        errors += line + "\n";
    }
    return "";
}

// What nats_client printed ("reply 0" ...), standard error included.
std::string AskThrice(const std::string& url, const std::string& system, const std::string& target,
                      const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> environment = more;
    environment["DIVIZE_URL"] = url;
    environment["DIVIZE_SYSTEM"] = system;
    // Three requests; standard error is merged so refusal reasons appear in the returned text.
    ChildProcess client(Program({BinaryDirectory() + "/nats_client", target, "3"}, std::move(environment), "", true));
    // Reads until nats_client closes its output, so the text includes "done" when it finishes in
    // time.
    std::string output = client.ReadAll();
    client.Wait();
    return output;
}

std::string WithUser(const std::string& url, const std::string& user, const std::string& password) {
    return "nats://" + user + ":" + password + "@" + url.substr(std::string("nats://").size());
}

class NatsSecurityTest : public ::testing::Test {
protected:
    // A memory-backed scratch directory per test, removed with the fixture.
    ScratchDir scratch_{"nats-test", ScratchPlace::kMemory};
};

TEST_F(NatsSecurityTest, TheShippedConfigurationKeepsStrangersAndConsolesFromAgentsNames) {
    // Set before the server starts, since it inherits them; the URLs below use the same passwords.
    setenv("FLEET_HOST1_PASSWORD", "h1-secret", 1);
    setenv("FLEET_HOST2_PASSWORD", "h2-secret", 1);
    setenv("FLEET_CONSOLE_PASSWORD", "console-secret", 1);
    // No generated config: the shipped configuration is passed as extra arguments after the port
    // and log options.
    NatsServer server(scratch_.Path(), "secure", "", {"-c", std::string(ORVANE_SOURCE_DIR) + "/packaging/nats/fleet-server.conf"});
    ASSERT_FALSE(server.Url().empty());
    const std::string host1 = WithUser(server.Url(), "host1", "h1-secret");
    const std::string host2 = WithUser(server.Url(), "host2", "h2-secret");
    const std::string console = WithUser(server.Url(), "console", "console-secret");

    struct Refusal {
        const char* what;
        std::string url;
        std::string system;
        std::string name;
        const char* reason;  // on standard error
    };
    // Each row is a peer that must be refused and the text expected on its standard error: the
    // first two fail server authorization, the others get the library's refusal of these
    // credentials.
    const std::vector<Refusal> refusals = {
        {"no credentials", server.Url(), "host1", "OrvaneAgent", "Authorization"},
        {"a wrong password", WithUser(server.Url(), "host1", "guess"), "host1", "OrvaneAgent", "Authorization"},
        {"a console taking an agent's name", console, "console", "OrvaneAgent::host2", "refuses these credentials"},
        {"an agent taking another system's name", host2, "host2", "OrvaneAgent::host1", "refuses these credentials"},
        {"an agent posing as another system", host2, "host1", "OrvaneAgent", "refuses these credentials"},
    };
    // Each peer is destroyed at the end of its iteration, closing its input and reaping it.
    for (const Refusal& r : refusals) {
        std::unique_ptr<ChildProcess> peer = Peer("hold", r.name, r.url, r.system);
        std::string errors;
        EXPECT_EQ(Verdict(*peer, errors), "refused") << r.what;
        EXPECT_NE(errors.find(r.reason), std::string::npos) << r.what << ": " << errors;
    }

    // The agent registers its own name; a console asks it and gets answers.
    std::unique_ptr<ChildProcess> agent = Peer("echo", "OrvaneAgent", host1, "host1");
    std::string errors;
    // "ready" means the echo peer registered OrvaneAgent under system host1.
    ASSERT_EQ(Verdict(*agent, errors), "ready") << errors;
    const std::string asked = AskThrice(console, "console", "OrvaneAgent::host1");
    for (const char* line : {"reply 0\n", "reply 1\n", "reply 2\n", "done\n"}) {
        EXPECT_NE(asked.find(line), std::string::npos) << asked;
    }
    // Taken: a console cannot stand in for it either.
    std::unique_ptr<ChildProcess> thief = Peer("hold", "OrvaneAgent::host1", console, "console");
    // `errors` already holds earlier lines, so only the verdict is checked here.
    EXPECT_EQ(Verdict(*thief, errors), "refused");
    // An agent may answer but not ask another system.
    const std::string agentAsking = AskThrice(host2, "host2", "OrvaneAgent::host1");
    // With host2's credentials the first request is refused and the refusal names the subject that
    // was denied.
    EXPECT_NE(agentAsking.find("refused 0"), std::string::npos) << agentAsking;
    EXPECT_NE(agentAsking.find("refuses these credentials to send to divize.q.host1.OrvaneAgent"), std::string::npos)
        << agentAsking;
    // Closing the echo peer's input is expected to end it with status 0; `rest` is shown when it
    // does not.
    agent->CloseInput();
    const std::string rest = agent->ReadAll();
    EXPECT_EQ(agent->Wait(), 0) << rest;
}

// Makes a CA, a server certificate and a client certificate signed by it, all with unencrypted
// P-256 keys valid for two days.
TEST_F(NatsSecurityTest, TlsWithCertificatesMadeHere) {
    const std::string dir = scratch_.Path();
    // set -e stops at the first failing command, so "made" is printed only when every certificate
    // was made; openssl's standard error is discarded.
    const std::string script =
        "set -e; cd " + dir + "; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $k -keyout ca-key.pem -out ca.pem -days 2 -subj /CN=fleet-test-ca 2>/dev/null\n"
        "openssl req $k -keyout server-key.pem -out server.csr -subj /CN=127.0.0.1 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null\n"
        "openssl req $k -keyout client-key.pem -out client.csr -subj /CN=fleet-client 2>/dev/null\n"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out client.pem -days 2 2>/dev/null\n"
        "echo made\n";
    ChildProcess make(Program({"/bin/sh", "-c", script}));
    ASSERT_EQ(NextLine(make), "made") << "openssl failed";
    ASSERT_EQ(make.Wait(), 0);
    // verify: true makes the server require client certificates issued by ca.pem.
    const std::string config = "tls {\n  cert_file: \"" + dir + "/server.pem\"\n  key_file: \"" + dir +
                               "/server-key.pem\"\n  ca_file: \"" + dir + "/ca.pem\"\n  verify: true\n}\n";
    NatsServer server(scratch_.Path(), "tls", config);
    ASSERT_FALSE(server.Url().empty());
    const std::string url = "tls://127.0.0.1:" + std::to_string(server.Port());
    const std::map<std::string, std::string> certificates = {{"DIVIZE_NATS_CA", dir + "/ca.pem"},
                                                             {"DIVIZE_NATS_CERT", dir + "/client.pem"},
                                                             {"DIVIZE_NATS_KEY", dir + "/client-key.pem"}};

    std::unique_ptr<ChildProcess> agent = Peer("echo", "OrvaneAgent", url, "host1", certificates);
    std::string errors;
    ASSERT_EQ(Verdict(*agent, errors), "ready") << errors;
    const std::string asked = AskThrice(url, "console", "OrvaneAgent::host1", certificates);
    EXPECT_NE(asked.find("reply 2\n"), std::string::npos) << asked;

    // Without the CA the server is not trusted; without a certificate the
    // server does not take the client.
    std::unique_ptr<ChildProcess> untrusting = Peer("hold", "X", url, "host2", {{"DIVIZE_NATS_CERT", certificates.at("DIVIZE_NATS_CERT")},
                                                                         {"DIVIZE_NATS_KEY", certificates.at("DIVIZE_NATS_KEY")}});
    // This peer has a client certificate but no CA to check the server's.
    EXPECT_EQ(Verdict(*untrusting, errors), "refused");
    // This peer trusts the CA but presents no certificate, which verify: true rejects.
    std::unique_ptr<ChildProcess> anonymous = Peer("hold", "Y", url, "host2", {{"DIVIZE_NATS_CA", certificates.at("DIVIZE_NATS_CA")}});
    EXPECT_EQ(Verdict(*anonymous, errors), "refused");
    // `errors` has gathered both peers' lines, so this finds the connection failure from either.
    EXPECT_NE(errors.find("cannot connect to the NATS servers"), std::string::npos) << errors;
    agent->CloseInput();
    const std::string rest = agent->ReadAll();
    EXPECT_EQ(agent->Wait(), 0) << rest;
}

}  // namespace
}  // namespace nats_test
