// Names across systems on the local transport: the current system, names
// qualified with it or with another system, and the listing of live nodes.
#include <algorithm>
#include <string>
#include <vector>

#include "divize32/divize32.h"
#include "DivizeTestSupport.h"

namespace divize_test {
namespace {

using SystemNamesTest = DivizeTest;

// The text of the current local system number; tests append it to a base as "base::" +
// ThisSystem().
std::string ThisSystem() { return SysNameText(LocalSysName()); }

// The names of a ListSvcNodes buffer of `size` bytes.
std::vector<std::string> NamesIn(const std::vector<char>& buffer) {
    std::vector<std::string> names;
    // Walks NUL-terminated names and stops at an empty one or at the buffer's end. "A\0B\0\0"
    // yields "A" at 0 and "B" at 2, then stops at index 4.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        names.emplace_back(&buffer[at]);
        at += names.back().size() + 1;
    }
    return names;
}

TEST_F(SystemNamesTest, SystemNumbersMapToTheirTexts) {
    const std::uint32_t start = LocalSysName();
    ASSERT_NE(SysNameText(start), nullptr);
    EXPECT_GT(ThisSystem().size(), 0u);
    // Number 0 and a number with no text are both refused with 0, and the current system stays
    // `start`.
    EXPECT_EQ(SetLocalSysName(0), 0);
    EXPECT_EQ(SetLocalSysName(0xFFFFFFF0u), 0);
    EXPECT_EQ(SysNameText(0xFFFFFFF0u), nullptr);
    EXPECT_EQ(LocalSysName(), start);

    // Setting by text interns it and makes it current; the same text later returns the same
    // number.
    const std::uint32_t other = SetLocalSysNameText("sim-host.example");
    ASSERT_NE(other, 0u);
    EXPECT_NE(other, start);
    EXPECT_EQ(LocalSysName(), other);
    EXPECT_STREQ(SysNameText(other), "sim-host.example");
    EXPECT_EQ(SetLocalSysNameText("sim-host.example"), other);  // interned once
    // Empty text and text containing "::" are refused with 0.
    for (const char* refused : {"", "a::b", "::"}) EXPECT_EQ(SetLocalSysNameText(refused), 0u) << refused;
    // Restoring the first system returns 1, so later steps see the original name.
    EXPECT_EQ(SetLocalSysName(start), 1);
    EXPECT_EQ(LocalSysName(), start);
}

TEST_F(SystemNamesTest, QualifiedTargetsOnTheLocalTransport) {
    Recorder& beta = NewRecorder();
    ASSERT_NE(CreateSvcNode("beta", &beta, Recorder::Callback), 0u);
    const std::string sys = ThisSystem();
    // Registered qualified with this system, it is the local node of its base.
    Recorder& gamma = NewRecorder();
    // A name qualified with this system counts as its base, so plain "gamma" is then taken.
    ASSERT_NE(CreateSvcNode(("gamma::" + sys).c_str(), &gamma, Recorder::Callback), 0u);
    EXPECT_EQ(CreateSvcNode("gamma", &gamma, Recorder::Callback), 0u) << "the same node under two names";

    struct Case {
        std::string target;
        bool accepted;
    };
    // Plain and this-system names reach a node; another system, a longer system text or an empty
    // base are refused. That makes four accepted, two per recorder.
    const Case cases[] = {
        {"beta", true},
        {"beta::" + sys, true},
        {"gamma", true},
        {"gamma::" + sys, true},
        {"beta::elsewhere", false},
        {"beta::" + sys + "x", false},
        {"::" + sys, false},
    };
    std::uint32_t sequence = 0;
    for (const Case& c : cases) EXPECT_EQ(Send("alpha", c.target, sequence++), c.accepted) << c.target;
    ASSERT_TRUE(beta.WaitForMessages(2));
    ASSERT_TRUE(gamma.WaitForMessages(2));
    // Deleting by the qualified name also removes the node that plain "gamma" reached.
    EXPECT_EQ(DeleteSvcNode(("gamma::" + sys).c_str()), 1);
    EXPECT_FALSE(Send("alpha", "gamma", 99));
}

TEST_F(SystemNamesTest, ListsLiveNodesOfOneBaseQualified) {
    const std::string sys = ThisSystem();
    // "Agents" and "Other" share no base with "Agent", so they must not be listed. The plain
    // "Agent" is listed as "Agent::" + sys.
    for (const char* name : {"Agent", "Agent::sim1", "Agent::sim2", "Agents", "Other"}) {
        ASSERT_NE(CreateSvcNode(name, &NewRecorder(), Recorder::Callback), 0u) << name;
    }
    std::vector<std::string> expected = {"Agent::" + sys, "Agent::sim1", "Agent::sim2"};
    std::sort(expected.begin(), expected.end());
    // One byte per name for its NUL, plus the final NUL. With sys "h": 9 + 12 + 12 + 1 = 34.
    std::size_t whole = 1;
    for (const std::string& name : expected) whole += name.size() + 1;

    // The 'z' fill shows exactly where the call stopped writing.
    std::vector<char> buffer(4096, 'z');
    ASSERT_EQ(ListSvcNodes("Agent", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0), static_cast<std::int32_t>(whole));
    EXPECT_EQ(NamesIn(buffer), expected);
    EXPECT_EQ(buffer[whole - 1], '\0');

    // Too small: whole names only, then the final NUL.
    std::vector<char> small(expected[0].size() + 2 + 3, 'z');
    // The first name, its NUL and the final NUL fit, but the 3 spare bytes hold no next name. The
    // full size is still returned so the caller can retry.
    ASSERT_EQ(ListSvcNodes("Agent", small.data(), static_cast<std::uint32_t>(small.size()), 0), static_cast<std::int32_t>(whole));
    EXPECT_EQ(NamesIn(small), std::vector<std::string>{expected[0]});
    // A null buffer of size 0 just asks for the needed size.
    EXPECT_EQ(ListSvcNodes("Agent", nullptr, 0, 0), static_cast<std::int32_t>(whole));

    char empty[4] = {'z', 'z', 'z', 'z'};
    // With no match only the final NUL is written, giving size 1.
    EXPECT_EQ(ListSvcNodes("Nobody", empty, sizeof empty, 0), 1);
    EXPECT_EQ(empty[0], '\0');
    // An empty base or a qualified name as the base gives 0.
    EXPECT_EQ(ListSvcNodes("", empty, sizeof empty, 0), 0);
    EXPECT_EQ(ListSvcNodes("Agent::sim1", empty, sizeof empty, 0), 0);

    // A deleted node is gone from the list.
    ASSERT_EQ(DeleteSvcNode("Agent::sim1"), 1);
    // The size shrinks by exactly the deleted name and its NUL.
    ASSERT_EQ(ListSvcNodes("Agent", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0),
              static_cast<std::int32_t>(whole - std::string("Agent::sim1").size() - 1));
}

}  // namespace
}  // namespace divize_test
