/*
 * Tests the query tool's command-line parser through Parse, which prepends a program name and
 * collects the success flag, the filled options and the error text. One test checks the defaults,
 * the joined "--name=value" and split "--name value" forms, their limits and the switches. One
 * checks that each bad command line is refused with a non-empty error. One checks that the usage
 * text names every variable, option and exit status.
 */
#include "QueryOptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Parsed {
    bool ok;
    QueryOptions options;
    std::string error;
};

// The vector is taken by value, so the program name can be inserted at the front as argv[0]
// without touching the caller's list; the parser then sees the real arguments from index 1.
Parsed Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "orvane-query");
    // Value-initialised, so options start at their defaults before the parser fills them in.
    Parsed parsed{};
    parsed.ok = ParseQueryOptions(static_cast<int>(arguments.size()), arguments.data(), parsed.options, parsed.error);
    return parsed;
}

TEST(QueryOptionsTest, AcceptsBothGnuFormsAndKeepsTheDefaults) {
    const Parsed defaults = Parse({});
    ASSERT_TRUE(defaults.ok) << defaults.error;
    EXPECT_EQ(defaults.options.target, "OrvaneAgent");
    EXPECT_EQ(defaults.options.code, 13);
    EXPECT_EQ(defaults.options.timeoutMs, 60000u);
    EXPECT_EQ(defaults.options.format, OutputFormat::kText);

    const Parsed joined = Parse({"--code=7", "--target=Other", "--timeout=0", "--json"});
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.options.code, 7);
    EXPECT_EQ(joined.options.target, "Other");
    EXPECT_EQ(joined.options.timeoutMs, 0u);
    EXPECT_EQ(joined.options.format, OutputFormat::kJson);

    // These are the smallest 32-bit signed code and the largest 32-bit unsigned timeout; the
    // refusal cases check the value one past each.
    const Parsed split = Parse({"--code", "-2147483648", "--timeout", "4294967295", "--raw"});
    ASSERT_TRUE(split.ok) << split.error;
    EXPECT_EQ(split.options.code, -2147483648);
    EXPECT_EQ(split.options.timeoutMs, 4294967295u);
    EXPECT_EQ(split.options.format, OutputFormat::kRaw);

    // Decimal as before: a leading zero is not octal; the last repeat wins.
    const Parsed decimal = Parse({"--code", "010", "--code", "0012"});
    ASSERT_TRUE(decimal.ok) << decimal.error;
    EXPECT_EQ(decimal.options.code, 12);

    // Summary combines with --json, but the refusal cases reject it together with --raw or --code.
    EXPECT_TRUE(Parse({"--summary", "--json"}).options.summary);
    EXPECT_TRUE(Parse({"--help"}).options.help);
    EXPECT_TRUE(Parse({"-h"}).options.help);
    EXPECT_TRUE(Parse({"--version"}).options.version);
}

TEST(QueryOptionsTest, RefusesBadCommandLines) {
    const std::vector<std::vector<const char*>> cases = {
        {"--code"},
        {"--code", "2147483648"},
        {"--code", "0x10"},
        {"--code", "7x"},
        {"--code="},
        {"--timeout", "-1"},
        {"--timeout", "4294967296"},
        {"--timeout", "1.5"},
        {"--target", ""},
        {"--target="},
        {"--json", "--raw"},
        {"--raw", "--summary"},
        {"--summary", "--code", "7"},
        {"--bogus"},
        {"stray"},
    };
    for (const auto& arguments : cases) {
        const Parsed parsed = Parse(arguments);
        // The first argument is streamed so that a failing case can be told apart in the output.
        EXPECT_FALSE(parsed.ok) << arguments[0];
        EXPECT_FALSE(parsed.error.empty()) << arguments[0];
    }
    // 60001 bytes is refused and 60000 accepted, which pins the length limit on the target name
    // exactly.
    const std::string longName(60001, 'n');
    EXPECT_FALSE(Parse({"--target", longName.c_str()}).ok);
    EXPECT_TRUE(Parse({"--target", std::string(60000, 'n').c_str()}).ok);
}

TEST(QueryOptionsTest, HelpNamesEveryVariableAndExitStatus) {
    const std::string help = QueryUsage();
    for (const char* needle : {"DIVIZE_DIR", "DIVIZE_URL", "DIVIZE_SYSTEM", "DIVIZE_GROUP", "XDG_RUNTIME_DIR",
                               "DIVIZE_NATS_CREDS", "DIVIZE_NATS_NKEY_SEED", "DIVIZE_NATS_CA", "DIVIZE_NATS_KEY",
                               "ORVANE_LIBRARY_PATH", "--target NAME", "--code N", "--timeout MS", "--json",
                               "--raw", "--summary", "--version", "--help", "UTC, one hour", "earlier when daylight",
                               "  5  standard output could not be written"}) {
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
    }
    // Each status 0 to 5 must begin an indented line of the form "\n  N  ".
    for (int status = 0; status <= 5; ++status) {
        EXPECT_NE(help.find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    }
}

}  // namespace
