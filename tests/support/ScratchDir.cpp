/*
 * Creates and removes the private directories tests work in. The constructor makes a unique
 * directory with mkdtemp, under /dev/shm or TemporaryBase. The destructor removes it only in the
 * process that made it, and only when ORVANE_KEEP_SCRATCH is unset or empty. RemoveTree first
 * restores owner permissions down the tree, so remove_all can enter directories a test made
 * inaccessible. UsePrivateDivizeDir points DIVIZE_DIR at one such directory that lasts for the
 * whole process.
 */
#include "ScratchDir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

namespace {

bool Writable(const char* directory) { return access(directory, W_OK | X_OK) == 0; }

// symlink_status keeps links from being followed, so a link to a directory elsewhere is neither
// changed nor walked. Owner read, write and execute are added without clearing other bits; an
// iteration error ends the walk of that directory.
void RestorePermissions(const fs::path& path) {
    std::error_code ignored;
    const fs::file_status status = fs::symlink_status(path, ignored);
    if (!fs::is_directory(status)) return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(path, ignored), end; !ignored && it != end; it.increment(ignored)) {
        RestorePermissions(it->path());
    }
}

}  // namespace

std::string TemporaryBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A file that cannot be opened gives an empty string, because streaming a null buffer only sets
// the output stream's failbit.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    RestorePermissions(path);
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

ScratchDir::ScratchDir(std::string_view prefix, ScratchPlace place) {
    const char* tmpdir = std::getenv("TMPDIR");
    // /dev/shm is used only when memory is asked for, TMPDIR is unset or empty, and /dev/shm is
    // writable; otherwise TemporaryBase decides.
    const bool inMemory = place == ScratchPlace::kMemory && (tmpdir == nullptr || *tmpdir == '\0') &&
                          Writable("/dev/shm");
    std::string pattern = (inMemory ? std::string("/dev/shm") : TemporaryBase()) + "/" + std::string(prefix) +
                          "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make the scratch directory " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
    // The creating process's pid is stored so that a forked child running this destructor skips
    // removal.
    owner_ = getpid();
}

ScratchDir::~ScratchDir() {
    if (owner_ != getpid()) return;
    const char* keep = std::getenv("ORVANE_KEEP_SCRATCH");
    if (keep != nullptr && *keep != '\0') {
        std::fprintf(stderr, "scratch directory kept (ORVANE_KEEP_SCRATCH): %s\n", path_.c_str());
        return;
    }
    RemoveTree(path_);
}

std::string ScratchDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

// A function-local static is made once, on the first call, and removed by its destructor at normal
// exit; later calls set the same path again.
void UsePrivateDivizeDir() {
    static ScratchDir directory("orvane-divize");
    setenv("DIVIZE_DIR", directory.Path().c_str(), 1);
}

}  // namespace test_support
