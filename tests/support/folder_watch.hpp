#pragma once
// What the kernel saw happen directly in a folder (inotify), for tests that must see a moment
// that leaves no trace: a name made and removed again, the order of removals.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelm::test {

class FolderWatch {
public:
    struct Event {
        std::uint32_t mask;
        std::string name;  // empty for an event of the folder itself
    };

    // Watches `dir` for the events in `mask` from now on.
    FolderWatch(const std::filesystem::path& dir, std::uint32_t mask) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), mask), 0);
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Every event since the watch began, in the order the kernel saw them.
    const std::vector<Event>& seen() {
        alignas(inotify_event) char buf[64 << 10];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                events_.push_back({e->mask, e->len > 0 ? std::string(e->name) : std::string()});
                p += sizeof(inotify_event) + e->len;
            }
        }
        return events_;
    }

private:
    int fd_;
    std::vector<Event> events_;
};

}  // namespace qelm::test
