// NodeRegistry.h - what the two delivery threads (DeliveryLoop over the
// sockets, PipeDelivery over named pipes) have in common, apart from their
// I/O: the nodes of this process by name and by handle, the handles, the
// call of a node's callback, DeleteNode's wait for a callback that runs,
// and the timer ticks.
//
// A transport derives from NodeRegistry<Transport, Node>, with Node derived
// from NodeBase, and provides `bool StoppingLocked()` (its thread is being
// stopped: nothing more is delivered). mutex_ guards the registry and the
// transport's own state alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/ThreadSafety.h"
#include "divize32/divize32.h"

namespace divize {

struct NodeBase {
    std::string name;
    void* context = nullptr;
    DivizeNodeCallback callback = nullptr;
    std::uint32_t handle = 0;
    std::chrono::steady_clock::time_point lastTick;  // written by the delivery thread after creation
    bool deleted = false;
};

inline std::uint32_t MillisecondsBetween(std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return ms > static_cast<long long>(kMax) ? kMax : static_cast<std::uint32_t>(ms);
}

template <typename Transport, typename Node>
class NodeRegistry {
public:
    bool NodeExists(std::uint32_t handle) {
        if (handle == 0) return false;
        orvane::MutexLock lock(mutex_);
        return byHandle_.count(handle) != 0;
    }

    bool OnDeliveryThread() const { return deliveryThread_.load() == std::this_thread::get_id(); }

protected:
    using Clock = std::chrono::steady_clock;
    using NodePtr = std::shared_ptr<Node>;

    NodeRegistry() = default;
    ~NodeRegistry() = default;

    // Gives the node its handle and first tick and registers it under its
    // name (which the caller has checked is free). Returns the handle.
    std::uint32_t RegisterLocked(const NodePtr& node) REQUIRES(mutex_) {
        node->handle = NextHandleLocked();
        node->lastTick = Clock::now();
        nodes_.emplace(node->name, node);
        byHandle_.emplace(node->handle, node);
        return node->handle;
    }

    // Unregisters the node of that name and marks it deleted; null when
    // there is none.
    NodePtr UnregisterLocked(const char* name) REQUIRES(mutex_) {
        const auto it = nodes_.find(name);
        if (it == nodes_.end()) return nullptr;
        const NodePtr node = it->second;
        nodes_.erase(it);
        byHandle_.erase(node->handle);
        node->deleted = true;
        return node;
    }

    // Returns once no callback of the (deleted) node runs. On the delivery
    // thread the running callback is the caller itself (or another node's);
    // nothing of this node can start after its deleted flag.
    void WaitForCallbackLocked(orvane::MutexLock& lock, const Node& node) REQUIRES(mutex_) {
        if (!OnDeliveryThread()) {
            while (inCallback_ == &node) lock.Wait(callbackDone_);
        }
    }

    // Calls the node's callback unless the node was deleted or the thread
    // stops (then frees the message). Takes and releases mutex_.
    void Deliver(const NodePtr& node, void* message, std::uint32_t value) EXCLUDES(mutex_) {
        orvane::MutexLock lock(mutex_);
        if (node->deleted || static_cast<Transport*>(this)->StoppingLocked()) {
            lock.Unlock();
            std::free(message);
            return;
        }
        inCallback_ = node.get();
        const DivizeNodeCallback callback = node->callback;
        void* const context = node->context;
        lock.Unlock();
        callback(context, message, value);
        lock.Lock();
        inCallback_ = nullptr;
        callbackDone_.notify_all();
    }

    // Gives every node its timer tick: the milliseconds since its previous one.
    void TickNodes() EXCLUDES(mutex_) {
        std::vector<NodePtr> nodes;
        {
            orvane::MutexLock lock(mutex_);
            nodes.reserve(nodes_.size());
            for (const auto& entry : nodes_) nodes.push_back(entry.second);
        }
        for (const NodePtr& node : nodes) {
            const Clock::time_point now = Clock::now();
            const std::uint32_t elapsed = MillisecondsBetween(node->lastTick, now);
            node->lastTick = now;
            Deliver(node, nullptr, elapsed);
        }
    }

    orvane::Mutex mutex_;
    std::map<std::string, NodePtr> nodes_ GUARDED_BY(mutex_);
    std::map<std::uint32_t, NodePtr> byHandle_ GUARDED_BY(mutex_);
    std::atomic<std::thread::id> deliveryThread_{};

private:
    std::uint32_t NextHandleLocked() REQUIRES(mutex_) {
        for (;;) {
            const std::uint32_t handle = nextHandle_++;
            if (handle == 0) continue;
            if (byHandle_.count(handle) == 0) return handle;
        }
    }

    std::condition_variable callbackDone_;
    const Node* inCallback_ GUARDED_BY(mutex_) = nullptr;
    std::uint32_t nextHandle_ GUARDED_BY(mutex_) = 1;
};

}  // namespace divize
