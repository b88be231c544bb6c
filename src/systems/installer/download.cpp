#include "systems/installer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <variant>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "records/fsutil/tree.hpp"
#include "systems/api/client.hpp"

namespace qelm::installer {
inline namespace download {
namespace {

namespace fs = std::filesystem;

// How long a driving thread waits for bytes before it looks at the cancel flag again.
constexpr std::chrono::milliseconds loop_tick{100};
// From this many transfer slots on, two driving threads share the transfers.
constexpr std::size_t min_slots_for_two_lanes = 4;

crypto::Digest digest_of(HashKind kind) {
    return kind == HashKind::Sha1 ? crypto::Digest::sha1 : crypto::Digest::sha256;
}

// Bytes received and not yet written that a transfer may hold before it pauses.
constexpr std::size_t inbox_bytes = 1 << 20;
// The item is woken at once when this much waits, else after the driving thread's turn:
// HTTP/2 hands pieces of a few kilobytes, and a wake-up for each costs more than the writing.
constexpr std::size_t wake_bytes = 256 << 10;
// Written bytes are handed to the disk this many at a time while the body still arrives, so
// the sync at the end of a large file waits for its last pieces only.
constexpr std::uint64_t writeback_bytes = 4 << 20;

// One request of an attempt, handed from the item to the batch's driving thread, which moves
// its bytes into `inbox`; the item writes them to the file and its digest on its own thread.
// The first group of fields belongs to the driving thread until `done`, then to the item.
struct Lane;

struct Fetch {
    std::string url;
    std::uint64_t offset = 0;  // > 0: asks for the rest with a Range header
    std::uint64_t size = 0;
    Lane* lane = nullptr;  // the driving thread that runs it
    http::Batch::Id id = 0;
    std::int64_t counted = 0;  // what the answer took back from done_bytes (negative)
    std::uint64_t received = 0;  // body bytes received
    std::uint64_t base = 0;  // the file's length before the body: 0 after a 200
    bool answered = false;  // a 200 or 206 came, so the file is the answer's
    bool held = false;  // paused with a piece that did not fit
    bool unannounced = false;  // pieces came that the item was not woken for
    std::optional<AppError> error;
    bool cancelled = false;
    bool overrun = false;  // the body ran past `size`
    bool abandoned = false;  // the batch ended first
    std::chrono::steady_clock::time_point last_byte;  // or the start

    std::mutex lock;  // guards the fields below
    std::condition_variable changed;  // the item waits here
    std::string inbox;
    bool ready = false;  // the item is to take the inbox
    bool restart = false;  // a 200 to a ranged request: the file starts over
    bool paused = false;  // the item is to ask for a resume once it took the inbox
    bool halt = false;  // the item cannot go on: the transfer is to stop
    bool done = false;
};

// A driving thread: its own multi handle (with its connections) and its share of the
// transfers. Two of them split the receiving (TLS decryption above all) of a wide batch.
struct Lane {
    explicit Lane(const http::Client& client) : batch(client) {}
    http::Batch batch;
    // Requests handed to it and not yet ended: a new one goes to the lane with the fewest,
    // so each lane needs no more connections than its share of the slots.
    std::atomic<std::size_t> load{0};
    // Guarded by the Core's lock:
    std::deque<std::shared_ptr<Fetch>> waiting;  // requests not started yet
    std::vector<std::shared_ptr<Fetch>> poked;  // transfers to resume or stop
};

// What the driving threads and the items of one batch share.
struct Core {
    std::shared_ptr<ProgressCounters> counters;
    DownloadTimings timings;
    std::vector<std::unique_ptr<Lane>> lanes;  // fixed while the batch runs

    std::mutex m;  // guards everything below (and the lanes' queues)
    std::condition_variable changed;
    std::vector<DownloadItem> items;
    std::vector<bool> present;  // trusted targets found in place: counted without a task
    std::size_t next = 0;  // the next item in list order
    // Transfer slots: an item holds one from its start until its body is whole and checked,
    // so its sync and rename overlap the next item's transfer.
    std::size_t free_slots = 0;
    std::condition_variable slot_freed;
    std::size_t workers_running = 0;
    std::size_t lanes_running = 0;
    bool cancelled = false;  // the install's flag as the driving thread last saw it
    bool failed = false;  // an item failed: the others stop where they stand
    std::optional<AppError> first_error;
    std::stop_token cancel;  // the install's stop

    bool stopping() {
        std::lock_guard lock(m);
        return failed;
    }
    bool cancel_seen() {
        std::lock_guard lock(m);
        return cancelled;
    }
    // Waits for a transfer slot, with `m` held; false when the batch failed meanwhile.
    bool take_slot(std::unique_lock<std::mutex>& lock) {
        slot_freed.wait(lock, [&] { return failed || free_slots > 0; });
        if (failed) return false;
        --free_slots;
        return true;
    }
    void give_slot() {
        std::lock_guard lock(m);
        ++free_slots;
        slot_freed.notify_one();
    }
    // Hands a request to the driving thread with the least to do.
    void queue(std::shared_ptr<Fetch> f) {
        std::lock_guard lock(m);
        Lane* lane = lanes.front().get();
        for (const auto& l : lanes)
            if (l->load < lane->load) lane = l.get();
        ++lane->load;
        f->lane = lane;
        lane->waiting.push_back(std::move(f));
        lane->batch.wake();
    }
    // Hands a fetch to its driving thread for a resume or a stop.
    void poke(std::shared_ptr<Fetch> f) {
        std::lock_guard lock(m);
        Lane& lane = *f->lane;
        lane.poked.push_back(std::move(f));
        lane.batch.wake();
    }
    // With `m` held.
    void wake_lanes() {
        for (const auto& l : lanes) l->batch.wake();
    }
    static void end(Fetch& f) {
        std::lock_guard lock(f.lock);
        if (std::exchange(f.done, true)) return;
        if (f.lane) --f.lane->load;
        f.changed.notify_one();
    }
};

// An item that stopped because its batch ended: it reports nothing.
struct Abandoned {};

AppError io_from_errno(int err, const fs::path& file) { return AppError::from_errno(err, file.native()); }

Result<bool> matches(const fs::path& file, const DownloadItem& item) {
    auto actual = TRY(fsutil::hash_file_here(file, item.hash_kind));
    return fsutil::digest_matches(actual, item.expected_hash);
}

// Feeds the first `length` bytes of a file to a digest.
Status hash_prefix(const fs::path& file, std::uint64_t length, crypto::Hasher& digest) {
    auto f = TRY(fsutil::open_regular(file));
    std::vector<char> buf(std::min<std::uint64_t>(length, 1 << 20));
    while (length > 0) {
        ssize_t n = ::read(f.fd, buf.data(), std::min<std::uint64_t>(length, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_from_errno(errno, file));
        if (n == 0) return fail(AppError::io(file.native() + ": the partial download shrank"));
        digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

std::string file_name_text(const fs::path& target) { return text::decode_lossy(target.filename().native()); }

// To count an item: its whole size done, and one more file.
void count_item(ProgressCounters& counters, const DownloadItem& item) {
    counters.done_bytes += item.size;
    counters.files_done += 1;
}

// A regular file whose length equals the item's size counts as present (its digest aside); a
// folder, link or special file there never does, and the item's own steps remove it.
bool has_planned_length(const DownloadItem& item) {
    struct stat st {};
    return ::fstatat(AT_FDCWD, item.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == item.size;
}

constexpr std::string_view part_suffix = ".part";

fs::path part_path(const fs::path& target) {
    fs::path part = target;
    part += part_suffix;
    return part;
}

// The answer of a request: 200 starts the file over, 206 goes on after the resumed part.
bool on_head(Fetch& f, ProgressCounters& counters, const http::Head& head) {
    if (head.status == 200) {
        if (f.offset > 0) {
            counters.take_back(f.offset);
            f.counted -= static_cast<std::int64_t>(f.offset);
            std::lock_guard lock(f.lock);
            f.restart = true;
        }
        f.base = 0;
    } else if (head.status == 206) {
        f.base = f.offset;
    } else {
        f.error = AppError::network(fmt::format("download failed ({})", http::status_text(head.status)));
        return false;
    }
    f.answered = true;
    return true;
}

// A piece of the body, on the driving thread: handed to the item, or held while the item's
// inbox is full.
http::Piece on_body(Fetch& f, const std::stop_token& cancel, std::string_view piece) {
    if (cancel.stop_requested()) {
        f.cancelled = true;
        return http::Piece::stop;
    }
    if (f.base + f.received + piece.size() > f.size) {
        f.overrun = true;
        return http::Piece::stop;
    }
    {
        std::lock_guard lock(f.lock);
        if (f.halt) return http::Piece::stop;
        if (!f.inbox.empty() && f.inbox.size() + piece.size() > inbox_bytes) {
            f.paused = f.held = true;
            return http::Piece::later;
        }
        f.inbox.append(piece);
        if (f.inbox.size() >= wake_bytes && !f.ready) {
            f.ready = true;
            f.changed.notify_one();
        } else {
            f.unannounced = true;
        }
    }
    f.received += piece.size();
    f.last_byte = std::chrono::steady_clock::now();
    return http::Piece::taken;
}

// ---- the item -------------------------------------------------------------------

// An item runs on its slot's task, so its folder, file, sync and rename work happens on that
// thread, beside the other items', while the driving thread moves the bytes.
class ItemRun {
public:
    ItemRun(std::shared_ptr<Core> core, DownloadItem item) : core_(std::move(core)), item_(std::move(item)) {}
    // The slot is given back only now, so a failure is recorded before another item can take it.
    ~ItemRun() { release_slot(); }
    ItemRun(const ItemRun&) = delete;
    ItemRun& operator=(const ItemRun&) = delete;

    // Nothing, the item's error, or Abandoned when the batch ended under it.
    std::expected<void, std::variant<AppError, Abandoned>> run() {
        auto r = steps();
        if (abandoned_) return std::unexpected(Abandoned{});
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

private:
    void count_whole() { count_item(*core_->counters, item_); }

    void release_slot() {
        if (std::exchange(holding_, false)) core_->give_slot();
    }
    // False when the batch failed while waiting.
    bool hold_slot() {
        if (holding_) return true;
        std::unique_lock lock(core_->m);
        holding_ = core_->take_slot(lock);
        return holding_;
    }

    Status steps() {
        const fs::path& target = item_.target;
        const fs::path part = part_path(target);

        // 1-2. The folder, reached from its root's descriptor and never through a link, and a
        // present target of the right length; anything but a file in its place goes.
        part_ = TRY(files::open_parent(part, files::Create::yes));
        name_ = part_.name.substr(0, part_.name.size() - part_suffix.size());
        if (TRY(files::claim_file_at(part_.at(), name_, target)) == item_.size) {
            if (item_.trust_existing || TRY(matches(target, item_))) {
                count_whole();
                return {};
            }
        }
        if (core_->stopping()) return abandon();

        // 4. The copy shortcut: any failure falls back to the download.
        if (item_.copy_from) {
            if (fsutil::copy_file(*item_.copy_from, part)) {
                auto same = matches(part, item_);
                if (same && *same) {
                    TRY(place());
                    count_whole();
                    return {};
                }
            }
            ::unlinkat(part_.at(), part_.name.c_str(), 0);
        }

        // 5. Attempts.
        bool mismatch_retried = false;
        for (unsigned attempt = 1;; ++attempt) {
            if (core_->stopping() || !hold_slot()) return abandon();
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
                ::unlinkat(part_.at(), part_.name.c_str(), 0);  // a failed delete is ignored
                if (mismatch_retried) {
                    std::string text = fmt::format("{} does not match its expected hash", file_name_text(target));
                    if (outcome.overrun)
                        text += fmt::format(" (the answer ran past its published size of {} bytes)", item_.size);
                    return fail(AppError::integrity(std::move(text)));
                }
                mismatch_retried = true;
                continue;
            }
            // A failed transfer: pause and try again, four attempts in all.
            if (attempt >= 4) return fail(std::move(*outcome.error));
            if (!pause(core_->timings.retry_base * (1u << (attempt - 1)))) return abandon();
            if (core_->cancel.stop_requested()) return fail(AppError::cancelled());
        }
    }

    struct Outcome {
        enum Kind { placed, mismatch, failed, fatal, cancelled } kind;
        std::optional<AppError> error;
        bool overrun = false;  // a mismatch because the body was longer than the item
    };

    Outcome attempt_once(const fs::path& part, std::int64_t& counted) {
        // 3. Resume offset; an oversize ".part" starts over, and so does anything but our own
        // regular file (a link, a special file, a file with other hard links), removed first.
        std::uint64_t offset = 0;
        bool existed = false;
        if (struct stat st{}; ::fstatat(part_.at(), part_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            auto len = static_cast<std::uint64_t>(st.st_size);
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || len > item_.size) {
                if (auto removed = files::remove_at(part_.at(), part_.name, part); !removed)
                    return {Outcome::failed, std::move(removed.error())};
            } else {
                offset = len;
                existed = true;
            }
        }
        if (offset > 0) {
            core_->counters->done_bytes += offset;
            counted += static_cast<std::int64_t>(offset);
        }

        if (!existed || offset < item_.size) {
            auto fetch = std::make_shared<Fetch>();
            fetch->url = item_.url;
            fetch->offset = offset;
            fetch->size = item_.size;
            // The file is opened here rather than on the driving thread: a resume appends to our
            // own regular file, a fresh start creates it (and removes it again below when no
            // answer came to fill it).
            auto opened =
                files::open_for_write(part_, offset > 0 ? files::WriteMode::append : files::WriteMode::truncate);
            if (!opened) return {Outcome::failed, std::move(opened.error())};
            // Of every byte the file holds: the resumed part read back first, then each piece as
            // it is written, so what is checked is exactly what was written.
            crypto::Hasher digest(digest_of(item_.hash_kind));
            if (offset > 0) {
                if (auto hashed = hash_prefix(part, offset, digest); !hashed)
                    return {Outcome::failed, std::move(hashed.error())};
            }
            core_->queue(fetch);
            const Written written = receive(fetch, opened->fd, digest, counted);
            counted += fetch->counted;
            const bool whole = !fetch->abandoned && !fetch->error && !fetch->cancelled && !fetch->overrun &&
                               !written.error && !written.cancelled;
            const bool same = whole && fsutil::digest_matches(digest.hex(), item_.expected_hash);
            // The body is in and checked: the next item may transfer while this one syncs.
            if (same) release_slot();
            int fd = opened->release();
            std::optional<AppError> closed;
            if (same && ::fsync(fd) != 0) closed = io_from_errno(errno, part);
            if (::close(fd) != 0 && same && !closed) closed = io_from_errno(errno, part);
            if (!existed && !fetch->answered) ::unlinkat(part_.at(), part_.name.c_str(), 0);
            if (fetch->abandoned) {
                abandoned_ = true;
                return {Outcome::failed, std::nullopt};
            }
            if (fetch->cancelled || written.cancelled) return {Outcome::cancelled, std::nullopt};
            if (fetch->overrun) return {Outcome::mismatch, std::nullopt, true};
            if (fetch->error) return {Outcome::failed, std::move(fetch->error)};
            if (written.error) return {Outcome::failed, written.error};
            if (!same) return {Outcome::mismatch, std::nullopt};
            if (closed) return {Outcome::failed, std::move(closed)};
        } else {
            // 5.4. A whole ".part" from an earlier run: no request, read back for the check.
            auto same = matches(part, item_);
            if (!same) return {Outcome::fatal, std::move(same.error())};
            if (!*same) return {Outcome::mismatch, std::nullopt};
        }

        // 8. The file is whole and checked: put it in place.
        if (auto placed = place(); !placed) return {Outcome::fatal, std::move(placed.error())};
        return {Outcome::placed, std::nullopt};
    }

    // Renames the checked ".part" over the target, within the folder opened for both.
    Status place() {
        if (::renameat(part_.at(), part_.name.c_str(), part_.at(), name_.c_str()) != 0)
            return fail(io_from_errno(errno, item_.target));
        return {};
    }

    struct Written {
        std::optional<AppError> error;  // of the file: the rest of the transfer is dropped
        bool cancelled = false;
    };

    // Writes what the driving thread hands over, piece by piece, until the transfer ended.
    Written receive(const std::shared_ptr<Fetch>& f, int fd, crypto::Hasher& digest, std::int64_t& counted) {
        Written out;
        std::string pieces;
        std::uint64_t unsynced = 0;
        for (;;) {
            bool restart = false, resume = false, finished = false;
            {
                std::unique_lock lock(f->lock);
                f->changed.wait(lock, [&] { return f->ready || f->restart || f->done; });
                f->ready = false;
                restart = std::exchange(f->restart, false);
                resume = std::exchange(f->paused, false);
                finished = f->done;
                pieces.swap(f->inbox);
            }
            const bool going = !out.error && !out.cancelled;
            if (going && restart) {
                // The whole file comes again: the resumed part goes, from the file and the digest.
                if (::ftruncate(fd, 0) != 0) out.error = io_from_errno(errno, part_.path);
                digest = crypto::Hasher(digest_of(item_.hash_kind));
            }
            if (!out.error && !out.cancelled && !pieces.empty()) {
                if (core_->cancel.stop_requested()) {
                    out.cancelled = true;
                } else if (auto w = fsutil::write_all(fd, pieces, part_.path); !w) {
                    out.error = std::move(w.error());
                } else {
                    digest.update(pieces);
                    counted += static_cast<std::int64_t>(pieces.size());
                    core_->counters->done_bytes += pieces.size();
                    // Starts the writing only; a failure shows at the sync.
                    if ((unsynced += pieces.size()) >= writeback_bytes) {
                        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                        unsynced = 0;
                    }
                }
            }
            pieces.clear();
            if (finished) return out;
            if (going && (out.error || out.cancelled)) {
                {
                    std::lock_guard lock(f->lock);
                    f->halt = true;
                }
                core_->poke(f);
            } else if (resume) {
                core_->poke(f);
            }
        }
    }

    // False when the batch ended during the pause. A cancel ends the pause at once: the
    // longer pauses outlast the second within which a cancel must be seen.
    bool pause(std::chrono::milliseconds d) {
        // Before the lock: a cancel already made runs this at once, on this thread.
        std::stop_callback wake(core_->cancel, [core = core_.get()] {
            std::lock_guard lock(core->m);  // so the pause cannot miss it between its look and its sleep
            core->changed.notify_all();
        });
        std::unique_lock lock(core_->m);
        core_->changed.wait_for(lock, d, [&] { return core_->failed || core_->cancel.stop_requested(); });
        return !core_->failed;
    }

    std::unexpected<AppError> abandon() {
        abandoned_ = true;
        return fail(AppError::cancelled());
    }

    std::shared_ptr<Core> core_;
    DownloadItem item_;
    // The target's folder, open, with the ".part" file's name in it; and the target's name.
    files::Entry part_;
    std::string name_;
    bool holding_ = true;  // a transfer slot, taken by the worker that started the item
    bool abandoned_ = false;
};

// A worker: with a transfer slot, starts the next item in list order, until none is left or
// one failed. Twice as many workers as slots, so items that sync leave their slot to others.
void run_worker(const std::shared_ptr<Core>& core) {
    for (;;) {
        DownloadItem item;
        {
            std::unique_lock lock(core->m);
            if (!core->take_slot(lock)) break;
            // Trusted targets in place are counted in their turn, without the item's steps.
            while (!core->failed && core->next < core->items.size() && core->present[core->next])
                count_item(*core->counters, core->items[core->next++]);
            if (core->failed || core->next == core->items.size()) {
                ++core->free_slots;
                core->slot_freed.notify_one();
                break;
            }
            item = std::move(core->items[core->next++]);
        }
        ItemRun run(core, std::move(item));
        auto r = run.run();
        if (r) continue;
        if (std::holds_alternative<AppError>(r.error())) {
            std::lock_guard lock(core->m);
            if (!core->failed) {
                core->failed = true;
                core->first_error = std::get<AppError>(std::move(r.error()));
            }
            core->changed.notify_all();
            core->slot_freed.notify_all();
        }
        break;
    }
    std::lock_guard lock(core->m);
    --core->workers_running;
    core->changed.notify_all();
    core->wake_lanes();
}

// ---- the driving thread -------------------------------------------------------------

// Starts a request on the batch; everything it calls runs on this thread.
void start_fetch(http::Batch& batch, Core& core, std::shared_ptr<Fetch> f,
                 std::map<http::Batch::Id, std::shared_ptr<Fetch>>& running, const std::stop_token& cancel) {
    http::Request request;
    request.url = f->url;
    // A longer answer is cut off by the client (a resumed one is never longer than a whole one).
    request.max_body_bytes = f->size;
    // Sent by hand: libcurl's own resume option refuses the 200 that restarts a file.
    if (f->offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", f->offset));
    f->last_byte = std::chrono::steady_clock::now();

    http::Batch::Handlers h;
    h.on_head = [f, counters = core.counters](const http::Head& head) { return on_head(*f, *counters, head); };
    h.on_body = [f, cancel](std::string_view piece) { return on_body(*f, cancel, piece); };
    h.on_done = [f](std::expected<http::Head, http::Error> r) {
        if (!r && r.error().kind == http::Error::Kind::too_large) f->overrun = true;
        if (!r && !f->cancelled && !f->overrun && !f->error) f->error = api::map_transport_error(r.error());
        Core::end(*f);
    };
    auto id = batch.start(std::move(request), std::move(h));
    if (!id) {
        f->error = api::map_transport_error(id.error());
        Core::end(*f);
        return;
    }
    f->id = *id;
    running.emplace(*id, std::move(f));
}

// Runs one lane until every item has ended: starts what the items hand over, moves bytes,
// and ends transfers that fail, stall or are cancelled.
void drive(Core& core, Lane& lane, const std::stop_token& cancel) {
    http::Batch& batch = lane.batch;
    std::map<http::Batch::Id, std::shared_ptr<Fetch>> running;
    auto drop_all = [&](auto mark) {
        std::lock_guard lock(core.m);
        for (auto& [id, f] : running) {
            batch.stop(id);
            mark(*f);
            Core::end(*f);
        }
        running.clear();
        for (auto& f : lane.waiting) {
            mark(*f);
            Core::end(*f);
        }
        lane.waiting.clear();
        core.changed.notify_all();
    };

    for (;;) {
        std::vector<std::shared_ptr<Fetch>> to_start, poked;
        bool cancel_now = cancel.stop_requested();
        bool failed = false;
        {
            std::lock_guard lock(core.m);
            if (cancel_now) core.cancelled = true;
            failed = core.failed;
            if (core.workers_running == 0) break;
            while (!failed && !lane.waiting.empty()) {
                to_start.push_back(std::move(lane.waiting.front()));
                lane.waiting.pop_front();
            }
            poked.swap(lane.poked);
        }
        // An item that took its inbox lets its paused transfer go on; one that cannot write
        // stops it.
        for (auto& f : poked) {
            if (f->done) continue;
            bool halt = false;
            {
                std::lock_guard lock(f->lock);
                halt = f->halt;
            }
            if (halt) {
                batch.stop(f->id);
                Core::end(*f);
            } else if (std::exchange(f->held, false)) {
                f->last_byte = std::chrono::steady_clock::now();
                batch.resume(f->id);
            }
        }
        if (failed) {
            drop_all([](Fetch& f) { f.abandoned = true; });
        } else {
            for (auto& f : to_start) start_fetch(batch, core, std::move(f), running, cancel);
            // A transfer that waits for bytes still ends promptly on cancel.
            if (cancel_now && !running.empty()) drop_all([](Fetch& f) { f.cancelled = true; });
        }
        batch.perform(std::chrono::milliseconds(0));
        // Whatever came in this turn goes to the items now.
        for (auto& [id, f] : running) {
            if (!std::exchange(f->unannounced, false)) continue;
            std::lock_guard lock(f->lock);
            if (f->ready || f->inbox.empty()) continue;
            f->ready = true;
            f->changed.notify_one();
        }
        // A transfer that moved no byte for the stall limit fails like a transport failure.
        // (libcurl's low-speed limit averages over seconds of history, so a burst followed by
        // silence would go unnoticed for much longer.)
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, f] : running) {
            // A paused transfer waits for its item, not for the server.
            if (f->done || f->held || now - f->last_byte < core.timings.stall) continue;
            batch.stop(id);
            f->error = AppError::network("timed out");
            Core::end(*f);
        }
        // Finished requests leave the running set (only this thread ends them).
        std::erase_if(running, [&](const auto& kv) { return kv.second->done; });
        std::unique_lock lock(core.m);
        if (failed) {
            // Wait for the items to notice, without spinning.
            core.changed.wait_for(lock, loop_tick, [&] { return core.workers_running == 0; });
            continue;
        }
        // Waits for bytes only when nothing was handed over meanwhile: a request an item
        // queued starts before another pass over the running transfers' bytes.
        const bool queued = !lane.waiting.empty() || !lane.poked.empty() || core.workers_running == 0;
        lock.unlock();
        if (!queued) batch.wait(loop_tick);
    }
}

Status run_batch(std::vector<DownloadItem> items, const http::Client& client,
                 std::shared_ptr<ProgressCounters> counters, const std::stop_token& cancel, std::size_t concurrency,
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
    core->cancel = cancel;
    core->present = std::move(*trusted_present);
    core->items = std::move(items);
    const std::size_t slots = std::min(concurrency, core->items.size());
    const std::size_t lanes = slots >= min_slots_for_two_lanes ? 2 : 1;
    for (std::size_t i = 0; i < lanes; ++i) core->lanes.push_back(std::make_unique<Lane>(client));
    {
        std::lock_guard lock(core->m);
        core->free_slots = slots;
        core->workers_running = 2 * slots;
        core->lanes_running = lanes - 1;
    }
    for (std::size_t i = 0; i < 2 * slots; ++i) runtime::spawn([core] { run_worker(core); });
    // This thread drives the first lane; each other lane has a thread of its own.
    for (std::size_t i = 1; i < lanes; ++i)
        runtime::spawn([core, i, cancel] {
            drive(*core, *core->lanes[i], cancel);
            std::lock_guard lock(core->m);
            --core->lanes_running;
            core->changed.notify_all();
        });
    drive(*core, *core->lanes.front(), cancel);
    std::unique_lock lock(core->m);
    core->changed.wait(lock, [&] { return core->lanes_running == 0; });
    // No item is left to touch the lanes: their multi handles go back to the client now, with
    // their connections, for its next batch.
    core->lanes.clear();
    if (core->first_error) return fail(std::move(*core->first_error));
    return {};
}

}  // namespace

Status download_all(std::vector<DownloadItem> items, const http::Client& client,
                    std::shared_ptr<ProgressCounters> counters, std::stop_token cancel, std::size_t concurrency,
                    const DownloadTimings& timings) {
    std::uint64_t total = 0;
    for (const auto& it : items) total += it.size;
    counters->files_total += items.size();
    counters->total_bytes += total;
    return run_batch(std::move(items), client, std::move(counters), cancel, concurrency, timings);
}

}  // namespace download
}  // namespace qelm::installer
