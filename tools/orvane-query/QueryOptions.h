// QueryOptions.h - the command line of orvane-query.
#pragma once

#include <cstdint>
#include <string>

enum class OutputFormat { kText, kJson, kRaw };

struct QueryOptions {
    std::string target = "OrvaneAgent";
    std::int32_t code = 13;
    // Covers a scan of a 100,000-record log with the agent's log written.
    std::uint32_t timeoutMs = 60000;
    OutputFormat format = OutputFormat::kText;
    bool summary = false;  // --summary: the report's availability figures instead of its entries
    bool fleet = false;    // --fleet: one row per system holding a node named `target`
    bool help = false;
    bool version = false;
};

// Exit statuses of orvane-query.
inline constexpr int kExitOk = 0;            // a reply with result 0
inline constexpr int kExitResult = 1;        // a reply with another result (or no request built)
inline constexpr int kExitUsage = 2;         // bad command line
inline constexpr int kExitTimeout = 3;       // no reply in time
inline constexpr int kExitUnreachable = 4;   // target not reachable, or no node of our own
inline constexpr int kExitOutput = 5;        // standard output could not be written

// Parses argv[1..]. false with `error` set on a usage error. --help and
// --version set their flags and stop the parse.
bool ParseQueryOptions(int argc, const char* const* argv, QueryOptions& options, std::string& error);

// The --help text.
std::string QueryUsage();

// The --version text, one line.
std::string QueryVersion();
