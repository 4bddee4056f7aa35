// FuzzEvtFile.cpp - fuzz target fuzz_evtfile: arbitrary bytes as the
// legacy System.evt file of the event-log service (FuzzEventLogFile.h).
#include "FuzzEventLogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A record takes at least 64 bytes of the file.
    fuzz::FuzzEventLogFile("System.evt", data, size, [](std::size_t n) { return n / 64; });
    return 0;
}
