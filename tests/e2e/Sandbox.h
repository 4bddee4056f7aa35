// Sandbox.h - a scratch tree for an agent and its clients, alive as long as
// the object: work/ (the agent's working directory), log/ (its ../log), evt/
// (an exported System log) and divize/, a private endpoint directory named
// by DIVIZE_DIR for this process and the children it starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace e2e {

class Sandbox {
public:
    // `prefix`: the name the scratch directory starts with, under /tmp.
    explicit Sandbox(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
        root_ = pattern;
        for (const char* dir : {"work", "log", "evt", "divize"}) std::filesystem::create_directory(root_ / dir);
        std::filesystem::permissions(root_ / "divize", std::filesystem::perms::owner_all);
        setenv("DIVIZE_DIR", (root_ / "divize").c_str(), 1);
    }
    ~Sandbox() {
        unsetenv("DIVIZE_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace e2e
