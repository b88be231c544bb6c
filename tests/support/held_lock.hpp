#pragma once
// A lock file held by the test as another process holds it: the advisory lock of a descriptor
// of its own, which no lock of this process's threads lets through.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace qelm::test {

class HeldLock {
public:
    // Makes the file (and its folder) when missing and locks it.
    explicit HeldLock(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        fd_ = files::UniqueFd{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
        EXPECT_GE(fd_.get(), 0) << file;
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0) << file;
        EXPECT_EQ(::fstat(fd_.get(), &st_), 0) << file;
    }
    // Lets the waiting go.
    void release() { fd_.reset(); }
    // Whether a lock of this process waits for it: one that does holds the lock file open,
    // asking for its lock again and again.
    bool waited_for() const { return open_on_file() > 1; }

private:
    std::size_t open_on_file() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == st_.st_ino && st.st_dev == st_.st_dev) ++n;
        }
        return n;
    }
    files::UniqueFd fd_;
    struct stat st_ {};
};

}  // namespace qelm::test
