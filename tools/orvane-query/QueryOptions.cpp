/*
 * Defines orvane-query's command line with CLI11. MakeCommandLine builds a fresh App bound by
 * reference to a QueryOptions, both for parsing and for the help text, so the two always share the
 * same option definitions. Custom validators normalise decimal numbers and check node names. A
 * formatter puts the usage lines before the description. ParseQueryOptions runs the parse, turns a
 * help request into a flag and any other parse error into a message, and then enforces the one
 * rule CLI11 does not: --summary and --fleet need code 13.
 */
#include "QueryOptions.h"

#include <CLI/CLI.hpp>

#ifndef ORVANE_QUERY_VERSION
// Used when the build defines no version, so --version still prints a line.
#define ORVANE_QUERY_VERSION "unknown"
#endif

namespace {

// Names, length table and header of a request must fit 65535 bytes.
constexpr std::size_t kMaxTargetLength = 60000;

// Shown first in the help text by QueryFormatter::make_usage, ahead of the description.
constexpr const char* kUsage =
    "Usage: orvane-query [--target NAME] [--code N] [--timeout MS] [--json | --raw]\n"
    "                    [--summary]\n"
    "       orvane-query --fleet [--target BASE] [--timeout MS] [--json]\n"
    "       orvane-query --help | --version\n";

constexpr const char* kDescription =
    "Sends one request to a node of the message-queue service and prints the reply.\n"
    "The request is sent from a node of its own, \"orvane-query.<pid>\".";

constexpr const char* kFooter =
    "Options take their value as the next argument or after '=' (--code=7).\n"
    "\n"
    "Output:\n"
    "  Without --json or --raw the outcome is printed as text: the result code and\n"
    "  the number and sizes of the reply items. A code-13 reply with result 0 is\n"
    "  decoded as an availability report: a table of its entries (event code,\n"
    "  meaning, computer, time text) and the agent's current time; --json gives\n"
    "  the same as a \"report\" member. A report that does not parse is shown as\n"
    "  an error (\"malformed report: ...\"), never trusted. Failures are reported\n"
    "  on standard error (and, with --json, as an object with an \"error\" member).\n"
    "\n"
    "  --summary prints instead how available the machine was: boots (6005),\n"
    "  clean shutdowns (6006), unexpected shutdowns (6008) with each one's\n"
    "  last-alive time, the window from the first boot to the agent's time,\n"
    "  uptime in percent of it, the mean time between unexpected shutdowns and\n"
    "  the longest uptime; --json adds them as a \"summary\" member (boots,\n"
    "  cleanShutdowns, unexpectedShutdowns, uptimePercent, ...). Counts cover\n"
    "  every entry; a time text that does not parse is listed as such and left\n"
    "  out of the time figures.\n"
    "\n"
    "  --fleet lists every system that holds a node named BASE (default\n"
    "  OrvaneAgent; systems that answer the listing within 1.5 s), asks each as\n"
    "  BASE::<system> for its report, 64 at a time, each with the timeout, and\n"
    "  prints one row per system: boots, clean and unexpected shutdowns, uptime\n"
    "  %, the last unexpected shutdown and a status (ok, timeout, unreachable, no\n"
    "  report, malformed report); a system that fails is a row. While it runs\n"
    "  longer than a second and standard error is a terminal, a progress line\n"
    "  is shown there. --json prints {\"systems\": [...]}, one object per system\n"
    "  with system, target, status, boots, cleanShutdowns, unexpectedShutdowns,\n"
    "  uptimePercent (null where unknown). On the local transport the fleet is\n"
    "  this system (named by DIVIZE_SYSTEM, else the host name).\n"
    "\n"
    "Times:\n"
    "  Every time in a report, the agent's time included, is UTC, one hour\n"
    "  earlier when daylight saving applied (the report does not say which zone\n"
    "  or season); orvane-query shows them so and computes with them as they\n"
    "  stand, so a duration across a daylight-saving change may be off by an hour.\n"
    "\n"
    "Environment:\n"
    "  DIVIZE_DIR           directory of the message queue's endpoints; the agent\n"
    "                       and its clients must agree on it. When unset and the\n"
    "                       installed service's directory /run/orvane exists, that\n"
    "                       one is used (with DIVIZE_GROUP set to its group);\n"
    "                       otherwise $XDG_RUNTIME_DIR/divize, else\n"
    "                       /tmp/divize-<uid>\n"
    "  XDG_RUNTIME_DIR      see DIVIZE_DIR\n"
    "  DIVIZE_URL           NATS server URLs (comma-separated nats:// or tls://,\n"
    "                       a user and password may stand in a URL) of the fleet\n"
    "                       transport; unset: the local transport\n"
    "  DIVIZE_NATS_CREDS    a NATS credentials file\n"
    "  DIVIZE_NATS_NKEY, DIVIZE_NATS_NKEY_SEED\n"
    "                       a NATS NKey and the file of its seed\n"
    "  DIVIZE_NATS_CA       CA certificates that verify the NATS servers (TLS)\n"
    "  DIVIZE_NATS_CERT, DIVIZE_NATS_KEY\n"
    "                       a client certificate and its key (TLS)\n"
    "  DIVIZE_SYSTEM        this system's name on the fleet transport (default:\n"
    "                       the host name)\n"
    "  DIVIZE_GROUP         the group that shares the endpoint directory (mode\n"
    "                       0770 or 2770 with that group; sockets 0660); unset:\n"
    "                       the directory must be private to you (mode 0700)\n"
    "  ORVANE_LIBRARY_PATH  further directories (colon-separated) searched for\n"
    "                       libdivize32.so and libdozivo32.so\n"
    "\n"
    "Exit status:\n"
    "  0  a reply with result 0\n"
    "  1  a reply with another result (printed), or the request could not be built\n"
    "  2  usage error\n"
    "  3  no reply in time\n"
    "  4  target not reachable (no such node, the request was refused, or this\n"
    "     program could not register its own node)\n"
    "  5  standard output could not be written (a full disk, /dev/full)\n"
    "  With --fleet: 0 every system answered with a report, 1 some did not,\n"
    "  4 no system holds the node, 2 and 5 as above.\n";

// A decimal number as the option's text: leading zeros are dropped so
// that "010" stays ten (the converter would read it as octal), and hex or
// other bases are refused.
CLI::Validator Decimal() {
    // The lambda takes the text by non-const reference, so as a transform it rewrites the value
    // before CLI11 converts it.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // `digits` is the index of the first digit: 1 after a sign, else 0. An empty text, a
            // lone sign or any non-digit after that is refused.
            const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
            if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
                return "not a decimal number: " + text;
            }
            // The std::min keeps at least one digit. "-007": the first non-zero is at 3, so
            // erase(1, 2) gives "-7". "000": there is no non-zero, the index is capped at 2, and
            // erase(0, 2) gives "0".
            const std::size_t firstSignificant = std::min(text.find_first_not_of('0', digits), text.size() - 1);
            text.erase(digits, firstSignificant - digits);
            return {};
        },
        "", "decimal");
}

CLI::Validator NodeName() {
    // Only emptiness and length are checked; any characters are accepted in a node name.
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            if (text.empty()) return "needs a node name";
            if (text.size() > kMaxTargetLength) return "name too long";
            return {};
        },
        "", "node name");
}

// The usage line first, then what the program does; an option's value
// name without CLI11's notes on exclusions (the usage line shows them).
class QueryFormatter : public CLI::Formatter {
public:
    // The description is emptied here because make_usage already prints it after the usage lines;
    // otherwise it would appear twice.
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return std::string(kUsage) + "\n" + app->get_description() + "\n";
    }
    std::string make_option_opts(const CLI::Option* option) const override {
        // Flags take no value (type size 0) and so show nothing; options show their value name,
        // such as " NAME".
        return option->get_type_size() == 0 ? std::string() : " " + option->get_type_name();
    }
};

// The option callbacks and bindings refer to `options`, so it must outlive the returned App.
std::unique_ptr<CLI::App> MakeCommandLine(QueryOptions& options) {
    auto app = std::make_unique<CLI::App>(kDescription, "orvane-query");
    app->footer(kFooter);
    app->set_help_flag("-h,--help", "print this text");
    auto formatter = std::make_shared<QueryFormatter>();
    formatter->column_width(18);
    app->formatter(formatter);
    auto* target = app->add_option("--target", options.target,
                                   "node to ask (default: OrvaneAgent)")
                       ->type_name("NAME")
                       ->check(NodeName());
    auto* code = app->add_option("--code", options.code, "command code, a signed 32-bit number (default: 13)")
                     ->type_name("N")
                     ->transform(Decimal());
    app->add_option("--timeout", options.timeoutMs,
                    "milliseconds to wait for the reply (default: 60000, enough for a scan of a\n"
                    "100,000-record log; raise it for bigger logs)")
        ->type_name("MS")
        ->transform(Decimal());
    // --json and --raw both write `format` through callbacks; the exclusions below ensure that at
    // most one of them is given.
    auto* json = app->add_flag_function(
        "--json", [&options](std::int64_t) { options.format = OutputFormat::kJson; },
        "print the outcome as one JSON object");
    auto* raw = app->add_flag_function(
        "--raw", [&options](std::int64_t) { options.format = OutputFormat::kRaw; },
        "write the first reply item's bytes, exactly and nothing else");
    auto* summary = app->add_flag("--summary", options.summary,
                                  "print the availability summary of the report");
    auto* fleet = app->add_flag("--fleet", options.fleet, "one row per system holding the node (see below)");
    // These make raw with json, summary or fleet, and summary with fleet, parse errors; json with
    // fleet stays allowed.
    raw->excludes(json)->excludes(summary)->excludes(fleet);
    summary->excludes(fleet);
    // The last of repeated options wins, as with most GNU programs.
    for (CLI::Option* option : app->get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    (void)target;
    (void)code;
    // Added after the TakeLast loop, so --version keeps CLI11's default multi-option policy.
    app->add_flag("--version", options.version, "print the program's version");
    return app;
}

}  // namespace

std::string QueryUsage() {
    QueryOptions options;
    // A throwaway QueryOptions gives the bindings something to point at; only the generated text
    // is kept.
    return MakeCommandLine(options)->help();
}

std::string QueryVersion() { return std::string("orvane-query ") + ORVANE_QUERY_VERSION + "\n"; }

bool ParseQueryOptions(int argc, const char* const* argv, QueryOptions& options, std::string& error) {
    auto app = MakeCommandLine(options);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        options.help = true;
        return true;
    } catch (const CLI::ParseError& failure) {
        error = failure.what();
        return false;
    }
    // Runs only after a complete parse. For example, "--summary --code 7" fails with "--summary
    // needs the availability report, code 13 (not 7)". The two flags exclude each other, so only
    // one of them can be named.
    if ((options.summary || options.fleet) && options.code != 13) {
        error = std::string(options.fleet ? "--fleet" : "--summary") +
                " needs the availability report, code 13 (not " + std::to_string(options.code) + ")";
        return false;
    }
    return true;
}
