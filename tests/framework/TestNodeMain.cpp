// framework_test_node - a node in a process of its own, for the tests.
//
//   framework_test_node NAME echo     answers code 13 with result 0 and one
//                                     binary item, code 7 with result 3 and no
//                                     item, any other code with result code+100
//                                     and its parameters echoed
//   framework_test_node NAME silent   raw mode: receives everything, answers nothing
//   framework_test_node NAME quit     echo, but code 99 is answered (result 199)
//                                     and then ends Run (HandleCommand returns 0)
//   framework_test_node NAME timerquit echo, and OnTimer ends Run after 300 ms
//   framework_test_node NAME relay    echo, but code 21 forwards a code-7 request
//                                     to the node named by its first parameter
//                                     with SendCommandAndWait (timeout 5 s, ample for a
//                                     loaded machine under the sanitizers),
//                                     code 22 the same with SendCommandAndWaitEvent,
//                                     and answers with the forwarded result
//
// Prints "ready" once registered (or "unconnected" and exits 4), then serves
// until SIGTERM (or until Run ends) and exits 0.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "framework/Command.h"
#include "framework/EventSemaphore.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"
#include "win32/win32.h"

namespace {

// Every byte value that could trip a text pipe: NUL, newline, CR, 0xFF.
const unsigned char kReport[] = {0x00, 0x01, '\n', '\r', 0xFF, 'O', 'K', 0x00, 0x7F, 0x80};

class EchoNode : public ServiceNode {
public:
    EchoNode(const char* nodeName, int raw, std::string nodeMode)
        : ServiceNode(nodeName, raw, 0), mode(std::move(nodeMode)) {
        if (mode == "timerquit") SetTimerInterval(300);
    }
    ~EchoNode() override { Disconnect(); }
    int OnTimer() override { return mode == "timerquit" ? 0 : 1; }
    int HandleCommand(Command& command) override {
        if (mode == "quit" && command.GetCode() == 99) {
            command.SetResult(199);
            return 0;
        }
        if (mode == "relay" && (command.GetCode() == 21 || command.GetCode() == 22)) {
            const std::string target(static_cast<const char*>(command.GetParameter(0)),
                                     command.GetParameterLength(0));
            Command forwarded(7);
            forwarded.SetRemoteName(target.c_str());
            forwarded.SetTimeoutMs(5000);
            if (command.GetCode() == 21) {
                SendCommandAndWait(&forwarded);
            } else {
                EventSemaphore event(0);
                SendCommandAndWaitEvent(&forwarded, &event);
            }
            command.SetResult(forwarded.GetResult());
            return 1;
        }
        if (command.GetCode() == 13) {
            command.AddReply(kReport, sizeof kReport);
        } else if (command.GetCode() == 7) {
            command.SetResult(3);
        } else {
            command.SetResult(command.GetCode() + 100);
            for (std::uint32_t i = 0; i < command.GetParameterCount(); ++i) {
                command.AddReply(command.GetParameter(i), command.GetParameterLength(i));
            }
        }
        return 1;
    }

private:
    const std::string mode;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: framework_test_node NAME echo|silent|quit|timerquit|relay\n");
        return 2;
    }
    PostQuitOnTerminationSignals(GetCurrentThreadId());
    int status = 0;
    {
        EchoNode node(argv[1], std::strcmp(argv[2], "silent") == 0 ? 1 : 0, argv[2]);
        if (!node.IsConnected()) {
            std::printf("unconnected\n");
            std::fflush(stdout);
            status = 4;
        } else {
            std::printf("ready\n");
            std::fflush(stdout);
            node.Run();
        }
    }
    ShutdownMessageQueueLibrary();
    return status;
}
