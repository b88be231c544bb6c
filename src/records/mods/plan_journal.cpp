#include "records/mods/plan_journal.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"

namespace qelm::mods {
namespace fs = std::filesystem;

namespace {

// One rename of a plan: the part file becomes `name`; what lay at `name` waits as `kept`
// until the plan is done, so an undo can put it back.
struct PlanStep {
    std::string part;
    std::string name;
    std::optional<std::string> kept;
    static const json::Codec<PlanStep> codec;
};

struct PlanJournal {
    std::vector<PlanStep> steps;
    // The SHA-256 of the index file before the plan ("" without one). An older launcher's
    // journal names no other; it is still written for such a launcher.
    std::string index_before;
    // The SHA-256 of the index file the plan writes: once the file is exactly this one, the
    // plan is done but for its deletions. Whatever merely changed the file tells nothing.
    std::optional<std::string> index_after;
    // Package files the written index no longer names.
    std::vector<std::string> replaced;
};

constexpr auto plan_step =
    json::describe<PlanStep>({"PlanStep"}, json::req("part", &PlanStep::part), json::req("name", &PlanStep::name),
                             json::opt("kept", &PlanStep::kept));
constinit const json::Codec<PlanStep> PlanStep::codec = json::codec<plan_step>;

constexpr auto plan_journal = json::describe<PlanJournal>({"PlanJournal"}, json::req("steps", &PlanJournal::steps),
                                                          json::req("index_before", &PlanJournal::index_before),
                                                          json::opt("index_after", &PlanJournal::index_after),
                                                          json::req("replaced", &PlanJournal::replaced));

// The most a journal holds (a step per package of the plan, which has no bound of its own): its
// reader's cap, which its writer keeps to.
constexpr std::uint64_t max_journal_bytes = fsutil::max_document_bytes;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string index_digest(const fs::path& dir) {
    return fsutil::hash_file_here(dir / index_file_name, fsutil::HashKind::Sha256).value_or(std::string());
}

// An older launcher's journal names only the index before its plan, so that plan counts as
// written only where the index provably is its own: every rename done, each package it put in
// place recorded under its name with the file's digest, and nothing it replaced recorded.
bool older_plan_written(const fs::path& dir, const PlanJournal& j, const std::string& index_now) {
    if (index_now.empty() || index_now == j.index_before) return false;
    const std::vector<InstalledMod> index = load_index(dir);
    std::unordered_map<std::string_view, const InstalledMod*> by_name;  // the first record of each name
    for (const InstalledMod& m : index) by_name.try_emplace(m.file_name, &m);
    auto record = [&](const std::string& name) -> const InstalledMod* {
        auto r = by_name.find(name);
        return r == by_name.end() ? nullptr : r->second;
    };
    for (const auto& s : j.steps) {
        const InstalledMod* r = record(s.name);
        if (present(dir / s.part) || !r) return false;
        auto digest = fsutil::hash_file_here(dir / s.name, fsutil::HashKind::Sha256);
        if (!digest || *digest != r->sha256) return false;
    }
    return std::none_of(j.replaced.begin(), j.replaced.end(), record);
}

// Whether the index on disk is the one the plan wrote. A plan whose index is the one it
// found cannot be told done by its index, and an undo then leaves the index true all the same.
bool plan_written(const fs::path& dir, const PlanJournal& j) {
    std::string now = index_digest(dir);
    if (!j.index_after) return older_plan_written(dir, j, now);
    return now == *j.index_after && *j.index_after != j.index_before;
}

// Every name joins the folder as one plain segment of the kind its place holds: the
// journal lies in a folder others can write to.
bool well_formed(const PlanJournal& j) {
    auto plain = [](const std::string& n) { return is_plain_file_name(n); };
    for (const auto& s : j.steps)
        if (!plain(s.part) || !is_part_name(s.part) || !check_package_file_name(s.name) ||
            (s.kept && (!plain(*s.kept) || !s.kept->ends_with(".kept"))))
            return false;
    for (const auto& r : j.replaced)
        if (!plain(r)) return false;
    return true;
}

// Puts back what the plan's renames changed, last first. Safe to repeat: a step is undone
// only as far as it was done.
Status undo(const fs::path& dir, const PlanJournal& j) {
    for (auto s = j.steps.rbegin(); s != j.steps.rend(); ++s) {
        if (s->kept) {
            // What lay at the name goes back over whatever the plan put there.
            if (present(dir / *s->kept)) TRY(files::rename(dir / *s->kept, dir / s->name));
        } else if (!present(dir / s->part) && present(dir / s->name)) {
            // Nothing lay at the name, so what is there now is the plan's: back to its part
            // file, which its writer (or, once it is gone, the next lock) removes.
            TRY(files::rename(dir / s->name, dir / s->part));
        }
    }
    return {};
}

// The plan's index is written: what it replaced goes. A file that cannot be deleted stays.
void finish(const fs::path& dir, const PlanJournal& j) {
    for (const auto& s : j.steps)
        if (s.kept) (void)files::remove_tree(dir / *s.kept);
    for (const auto& name : j.replaced) remove_package_file(dir, name);
}

Status remove_journal(const fs::path& dir) { return files::remove_tree(dir / plan_file_name); }

}  // namespace

Status settle_plan(const fs::path& dir) {
    const fs::path file = dir / plan_file_name;
    if (!present(file)) return {};
    auto journal = json::read_file(file, max_journal_bytes, [](const json::Value& v) { return plan_journal.read(v); });
    if (!journal || !well_formed(*journal)) {
        // Not one this launcher wrote: kept for the player, never acted on.
        TRY(fsutil::move_aside(file));
        return {};
    }
    // An index another hand changed meanwhile stays as that hand left it: the next listing
    // brings it in step with the folder.
    if (plan_written(dir, *journal)) {
        finish(dir, *journal);
    } else {
        TRY(undo(dir, *journal));
    }
    return remove_journal(dir);
}

namespace {

// The stat of a package the plan has just put in place, once it can stand for the file: the
// file changed last as it took its name, so the clock's present tick is waited out first (a few
// ms at most).
std::optional<FileStat> settled_stat(const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        auto stat = stat_of(file);
        if (!stat || settled(*stat)) return stat;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes the plan's index again with what its packages' files now are, so no reading reads them
// again. Only a cache of the files: a failure leaves them to be read once more.
void note_stats(const ModsDirLock& held, ModIndex& index, std::span<PartFile> parts) {
    bool any = false;
    for (const PartFile& p : parts)
        for (InstalledMod& m : index.mods)
            if (m.file_name == p.name() && !m.unreadable) {
                m.stat = settled_stat(held.dir() / m.file_name);
                any = any || m.stat.has_value();
            }
    if (any) (void)save_index(held, index);
}

}  // namespace

Status put_in_place(const ModsDirLock& held, std::span<PartFile> parts, ModIndex index,
                    const std::vector<std::string>& replaced) {
    const fs::path& dir = held.dir();
    PlanJournal journal;
    std::set<std::string> names;
    for (const PartFile& p : parts) {
        // A folder where a package belongs would stop the renames half-way: refused first.
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(dir / p.name_, ec)))
            return fail(AppError::from_errno(EISDIR, (dir / p.name_).native()));
        PlanStep step{p.part_, p.name_, std::nullopt};
        // Whatever stands at the name now, or will once an earlier step put it there.
        if (names.contains(p.name_) || present(dir / p.name_))
            step.kept = fmt::format("{}.{}.kept", p.name_, crypto::to_hex(crypto::random_bytes(6)));
        names.insert(p.name_);
        journal.steps.push_back(std::move(step));
    }
    for (const auto& r : replaced)
        if (!names.contains(r)) journal.replaced.push_back(r);
    journal.index_before = index_digest(dir);
    journal.index_after = crypto::sha256_hex(TRY(index_text(index)));
    TRY(fsutil::write_json_atomic(dir / plan_file_name, plan_journal.write(journal), max_journal_bytes, &held.hold()));

    auto seam = [](std::size_t step) -> Status { return test_seam::plan_step ? test_seam::plan_step(step) : Status{}; };
    Status done = [&]() -> Status {
        for (std::size_t i = 0; i < journal.steps.size(); ++i) {
            const PlanStep& s = journal.steps[i];
            TRY(seam(i));
            if (s.kept) TRY(files::rename(dir / s.name, dir / *s.kept));
            TRY(files::rename(dir / s.part, dir / s.name));
        }
        TRY(seam(journal.steps.size()));
        return save_index(held, index);
    }();
    if (!done) {
        // Left for the folder's next lock when the undo cannot be done now.
        if (undo(dir, journal)) (void)remove_journal(dir);
        return done;
    }
    (void)seam(journal.steps.size() + 1);
    for (PartFile& p : parts) {
        p.part_.clear();
        p.file_.reset();
    }
    finish(dir, journal);
    // A journal that stays is finished again by the next lock.
    (void)remove_journal(dir);
    note_stats(held, index, parts);
    return {};
}

}  // namespace qelm::mods
