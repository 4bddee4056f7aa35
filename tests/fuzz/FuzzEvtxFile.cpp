// FuzzEvtxFile.cpp - fuzz target fuzz_evtxfile: arbitrary bytes as the
// System.evtx file of the event-log service, read through libevtx
// (FuzzEventLogFile.h).
#include "FuzzEventLogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A record takes at least 24 bytes of the file; record IDs may leave
    // gaps of up to four numbers a record and 1024 in all.
    fuzz::FuzzEventLogFile("System.evtx", data, size,
                           [](std::size_t n) { return 4 * (n / 24) + 1024; });
    return 0;
}
