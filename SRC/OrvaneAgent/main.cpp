/*
 * Handles the command line before the agent starts. Exactly one argument, either --help or
 * --version, prints its text and exits 0. Any other argument exits 2. No argument runs the
 * application, whose return value becomes the exit status.
 */
#include <cstdio>
#include <cstring>

#include "AppFramework/Application.h"

namespace {

constexpr const char* kUsage =
    "Usage: OrvaneAgent [--help | --version]\n"
    "\n"
    "The availability agent: registers the node \"OrvaneAgent\" with the message-queue\n"
    "service and answers availability requests (command code 13) from the System\n"
    "event log until SIGTERM or SIGINT. It takes no options; run without arguments.\n"
    "It writes its diagnostic log to ../log/OrvaneAgent.log, relative to its working\n"
    "directory (without that directory it runs without a log), and ignores SIGHUP.\n"
    "\n"
    "Environment:\n"
    "  DIVIZE_DIR           the endpoint directory of the message-queue service\n"
    "                       (default: $XDG_RUNTIME_DIR/divize, else /tmp/divize-<uid>)\n"
    "  DIVIZE_GROUP         the group that shares the endpoint directory (mode 2770)\n"
    "  EVENTLOG_DIR         read the System log from $EVENTLOG_DIR/System.evt\n"
    "  ORVANE_WTMP          the boot history's wtmp file (default: /var/log/wtmp)\n"
    "  ORVANE_LIBRARY_PATH  further directories searched for libraries loaded at run time\n"
    "  TZ                   the time zone\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when the node cannot be registered,\n"
    "2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the agent starts exactly as it always has.
    if (argc > 1) {
        // Both options are honoured only as the sole argument; "--help extra" is rejected with
        // status 2 like any unknown argument.
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("OrvaneAgent %s\n", ORVANE_VERSION);
            return 0;
        }
        // Only the first argument is named in the message, even when several were given.
        std::fprintf(stderr, "OrvaneAgent: unknown argument: %s\nTry 'OrvaneAgent --help'.\n", argv[1]);
        return 2;
    }
    return RunApplication();
}
