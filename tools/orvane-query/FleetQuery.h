// FleetQuery.h - asks every system of a fleet at once, a bounded number at
// a time.
//
// Each request is sent asynchronously from the caller's node with the
// timeout; its completion (reply, timeout or refusal, on the library's
// thread) is handed to the calling thread as a thread message, which turns
// it into the system's row and sends the next request. So one slow or dead
// system costs one slot for at most its timeout, never the whole view.
//
// Thread-safety: call from one thread, the one that waits; the node must
// not be running (Run) on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "FleetView.h"
#include "framework/ServiceNode.h"

// Requests in flight at once.
inline constexpr std::size_t kFleetRequestsInFlight = 64;

// Called after each row with the number of rows done and of systems in all.
using FleetProgress = std::function<void(std::size_t done, std::size_t total)>;

// One row per member, in the members' order.
std::vector<SystemRow> AskFleet(ServiceNode& node, const std::vector<FleetMember>& members, std::int32_t code,
                                std::uint32_t timeoutMs, std::size_t inFlight = kFleetRequestsInFlight,
                                const FleetProgress& progress = {});
