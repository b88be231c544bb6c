#pragma once
// The error of a call that must fail: none when it succeeded, so such a test fails on the
// comparison instead of reading an error that is not there.
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/error.hpp"

namespace qelm::test {

template <class T, class E>
std::optional<E> error_of(const std::expected<T, E>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// One part of that error (its text, its status, ...), none as above.
template <class T, class E, class Part>
auto error_of(const std::expected<T, E>& r, Part part)
    -> std::optional<std::remove_cvref_t<std::invoke_result_t<Part, const E&>>> {
    if (r) return std::nullopt;
    return std::invoke(part, r.error());
}

template <class T>
std::optional<AppError::Kind> error_kind(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().kind();
}

// Makes every write beneath `folder` fail, also for root: the folder steps aside and a file stands
// in its place until the holder goes, when the folder comes back as it was.
struct FolderReplacedByFile {
    std::filesystem::path folder;
    std::filesystem::path away = folder.string() + ".away";

    explicit FolderReplacedByFile(std::filesystem::path f) : folder(std::move(f)) {
        std::filesystem::rename(folder, away);
        std::ofstream(folder) << "no folder";
    }
    FolderReplacedByFile(const FolderReplacedByFile&) = delete;
    FolderReplacedByFile& operator=(const FolderReplacedByFile&) = delete;
    ~FolderReplacedByFile() {
        std::filesystem::remove(folder);
        std::filesystem::rename(away, folder);
    }
};

}  // namespace qelm::test
