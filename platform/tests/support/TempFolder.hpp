#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace orvinta::testing {

// A fresh folder under $TMPDIR, removed with everything in it.
//
// A death test's child (the test program run again for that one test) dies
// without removing its folders: there they are named after the parent
// process, which removes them with its own.
class TempFolder {
public:
    TempFolder() {
        const std::string prefix = inDeathTestChild() ? childPrefix(::getppid()) : std::string("orvinta-test-");
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        // Death tests run one at a time and are over by now.
        const std::string children = childPrefix(::getpid());
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored))
            if (entry.path().filename().string().rfind(children, 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    static std::string childPrefix(pid_t parent) { return "orvinta-test-child-" + std::to_string(parent) + "-"; }

    static bool inDeathTestChild() {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return line.find("--gtest_internal_run_death_test") != std::string::npos;
    }

    std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for the object's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (previous_) {
            setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace orvinta::testing
