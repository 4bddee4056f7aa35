// NatsFixture.h - what the fleet transport's tests share: the support
// library's nats-server, scratch directories and child processes, and the
// way these tests start a program (input and output on pipes).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NatsServer.h"
#include "RawSocket.h"
#include "ScratchDir.h"

namespace nats_test {

using test_support::BinaryDirectory;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::FreePort;
using test_support::kPatience;
using test_support::NatsServer;
using test_support::ScratchDir;
using test_support::ScratchPlace;
using namespace std::chrono_literals;

// argv[0] (a path) with `environment` set over ours, standard input and
// output on pipes, started in `directory` when not empty; with `withErrors`
// standard error joins the output.
inline ChildOptions Program(std::vector<std::string> argv, std::map<std::string, std::string> environment = {},
                            std::string directory = "", bool withErrors = false) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    options.workingDirectory = std::move(directory);
    options.input = test_support::Stream::kPipe;
    options.output = test_support::Stream::kPipe;
    if (withErrors) options.errors = test_support::Stream::kStdout;
    return options;
}

// The next line of output, "" at its end or when none came in time.
inline std::string NextLine(ChildProcess& child) { return child.ReadLine().value_or(""); }

}  // namespace nats_test
