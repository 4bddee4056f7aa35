// JournalLog.h - the "System" log made from the systemd journal.
//
// Each boot in the journal (its _BOOT_ID), in the order of its first entry,
// gives, source "EventLog", computer = the boot's _HOSTNAME (of its last
// entry, else of its first):
// - 6005 at the boot's start: the first entry's realtime minus its
//   monotonic timestamp, that is, when the kernel started;
// - 6006 at the time of its last entry, when the boot ended cleanly;
// - otherwise, when another boot follows, a 6008 right after that boot's
//   6005 (with that boot's computer name: it is the next boot that finds
//   the crash), carrying the crashed boot's last entry as the last sign of
//   life (UnexpectedShutdownRecord, as for wtmp).
// The last boot gets its 6005 only: it has not ended yet, or the journal
// does not say how.
//
// A boot ended cleanly when one of the markers of an orderly shutdown is
// there:
// - its last entry is journald's "Journal stopped" (MESSAGE_ID
//   d93fb3c9c24d451a97cea615ce59c00b): journald writes it as it exits, the
//   last thing the journal of an orderly shutdown holds. It is also written
//   when journald is restarted mid-boot, which is why only the last entry
//   counts;
// - or the boot holds logind's "System is powering down/rebooting"
//   (MESSAGE_ID 98268866d1d54a499c4e98921d93bc40) or the service manager's
//   reaching shutdown.target (MESSAGE_ID 39f53479d3a045ac8e11786248231fbf,
//   UNIT=shutdown.target): where /var is a mount of its own, journald stops
//   writing there before the end of the shutdown, so the persistent journal
//   of a clean shutdown ends with the shutdown under way, not with "Journal
//   stopped". A machine that dies after its shutdown has begun counts as
//   shut down cleanly.
// A boot with none of them (power cut, kernel panic, killed container, hard
// reset) did not end cleanly.
//
// Each boot costs a few seeks (head and tail of its entries, and one per
// marker), never a walk over its entries: a journal of millions of entries
// is read in time proportional to its boots, with memory of the same order.
// Records are numbered from 1 in boot order, so they stay as they are while
// the journal grows.
//
// Thread-safety: immutable after the open (a MemoryEventLog).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "eventlog/EventLogSource.h"

namespace win32_internal {

// The journal files of directory (as `journalctl -D` reads them), or, with
// directory null, this machine's system journal. Null with *error set and
// *detail naming the reason when it cannot be opened or read; otherwise
// *detail names the journal and *boots counts its boots.
std::unique_ptr<EventLogSource> OpenJournalLog(const char* directory, DWORD* error,
                                               std::string* detail, std::size_t* boots);

}  // namespace win32_internal
