#include "FleetQuery.h"

#include <algorithm>
#include <memory>

#include "win32/win32.h"

namespace {

// Posted to the asking thread when one request has ended; wParam is the
// member's index.
constexpr UINT kFleetRequestDone = WM_USER + 301;

// A request whose completion wakes the asking thread.
class FleetCommand : public Command {
public:
    FleetCommand(std::int32_t requestCode, DWORD askingThread, std::size_t index)
        : Command(requestCode), askingThread_(askingThread), index_(index) {}

    void OnComplete() override {
        PostThreadMessageA(askingThread_, kFleetRequestDone, static_cast<WPARAM>(index_), 0);
    }

private:
    DWORD askingThread_;
    std::size_t index_;
};

}  // namespace

std::vector<SystemRow> AskFleet(ServiceNode& node, const std::vector<FleetMember>& members, std::int32_t code,
                                std::uint32_t timeoutMs, std::size_t inFlight, const FleetProgress& progress) {
    const DWORD self = GetCurrentThreadId();
    std::vector<std::unique_ptr<FleetCommand>> commands(members.size());
    std::vector<SystemRow> rows(members.size());
    std::size_t sent = 0;
    std::size_t done = 0;
    std::size_t running = 0;
    inFlight = std::max<std::size_t>(inFlight, 1);

    // A quit from outside stops new requests; those in flight are waited
    // for (each ends by its timeout at the latest), since the node may
    // still complete them, and the quit is posted again afterwards.
    bool quit = false;
    int quitCode = 0;
    while (done < sent || (!quit && sent < members.size())) {
        while (!quit && running < inFlight && sent < members.size()) {
            auto command = std::make_unique<FleetCommand>(code, self, sent);
            command->SetRemoteName(members[sent].target.c_str());
            command->SetTimeoutMs(timeoutMs);
            FleetCommand* raw = command.get();
            commands[sent] = std::move(command);
            ++sent;
            ++running;
            // The completion may come before SendCommand returns; it is
            // picked up from the thread's queue below like any other.
            node.SendCommandAsync(raw, 0, 0);
        }
        if (done == sent) break;
        MSG message{};
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
            continue;
        }
        if (got < 0 || message.message != kFleetRequestDone) continue;
        const auto index = static_cast<std::size_t>(message.wParam);
        if (index >= commands.size() || !commands[index]) continue;
        rows[index] = SystemRowFromReply(members[index], *commands[index]);
        commands[index].reset();
        --running;
        ++done;
        if (progress) progress(done, members.size());
    }
    for (std::size_t i = sent; i < members.size(); ++i) {
        rows[i].system = members[i].system;
        rows[i].target = members[i].target;
        rows[i].status = SystemStatus::kTimeout;
        rows[i].detail = "not asked: interrupted";
    }
    if (quit) PostQuitMessage(quitCode);
    return rows;
}
