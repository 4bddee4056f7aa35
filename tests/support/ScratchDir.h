// ScratchDir.h - a private directory for one test or benchmark, removed with
// everything in it when the object goes away.
//
// The directory is made with mkdtemp (mode 0700, a unique name starting
// with the given prefix) under $TMPDIR, or /tmp when TMPDIR is unset or
// empty. ScratchPlace::kMemory prefers /dev/shm when TMPDIR is unset: for
// trees in which a program commits every line it writes, so that a test
// measures the program rather than the disk.
//
// Debugging: with ORVANE_KEEP_SCRATCH set to anything but empty, nothing is
// removed and the destructor names the directory it kept on standard error.
//
// Removal first gives the owner back the permissions a test may have taken
// away, and happens only in the process that made the directory (a forked
// child that runs the destructors never removes its parent's tree).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace test_support {

enum class ScratchPlace { kTemporary, kMemory };

class ScratchDir {
public:
    // Throws std::runtime_error (naming the path and the reason) when the
    // directory cannot be made.
    explicit ScratchDir(std::string_view prefix, ScratchPlace place = ScratchPlace::kTemporary);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + name.
    std::string File(std::string_view name) const;

private:
    std::string path_;
    pid_t owner_ = 0;
};

// The directory where new scratch directories go: $TMPDIR, else /tmp.
std::string TemporaryBase();

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Removes `path` and everything below it, restoring the owner's permissions
// on the way; errors are ignored (the caller has nothing left to do).
void RemoveTree(const std::string& path);

// Gives this process (and the children it starts later) a message-queue
// endpoint directory of its own through DIVIZE_DIR, so that node names
// never meet another test's. Idempotent; removed when the process ends.
void UsePrivateDivizeDir();

}  // namespace test_support
