// FuzzSupport.h - what the fuzz targets share: a private scratch directory
// and the check that stops a run when a target's own invariant breaks.
//
// A target's harness lives in a function-local static built on the first
// input, so the same code serves libFuzzer and the replay runner.
//
// Thread-safety: none; libFuzzer and the replay runner feed one input at a
// time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ScratchDir.h"

namespace fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// Replaces the file at `path` with exactly these bytes.
inline void WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "cannot write the input file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        Check(n > 0, "cannot write the input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A private scratch directory (mode 0700), removed with its contents when
// the object dies.
class PrivateDirectory : public test_support::ScratchDir {
public:
    PrivateDirectory() : ScratchDir("orvane-fuzz") {}
};

}  // namespace fuzz
