#pragma once
// What others may put where the launcher keeps a file of its own: a link to a file outside,
// a hard link to it, a pipe nobody writes to, and a link to a device that never ends.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qelm::test {

struct Planted {
    const char* what;
    // Puts the thing at `at` (its folder exists); `outside` is a file outside those folders.
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& outside);
};

inline void make_pipe(const std::filesystem::path& at) {
    if (::mkfifo(at.c_str(), 0600) != 0)
        throw std::filesystem::filesystem_error("mkfifo", at, std::error_code(errno, std::generic_category()));
}

inline const Planted planted_kinds[] = {
    {"link", [](auto& at, auto& outside) { std::filesystem::create_symlink(outside, at); }},
    {"hard link", [](auto& at, auto& outside) { std::filesystem::create_hard_link(outside, at); }},
    {"pipe", [](auto& at, auto&) { make_pipe(at); }},
    {"device link", [](auto& at, auto&) { std::filesystem::create_symlink("/dev/zero", at); }},
};

}  // namespace qelm::test
