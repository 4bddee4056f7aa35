// A system's row from each way its request can end.
#include "FleetView.h"

#include <gtest/gtest.h>

#include "framework/ServiceNode.h"

namespace {

using nlohmann::ordered_json;

// The packed form of ASCII text: one byte per character, the two 2-bit
// fields of the low nibble swapped; then the zero byte.
void AppendPacked(std::vector<std::uint8_t>& out, const std::string& text) {
    // The 0x70 mask drops bit 7. 'A' (0x41) becomes 0x40 | 0 | 4 = 0x44.
    for (const unsigned char c : text) {
        out.push_back(static_cast<std::uint8_t>((c & 0x70) | ((c >> 2) & 3) | ((c & 3) << 2)));
    }
    // The zero byte ends each text; the cut case below removes the last one.
    out.push_back(0);
}

std::vector<std::uint8_t> OneBootReport() {
    // The same bytes as FleetQueryTest's report: eight leading bytes, then the computer name, the
    // boot time text and the agent time, each packed.
    std::vector<std::uint8_t> report = {1, 0, 0, 0, 0x75, 0x17, 0, 0};
    AppendPacked(report, "HOST1");
    AppendPacked(report, "Friday July 01 2005 11:00:00");
    AppendPacked(report, "20050701170000");
    return report;
}

// One way a request can end. `result` is set on the Command, a reply is attached only when `items`
// is nonzero, and `status` is the expected row status name.
struct RowCase {
    const char* name;
    std::int32_t result;
    std::vector<std::uint8_t> reply;  // one item unless `items` is 0
    int items;
    const char* status;
};

TEST(FleetViewTest, EveryOutcomeIsARow) {
    std::vector<std::uint8_t> cut = OneBootReport();
    // Drops the packed "00" and the zero byte that end the agent time. The last text is then
    // unterminated, so the row must come out malformed.
    cut.resize(cut.size() - 3);
    const RowCase cases[] = {
        {"report", 0, OneBootReport(), 1, "ok"},
        {"timeout", kResultTimedOut, {}, 0, "timeout"},
        {"refused", kResultRefused, {}, 0, "unreachable"},
        {"not connected", kResultNotConnected, {}, 0, "unreachable"},
        {"empty report", 0, {}, 1, "no report"},
        {"no item", 0, {}, 0, "no report"},
        {"other result", 3, {}, 0, "no report"},
        {"cut report", 0, cut, 1, "malformed report"},
    };
    const FleetMember member{"alpha", "OrvaneAgent::alpha"};
    std::vector<SystemRow> rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command(13);
        command.SetResult(c.result);
        if (c.items != 0) {
            // A zero-length item still needs a valid pointer, so an empty reply points at a local
            // byte. This makes "empty report" an attached item of size 0, while "no item" attaches
            // nothing.
            const std::uint8_t none = 0;
            const void* bytes = c.reply.empty() ? &none : c.reply.data();
            ASSERT_EQ(command.AddReply(bytes, static_cast<std::uint32_t>(c.reply.size())), 1);
        }
        const SystemRow row = SystemRowFromReply(member, command);
        const ordered_json json = SystemRowJson(row);
        EXPECT_EQ(json.at("system"), "alpha");
        EXPECT_EQ(json.at("target"), "OrvaneAgent::alpha");
        EXPECT_EQ(json.at("status"), c.status);
        const bool ok = std::string(c.status) == "ok";
        EXPECT_EQ(row.summary.has_value(), ok);
        // These figures are null on every row that is not ok.
        for (const char* figure : {"boots", "cleanShutdowns", "unexpectedShutdowns", "uptimePercent"}) {
            EXPECT_EQ(json.at(figure).is_null(), !ok) << figure;
        }
        if (ok) {
            EXPECT_EQ(json.at("boots"), 1);
            EXPECT_EQ(json.at("uptimePercent"), 100.0);  // up from 11:00 to the agent's 17:00
        } else {
            // Every row that is not ok carries a detail.
            EXPECT_FALSE(json.at("detail").is_null());
        }
        rows.push_back(row);
    }
    // The exit status is 0 when all rows are ok, 1 once any row is not, and 4 when there are no
    // rows at all.
    EXPECT_EQ(FleetExitStatus({rows[0]}), 0);
    EXPECT_EQ(FleetExitStatus(rows), 1);
    EXPECT_EQ(FleetExitStatus({}), 4);

    std::ostringstream table;
    // In table form, the figures print as "-" on rows without a summary, and the detail follows in
    // parentheses.
    PrintFleet(table, false, {rows[0], rows[1]});
    EXPECT_NE(table.str().find("alpha   ok                   1      0           0   100.00  -\n"), std::string::npos)
        << table.str();
    EXPECT_NE(table.str().find("alpha   timeout              -      -           -        -  - (no reply in time)\n"),
              std::string::npos)
        << table.str();
    std::ostringstream json;
    PrintFleet(json, true, rows);
    // JSON form lists every row under "systems", failed ones included.
    EXPECT_EQ(ordered_json::parse(json.str()).at("systems").size(), rows.size());
}

}  // namespace

namespace {

// Listings as the library writes them: names each with its NUL, an empty
// name at the end; a listing cut short keeps only whole names.
TEST(FleetViewTest, NodeListingsBecomeSortedMembers) {
    struct ListingCase {
        const char* name;
        std::string listing;
        std::vector<std::string> systems;
    };
    using namespace std::string_literals;
    const ListingCase cases[] = {
        {"empty", "\0"s, {}},
        {"sorted by system", "OrvaneAgent::b\0OrvaneAgent::a\0\0"s, {"a", "b"}},
        {"other bases and bare names ignored", "Other::a\0OrvaneAgent\0OrvaneAgentX::c\0OrvaneAgent::\0\0"s, {}},
        {"each system once", "OrvaneAgent::a\0OrvaneAgent::a\0\0"s, {"a"}},
        {"a name without its NUL is not whole", "OrvaneAgent::a\0OrvaneAgent::b"s, {"a"}},
        {"qualified system names kept whole", "OrvaneAgent::rack1::h7\0\0"s, {"rack1::h7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed explicitly because the listing holds NULs. Names outside
        // "OrvaneAgent::", with an empty system part, repeated or unterminated are dropped, and
        // the rest are sorted.
        const std::vector<FleetMember> members = ParseNodeListing(c.listing.data(), c.listing.size(), "OrvaneAgent");
        std::vector<std::string> systems;
        for (const auto& member : members) {
            systems.push_back(member.system);
            // The target is rebuilt as the base, "::" and the system, so a qualified system keeps
            // its inner "::".
            EXPECT_EQ(member.target, "OrvaneAgent::" + member.system);
        }
        EXPECT_EQ(systems, c.systems);
    }
}

}  // namespace
