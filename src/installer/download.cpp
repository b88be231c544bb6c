#include "installer/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "api/client.hpp"
#include "fsutil/tree.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace qelm::installer {
inline namespace download {
namespace {

namespace fs = std::filesystem;

// How long the driving thread waits for bytes before it looks at the cancel flag again.
constexpr std::chrono::milliseconds loop_tick{100};

// One request of an attempt, handed from the item to the batch's driving thread. The
// driving thread owns every field until `done`; then the item does.
struct Fetch {
    std::string url;
    fs::path part;
    std::uint64_t offset = 0;  // > 0: asks for the rest with a Range header
    std::uint64_t size = 0;
    std::shared_ptr<ProgressCounters> counters;

    int fd = -1;  // the open ".part", closed by the item
    std::int64_t counted = 0;  // what this request added to done_bytes (the offset taken back included)
    std::uint64_t written = 0;  // body bytes written
    std::uint64_t base = 0;  // the file's length before the body: 0 after a 200
    std::optional<AppError> error;
    bool cancelled = false;
    bool overrun = false;  // the body ran past `size`
    bool abandoned = false;  // the batch ended first
    bool done = false;
    std::chrono::steady_clock::time_point last_byte;  // or the start
};

// What the driving thread and the items of one batch share.
struct Core {
    std::shared_ptr<ProgressCounters> counters;
    DownloadTimings timings;

    std::mutex m;  // guards everything below
    std::condition_variable changed;
    std::deque<std::shared_ptr<Fetch>> waiting;  // requests not started yet
    std::size_t items_running = 0;
    bool cancelled = false;  // the install's flag as the driving thread last saw it
    bool failed = false;  // an item failed: the others stop where they stand
    std::optional<AppError> first_error;
    http::Batch* batch = nullptr;  // for wake-ups; valid while items run

    bool stopping() {
        std::lock_guard lock(m);
        return failed;
    }
    bool cancel_seen() {
        std::lock_guard lock(m);
        return cancelled;
    }
};

// An item that stopped because its batch ended: it reports nothing.
struct Abandoned {};

AppError io_from_errno(int err) { return AppError::from_errno(err); }

Result<bool> matches(const fs::path& file, const DownloadItem& item) {
    auto actual = TRY(fsutil::hash_file_here(file, item.hash_kind));
    return fsutil::digest_matches(actual, item.expected_hash);
}

std::string file_name_text(const fs::path& target) { return text::decode_lossy(target.filename().native()); }

// To count an item: its whole size done, and one more file.
void count_item(ProgressCounters& counters, const DownloadItem& item) {
    counters.done_bytes += item.size;
    counters.files_done += 1;
}

// A regular file at the target whose length equals the item's size counts as present (its
// digest aside); a link or special file there never does, and is replaced by the rename.
bool has_planned_length(const DownloadItem& item) {
    struct stat st {};
    return ::lstat(item.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == item.size;
}

fs::path part_path(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

// ---- the item -------------------------------------------------------------------

class ItemRun {
public:
    ItemRun(std::shared_ptr<Core> core, DownloadItem item) : core_(std::move(core)), item_(std::move(item)) {}

    // Nothing, the item's error, or Abandoned when the batch ended under it.
    std::expected<void, std::variant<AppError, Abandoned>> run() {
        auto r = steps();
        if (abandoned_) return std::unexpected(Abandoned{});
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

private:
    void count_whole() { count_item(*core_->counters, item_); }

    Status steps() {
        const fs::path& target = item_.target;
        const fs::path part = part_path(target);

        // 1-2. The folder, and a present target of the right length.
        enum class Present { no, trusted, check };
        auto present = TRY(runtime::run_blocking([&]() -> Result<Present> {
            std::error_code ec;
            if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(AppError::from_io(ec));
            if (!has_planned_length(item_)) return Present::no;
            return item_.trust_existing ? Present::trusted : Present::check;
        }));
        if (present == Present::trusted) {
            count_whole();
            return {};
        }
        if (present == Present::check) {
            bool same = TRY(runtime::run_blocking([&] { return matches(target, item_); }));
            if (same) {
                count_whole();
                return {};
            }
        }
        if (core_->stopping()) return abandon();

        // 4. The copy shortcut.
        if (item_.copy_from) {
            enum class Copy { placed, fell_back, rename_failed };
            AppError rename_error = AppError::io("");
            auto copied = runtime::run_blocking([&]() -> Result<Copy> {
                std::error_code ec;
                if (fsutil::copy_file(*item_.copy_from, part)) {
                    auto same = matches(part, item_);
                    if (same && *same) {
                        fs::rename(part, target, ec);
                        if (!ec) return Copy::placed;
                        rename_error = AppError::from_io(ec);
                        return Copy::rename_failed;
                    }
                }
                fs::remove(part, ec);
                return Copy::fell_back;
            });
            if (!copied) return fail(AppError::io("background task failed"));
            if (*copied == Copy::rename_failed) return fail(std::move(rename_error));
            if (*copied == Copy::placed) {
                count_whole();
                return {};
            }
        }

        // 5. Attempts.
        bool mismatch_retried = false;
        for (unsigned attempt = 1;; ++attempt) {
            if (core_->stopping()) return abandon();
            if (core_->cancel_seen()) return fail(AppError::cancelled());
            std::int64_t counted = 0;
            auto outcome = attempt_once(part, counted);
            if (abandoned_) return abandon();
            if (outcome.kind == Outcome::placed) {
                core_->counters->files_done += 1;
                return {};
            }
            if (outcome.kind == Outcome::fatal) return fail(std::move(*outcome.error));
            if (outcome.kind == Outcome::cancelled) return fail(AppError::cancelled());
            if (counted > 0) core_->counters->take_back(static_cast<std::uint64_t>(counted));
            if (outcome.kind == Outcome::mismatch) {
                (void)runtime::run_blocking([&]() -> Status {
                    std::error_code ec;
                    fs::remove(part, ec);  // a failed delete is ignored
                    return {};
                });
                if (mismatch_retried)
                    return fail(AppError::integrity(
                        fmt::format("{} does not match its expected hash", file_name_text(target))));
                mismatch_retried = true;
                continue;
            }
            // A failed transfer: pause and try again, four attempts in all.
            if (attempt >= 4) return fail(std::move(*outcome.error));
            if (!pause(core_->timings.retry_base * (1u << (attempt - 1)))) return abandon();
        }
    }

    struct Outcome {
        enum Kind { placed, mismatch, failed, fatal, cancelled } kind;
        std::optional<AppError> error;
    };

    Outcome attempt_once(const fs::path& part, std::int64_t& counted) {
        // 3. Resume offset; an oversize ".part" starts over, and so does anything but our own
        // regular file (a link, a special file, a file with other hard links), removed first.
        struct Resume {
            std::uint64_t offset = 0;
            bool complete = false;
        };
        auto resume = runtime::run_blocking([&]() -> Result<Resume> {
            struct stat st {};
            if (::lstat(part.c_str(), &st) != 0) return Resume{};
            auto len = static_cast<std::uint64_t>(st.st_size);
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || len > item_.size) {
                if (::unlink(part.c_str()) != 0) return fail(io_from_errno(errno));
                return Resume{};
            }
            return Resume{len, len == item_.size};
        });
        if (!resume) return {Outcome::failed, std::move(resume.error())};
        if (resume->offset > 0) {
            core_->counters->done_bytes += resume->offset;
            counted += static_cast<std::int64_t>(resume->offset);
        }

        if (!resume->complete) {
            auto fetch = std::make_shared<Fetch>();
            fetch->url = item_.url;
            fetch->part = part;
            fetch->offset = resume->offset;
            fetch->size = item_.size;
            fetch->counters = core_->counters;
            {
                std::unique_lock lock(core_->m);
                core_->waiting.push_back(fetch);
                if (core_->batch) core_->batch->wake();
                core_->changed.wait(lock, [&] { return fetch->done; });
            }
            counted += fetch->counted;
            if (fetch->abandoned) {
                if (fetch->fd >= 0) ::close(fetch->fd);
                abandoned_ = true;
                return {Outcome::failed, std::nullopt};
            }
            // Syncing and closing happen here, away from the thread that moves bytes.
            auto closed = runtime::run_blocking([&]() -> Status {
                if (fetch->fd < 0) return {};
                int fd = std::exchange(fetch->fd, -1);
                bool keep_going = !fetch->error && !fetch->cancelled && !fetch->overrun;
                if (keep_going && ::fsync(fd) != 0) {
                    int err = errno;
                    ::close(fd);
                    return fail(io_from_errno(err));
                }
                if (::close(fd) != 0 && keep_going) return fail(io_from_errno(errno));
                return {};
            });
            if (fetch->cancelled) return {Outcome::cancelled, std::nullopt};
            if (fetch->overrun) return {Outcome::mismatch, std::nullopt};
            if (fetch->error) return {Outcome::failed, std::move(fetch->error)};
            if (!closed) return {Outcome::failed, std::move(closed.error())};
        }

        // 8. The transfer is whole: check it and put it in place.
        enum class Check { placed, mismatch };
        auto checked = runtime::run_blocking([&]() -> Result<Check> {
            bool same = TRY(matches(part, item_));
            if (!same) return Check::mismatch;
            std::error_code ec;
            fs::rename(part, item_.target, ec);
            if (ec) return fail(AppError::from_io(ec));
            return Check::placed;
        });
        if (!checked) return {Outcome::fatal, std::move(checked.error())};
        if (*checked == Check::mismatch) return {Outcome::mismatch, std::nullopt};
        return {Outcome::placed, std::nullopt};
    }

    // False when the batch ended during the pause.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(core_->m);
        return !core_->changed.wait_for(lock, d, [&] { return core_->failed; });
    }

    std::unexpected<AppError> abandon() {
        abandoned_ = true;
        return fail(AppError::cancelled());
    }

    std::shared_ptr<Core> core_;
    DownloadItem item_;
    bool abandoned_ = false;
};

// ---- the driving thread -------------------------------------------------------------

// Starts a request on the batch; everything it calls runs on this thread.
void start_fetch(http::Batch& batch, Core& core, std::shared_ptr<Fetch> f,
                 std::map<http::Batch::Id, std::shared_ptr<Fetch>>& running, const std::atomic<bool>& cancel) {
    http::Request request;
    request.url = f->url;
    // Sent by hand: libcurl's own resume option refuses the 200 that restarts a file.
    if (f->offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", f->offset));
    f->last_byte = std::chrono::steady_clock::now();

    auto finish = [&core, f](auto&&... apply) {
        std::lock_guard lock(core.m);
        (apply(), ...);
        f->done = true;
        core.changed.notify_all();
    };

    http::Batch::Handlers h;
    h.on_head = [f](const http::Head& head) {
        if (head.status == 200) {
            if (f->offset > 0) {
                f->counters->take_back(f->offset);
                f->counted -= static_cast<std::int64_t>(f->offset);
            }
            f->base = 0;
        } else if (head.status == 206) {
            f->base = f->offset;
        } else {
            f->error = AppError::network(fmt::format("download failed ({})", http::status_text(head.status)));
            return false;
        }
        // A restart empties the file (whatever was planted there goes first); a resume only
        // appends to our own regular file.
        auto opened = fsutil::open_for_write(f->part, head.status == 200 ? fsutil::WriteMode::truncate
                                                                         : fsutil::WriteMode::append);
        if (!opened) {
            f->error = std::move(opened.error());
            return false;
        }
        f->fd = opened->release();
        return true;
    };
    h.on_body = [f, &cancel](std::string_view piece) {
        if (cancel.load()) {
            f->cancelled = true;
            return false;
        }
        if (f->base + f->written + piece.size() > f->size) {
            f->overrun = true;
            return false;
        }
        if (auto w = fsutil::write_all(f->fd, piece); !w) {
            f->error = std::move(w.error());
            return false;
        }
        f->written += piece.size();
        f->counted += static_cast<std::int64_t>(piece.size());
        f->counters->done_bytes += piece.size();
        f->last_byte = std::chrono::steady_clock::now();
        return true;
    };
    h.on_done = [f, finish](std::expected<http::Head, http::Error> r) {
        finish([&] {
            if (!r && !f->cancelled && !f->overrun && !f->error) f->error = api::map_transport_error(r.error());
        });
    };
    auto id = batch.start(std::move(request), std::move(h));
    if (!id) {
        finish([&] { f->error = api::map_transport_error(id.error()); });
        return;
    }
    running.emplace(*id, std::move(f));
}

Status run_batch(std::vector<DownloadItem> items, const http::Client& client,
                 std::shared_ptr<ProgressCounters> counters, const std::atomic<bool>& cancel, std::size_t concurrency,
                 const DownloadTimings& timings) {
    if (items.empty()) return {};
    if (concurrency == 0) concurrency = 1;

    // Trusted targets already in place are found in one pass on the blocking pool, so a
    // reinstall does not send thousands of present files through the transfer machinery.
    auto trusted_present = runtime::run_blocking([&]() -> Result<std::vector<bool>> {
        std::vector<bool> present(items.size(), false);
        for (std::size_t i = 0; i < items.size(); ++i)
            present[i] = items[i].trust_existing && has_planned_length(items[i]);
        return present;
    });
    if (!trusted_present) return fail(AppError::io("background task failed"));

    auto core = std::make_shared<Core>();
    core->counters = std::move(counters);
    core->timings = timings;
    http::Batch batch(client);
    std::map<http::Batch::Id, std::shared_ptr<Fetch>> running;
    std::size_t next = 0;

    {
        std::lock_guard lock(core->m);
        core->batch = &batch;
    }
    auto drop_all = [&](auto mark) {
        std::lock_guard lock(core->m);
        for (auto& [id, f] : running) {
            batch.stop(id);
            mark(*f);
            f->done = true;
        }
        running.clear();
        for (auto& f : core->waiting) {
            mark(*f);
            f->done = true;
        }
        core->waiting.clear();
        core->changed.notify_all();
    };

    for (;;) {
        std::vector<std::shared_ptr<Fetch>> to_start;
        bool cancel_now = cancel.load();
        bool failed = false;
        {
            std::lock_guard lock(core->m);
            if (cancel_now) core->cancelled = true;
            failed = core->failed;
            // Items start in list order while there is room and nothing failed.
            while (!failed && next < items.size() && core->items_running < concurrency) {
                // Its turn in list order: counted here, as the item itself would count it.
                if ((*trusted_present)[next]) {
                    count_item(*core->counters, items[next++]);
                    continue;
                }
                ++core->items_running;
                runtime::spawn([core, item = std::move(items[next++])]() mutable {
                    auto r = ItemRun(core, std::move(item)).run();
                    std::lock_guard lock(core->m);
                    if (!r && std::holds_alternative<AppError>(r.error()) && !core->failed) {
                        core->failed = true;
                        core->first_error = std::get<AppError>(std::move(r.error()));
                    }
                    --core->items_running;
                    core->changed.notify_all();
                    if (core->batch) core->batch->wake();
                });
            }
            if (core->items_running == 0 && (failed || next == items.size())) break;
            while (!failed && !core->waiting.empty()) {
                to_start.push_back(std::move(core->waiting.front()));
                core->waiting.pop_front();
            }
        }
        if (failed) {
            drop_all([](Fetch& f) { f.abandoned = true; });
        } else {
            for (auto& f : to_start) start_fetch(batch, *core, std::move(f), running, cancel);
            // A transfer that waits for bytes still ends promptly on cancel.
            if (cancel_now && !running.empty()) drop_all([](Fetch& f) { f.cancelled = true; });
        }
        batch.perform(loop_tick);
        // A transfer that moved no byte for the stall limit fails like a transport failure.
        // (libcurl's low-speed limit averages over seconds of history, so a burst followed by
        // silence would go unnoticed for much longer.)
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, f] : running) {
            if (f->done || now - f->last_byte < timings.stall) continue;
            batch.stop(id);
            std::lock_guard lock(core->m);
            f->error = AppError::network("timed out");
            f->done = true;
            core->changed.notify_all();
        }
        // Finished requests leave the running set.
        std::erase_if(running, [&](const auto& kv) {
            std::lock_guard lock(core->m);
            return kv.second->done;
        });
        if (failed) {
            // Wait for the items to notice, without spinning.
            std::unique_lock lock(core->m);
            core->changed.wait_for(lock, loop_tick, [&] { return core->items_running == 0; });
        }
    }
    {
        std::lock_guard lock(core->m);
        core->batch = nullptr;
        if (core->first_error) return fail(std::move(*core->first_error));
    }
    return {};
}

}  // namespace

Status download_all(std::vector<DownloadItem> items, const http::Client& client,
                    std::shared_ptr<ProgressCounters> counters, const std::atomic<bool>& cancel,
                    std::size_t concurrency, const DownloadTimings& timings) {
    std::uint64_t total = 0;
    for (const auto& it : items) total += it.size;
    counters->files_total += items.size();
    counters->total_bytes += total;
    return run_batch(std::move(items), client, std::move(counters), cancel, concurrency, timings);
}

}  // namespace download
}  // namespace qelm::installer
