// NodeThreadState.h - what the framework remembers per thread.
#pragma once

class ServiceNode;

namespace node_thread {

// Callbacks being processed on this thread outside any inbox (the library's
// thread, or a caller of NodeMessageCallback or SetReady): nothing serves
// this thread's replies while they run.
extern thread_local int directCallbacks;
// Synchronous waits in progress on this thread, and whether a hook asked to
// quit during one (the quit is posted once the outermost wait has ended).
extern thread_local int waits;
extern thread_local bool quitAfterWait;
// The node whose Run is innermost on this thread, or null.
extern thread_local ServiceNode* running;

// Counts a scope in one of the counters above.
class DepthScope {
public:
    explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
    ~DepthScope() { --depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int& depth_;
};

// One line on standard error: "ServiceNode <name>: <what>: <why>".
void ReportFailure(const char* nodeName, const char* what, const char* why) noexcept;

}  // namespace node_thread
