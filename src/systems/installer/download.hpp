#pragma once
// The parallel downloader: brings a planned list of files into place, a bounded number
// at a time, and reports a file as done only once its digest matched. Every file goes to
// "{target}.part" first and is renamed over the target after the check; an interrupted
// ".part" is resumed with a byte range by the next download of the same target. A target is a
// file of the launcher's own trees, which hold only what their plans list: a folder, link or
// special file found in its place is removed and the file fetched.
//
// A batch runs its transfers on libcurl multi handles, each driven by a thread that only
// receives: the calling thread, and from four slots on a second one that takes half the
// transfers (and their decryption). The item's own task writes each piece and adds it to the
// file's digest as it arrives (a transfer pauses while its item is behind), and does its
// folders, copies, syncs and renames. An item holds one of `concurrency` transfer slots until
// its body is whole and checked, so its sync and rename overlap the next item's transfer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/installer/progress.hpp"

namespace qelm::installer {
inline namespace download {

using HashKind = fsutil::HashKind;

// One planned file.
struct DownloadItem {
    HashKind hash_kind = HashKind::Sha256;
    std::string expected_hash;  // hexadecimal, any letter case
    std::string url;  // absolute; http or https only
    std::filesystem::path target;
    // A file elsewhere on disk expected to hold the same bytes; tried before any download.
    std::optional<std::filesystem::path> copy_from;
    std::uint64_t size = 0;
    // An existing target of exactly `size` bytes is accepted without reading it.
    bool trust_existing = false;
};

// The downloader's timings: the launcher's transfer timings; tests scale them.
using DownloadTimings = TransferTimings;

// One batch: adds its item count and sizes to the totals first, then runs at most
// `concurrency` transfers at once (0 counts as 1), items starting in list order. The first
// item that fails ends the batch with its error; the others stop where they stand, their
// ".part" files kept. `cancel` is read at each attempt, before each piece is written, and at least
// once a second while a transfer waits; a cancelled item ends `cancelled`.
Status download_all(std::vector<DownloadItem> items, const http::Client& client,
                    std::shared_ptr<ProgressCounters> counters, std::stop_token cancel, std::size_t concurrency,
                    const DownloadTimings& timings = {});

}  // namespace download
}  // namespace qelm::installer
