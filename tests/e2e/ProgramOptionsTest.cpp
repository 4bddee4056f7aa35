// The programs' own options: --help and --version print and exit, anything
// else is a usage error, and none of them starts the agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcess.h"
#include "ScratchDir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Standard output alone: the options print there.
test_support::RunResult RunProgram(const std::string& program, std::vector<std::string> arguments,
                                   const std::filesystem::path& workingDirectory) {
    // The program path comes from the build's binary directory, and the case's arguments follow it
    // in argv.
    test_support::ChildOptions options;
    options.argv = {test_support::BinaryDirectory() + "/" + program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.workingDirectory = workingDirectory.string();
    return test_support::Run(std::move(options), 60s);
}

TEST(ProgramOptionsTest, HelpAndVersionPrintAndExitWithoutStartingTheAgent) {
    const test_support::ScratchDir scratch("orvane-options");
    const std::filesystem::path root = scratch.Path();
    std::filesystem::create_directory(root / "work");
    // log/ is made so that an agent that did start would leave OrvaneAgent.log there, which the
    // last check looks for.
    std::filesystem::create_directory(root / "log");

    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> said;
    };
    // Help and version exit 0; an unknown option, or both options at once, exits 2; each string in
    // said must appear in standard output.
    const Case cases[] = {
        {"OrvaneAgent", {"--help"}, 0, {"Usage: OrvaneAgent", "DIVIZE_DIR", "DIVIZE_GROUP", "EVENTLOG_DIR"}},
        {"OrvaneAgent", {"--version"}, 0, {"OrvaneAgent 1."}},
        {"OrvaneAgent", {"--verbose"}, 2, {}},
        {"OrvaneAgent", {"--help", "--version"}, 2, {}},
        {"orvane-query", {"--version"}, 0, {"orvane-query 1."}},
        // Every variable the query tool reads is named.
        {"orvane-query", {"--help"}, 0,
         {"DIVIZE_DIR", "DIVIZE_GROUP", "XDG_RUNTIME_DIR", "ORVANE_LIBRARY_PATH", "/run/orvane",
          "default: 60000"}},
    };
    for (const Case& c : cases) {
        // The trace names the program and its first argument.
        SCOPED_TRACE(std::string(c.program) + " " + (c.arguments.empty() ? "" : c.arguments[0]));
        // Each case runs in work/ with a 60-second limit.
        const test_support::RunResult run = RunProgram(c.program, c.arguments, root / "work");
        EXPECT_EQ(run.status, c.status) << run.output;
        for (const std::string& text : c.said) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    }
    // Checked once, after all cases have run: no option may have started the agent.
    EXPECT_FALSE(std::filesystem::exists(root / "log" / "OrvaneAgent.log")) << "an option started the agent";
}

}  // namespace
}  // namespace e2e
