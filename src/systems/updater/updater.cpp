#include "systems/updater/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/lib/process_start.hpp"
#include "records/versions/version.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/whatwg_url.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/updater/minisign.hpp"

namespace qelm::updater {
namespace {

namespace fs = std::filesystem;

// Without a size in the update document, the most a download may bring.
constexpr std::uint64_t max_download_bytes = 512ull << 20;

AppError update_error(std::string_view text) { return AppError::network(fmt::format("update: {}", text)); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

struct UpdateDocument {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> size;

    static const json::Reader<UpdateDocument> codec;
};

constexpr auto update_document =
    json::describe<UpdateDocument>({"UpdateDocument"}, json::req("version", &UpdateDocument::version),
                                   json::opt("notes", &UpdateDocument::notes),
                                   json::opt("pub_date", &UpdateDocument::pub_date),
                                   json::req("url", &UpdateDocument::url),
                                   json::req("signature", &UpdateDocument::signature),
                                   json::opt("size", &UpdateDocument::size));
constinit const json::Reader<UpdateDocument> UpdateDocument::codec = json::reader<update_document>;

// An https URL's text, or the reason it is not one.
Checked<std::string> https_url(std::string_view text, std::string_view what) {
    std::string error;
    auto url = whatwg::parse(text, &error);
    if (!url) return std::unexpected(fmt::format("{} is not a URL: {}", what, error));
    if (url->scheme != "https") return std::unexpected(fmt::format("insecure protocol: {} must use https", what));
    return url->href();
}

// ---- installing --------------------------------------------------------------------

std::string sys_error(std::string_view what, const fs::path& p) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// The new launcher's file while it is written beside the old one. It is written through one
// descriptor and held locked through another, read-only one: the writer is closed before
// the file takes the launcher's name, since starting a file still open for writing fails
// ("Text file busy"), while the lock stays until the rename is done.
class TempFile {
public:
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
        if (lock >= 0) ::close(lock);
    }
    void keep() { path.clear(); }
    // Closes the writing descriptor; the file is complete once this succeeds.
    Checked<void> close_writer() {
        int closing = std::exchange(fd, -1);
        if (::close(closing) != 0) return std::unexpected(sys_error("cannot write", path));
        return {};
    }
    int fd = -1;
    int lock = -1;
    fs::path path;
};

Checked<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Whether `name` is `prefix` followed by the six letters or digits mkstemp puts in.
bool is_download_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// What updates cut short may have left in the folder that holds the launcher's file: the
// regular files of exactly the name an update gives its download, as the folder lists them.
// None where the folder cannot be read.
struct Downloads {
    files::UniqueFd dir;
    std::vector<std::string> names;
};

Downloads downloads_beside(const fs::path& folder, std::string_view prefix) {
    // The folder the launcher's file lies in is none of the launcher's own, and its path is
    // resolved already: it is only listed here.
    Downloads found{files::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (found.dir.get() < 0) return found;
    auto names = files::list_folder(found.dir.get(), folder);
    if (!names) return found;
    struct stat st {};
    for (std::string& name : *names)
        if (is_download_name(name, prefix) && ::fstatat(found.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            found.names.push_back(std::move(name));
    return found;
}

// Removes those of `found` that no running update holds locked, each still the same regular
// file at its name. Links and anything else under such a name are left alone; failures are
// ignored. The caller holds the update's lock (`hold_launcher`).
void remove_stale_downloads(const Downloads& found) {
    const int dir = found.dir.get();
    for (const std::string& name : found.names) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {
        }, now{};
        // Still the same regular file at the name, and no update is writing it.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
            now.st_ino == opened.st_ino)
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
}

AppError already_installing() { return AppError::conflict("An update is already being installed"); }

// One update at a time replaces the launcher, across processes as within one (`InstallTurn`),
// from its clean-up to its rename, so no clean-up ever meets a download that another update
// has made and not locked yet: the lock file beside the launcher, taken without waiting and as
// every lock of the launcher is, which also holds in a folder that can be written but not
// read. None while another update holds it, and with `LockMakes::nothing` none where no lock
// file stands; a lock that cannot be taken is an error naming it.
Checked<std::optional<fsutil::LockHold>> hold_launcher(const fs::path& file,
                                                       fsutil::LockMakes makes = fsutil::LockMakes::folders) {
    const fs::path lock = file.parent_path() / fmt::format(".{}.update.lock", file.filename().string());
    auto held = fsutil::lock_file_until(lock, {}, std::chrono::steady_clock::now(), makes);
    if (!held) return std::unexpected(held.error().text());
    return std::move(*held);
}

// The launcher's file as an update replaces it: links resolved, where they can be.
fs::path resolved(const fs::path& target) {
    std::error_code ec;
    fs::path canonical = fs::canonical(target, ec);
    return ec ? target : canonical;
}

// What the new launcher's file is called beside `file` while it is written, before mkstemp's
// six letters.
std::string download_prefix(const fs::path& file) { return "." + file.filename().string() + ".update-"; }

}  // namespace

constexpr auto update_info =
    json::describe<UpdateInfo>({"UpdateInfo"}, json::req("version", &UpdateInfo::version),
                               json::req("current_version", &UpdateInfo::current_version),
                               json::opt("notes", &UpdateInfo::notes), json::opt("date", &UpdateInfo::date));
constinit const json::Writer<UpdateInfo> UpdateInfo::codec = json::writer<update_info>;

std::string endpoint_for(std::string_view api_base) {
    return fmt::format("{}/releases/launcher/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", api_base);
}

bool is_newer(std::string_view offered, std::string_view current) {
    auto a = versions::parse_version(offered), b = versions::parse_version(current);
    return a.valid && b.valid && versions::compare_versions(a, b) > 0;
}

std::optional<std::string> format_release_date(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        if (at + n > t.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(t[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::string fraction;
    if (at < t.size() && t[at] == '.') {
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction.push_back(t[at++]);
        if (fraction.empty()) return std::nullopt;
    }
    if (fraction.size() > 9) fraction.resize(9);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    std::string offset;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
        offset = "+00:00:00";
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && t[at + 3] == ':') {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = fmt::format("{}{:02}:{:02}:00", t[at], *oh, *om);
    } else {
        return std::nullopt;
    }
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute, *second, fraction,
                       offset);
}

Result<std::optional<Update>> check(const UpdaterConfig& config) {
    if (!config.public_key) return std::nullopt;
    std::string error;
    if (!whatwg::parse(config.endpoint, &error)) return fail(AppError::invalid(fmt::format("bad url: {}", error)));

    std::string endpoint = config.endpoint;
    replace_all(endpoint, "{{target}}", "linux");
    replace_all(endpoint, "{{arch}}", "x86_64");
    replace_all(endpoint, "{{current_version}}", config.current_version);
    auto url = https_url(endpoint, "the update endpoint");
    if (!url) return fail(update_error(url.error()));

    auto reply = fetch(*url, config.transfer);
    if (!reply) return fail(update_error(reply.error()));
    if (reply->status == 204) return std::nullopt;
    if (reply->status != 200)
        return fail(update_error(fmt::format("Update server answered with status: {}", reply->status_text)));
    auto value = json::parse_value(reply->body);
    auto doc =
        value ? json::decode<UpdateDocument>(*value) : json::Decoded<UpdateDocument>(std::unexpected(value.error()));
    if (!doc) return fail(update_error(fmt::format("invalid update document: {}", doc.error())));
    if (!versions::parse_version(doc->version).valid)
        return fail(update_error(fmt::format("invalid version in the update document: {:?}", doc->version)));
    if (!is_newer(doc->version, config.current_version)) return std::nullopt;

    Update u{.version = doc->version,
             .current_version = config.current_version,
             .notes = doc->notes,
             .date = std::nullopt,
             .url = doc->url,
             .signature = doc->signature,
             .size = doc->size};
    if (doc->pub_date) {
        u.date = format_release_date(*doc->pub_date);
        if (!u.date)
            return fail(update_error(fmt::format("invalid pub_date in the update document: {:?}", *doc->pub_date)));
    }
    return u;
}

namespace {

// What an update needs from the update document before it touches a file: the key and the
// signature, parsed, and the download's https URL.
struct Signed {
    MinisignKey key;
    MinisignSignature signature;
    std::string url;
};

Checked<Signed> read_signed(const UpdaterConfig& config, const Update& update) {
    if (!config.public_key) return std::unexpected("no updater key is configured");
    auto key = parse_public_key(*config.public_key);
    if (!key) return std::unexpected("invalid updater key: " + key.error());
    // The document carries the signature file as Base64; its plain text is accepted too.
    std::string sig_text = update.signature;
    if (auto bytes = crypto::base64_decode(update.signature))
        sig_text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto sig = parse_signature(sig_text);
    if (!sig) return std::unexpected("invalid signature: " + sig.error());
    return Signed{*key, *sig, TRY(https_url(update.url, "the download"))};
}

// Whether another update installed this release since this process started: the launcher's
// file is no longer the one it started from, and what stands there now is the release offered.
// A file replaced by anything else (a package upgrade) is still updated as the launcher's own.
bool installed_meanwhile(const fs::path& file, const std::optional<lib::FileIdentity>& started_from,
                         const Signed& offered) {
    if (started_from && lib::FileIdentity::of(file) == started_from) return false;
    return verify_file(offered.key, offered.signature, file).has_value();
}

}  // namespace

Status download_and_install(const UpdaterConfig& config, const Update& update, const fs::path& target,
                            const std::optional<lib::FileIdentity>& started_from, const ProgressFn& on_progress) {
    const fs::path file = resolved(target);
    auto held = hold_launcher(file);
    if (!held) return fail(update_error(held.error()));
    if (!*held) return fail(already_installing());
    const fsutil::LockHold& lock = **held;
    auto offered = read_signed(config, update);
    if (!offered) return fail(update_error(offered.error()));
    // Decided on a check made before this lock was had: another update may have landed since.
    if (installed_meanwhile(file, started_from, *offered)) return fail(already_installing());

    TempFile tmp;
    auto written = [&]() -> Checked<void> {
        struct stat old {};
        mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
        mode |= (mode & 0444) >> 2;  // a launcher must be runnable by whoever may read it

        // The new file is written beside the old one, so the final rename is atomic. It stays
        // locked while this update runs, so no update can take it for what an interrupted one
        // left behind, the only kind a clean-up removes.
        const std::string prefix = download_prefix(file);
        remove_stale_downloads(downloads_beside(file.parent_path(), prefix));
        std::string pattern = (file.parent_path() / (prefix + "XXXXXX")).string();
        // Close-on-exec: a child started meanwhile must not keep the new file open for writing.
        tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (tmp.fd < 0) return std::unexpected(sys_error("cannot write beside", file));
        tmp.path = pattern;
        if (test_seam::download_created) test_seam::download_created();
        // The same file again, read-only, through our own descriptor rather than its name, so
        // nothing planted in the folder meanwhile can be opened in its place.
        tmp.lock = ::open(fmt::format("/proc/self/fd/{}", tmp.fd).c_str(), O_RDONLY | O_CLOEXEC);
        if (tmp.lock < 0) return std::unexpected(sys_error("cannot open", tmp.path));
        ::flock(tmp.lock, LOCK_EX | LOCK_NB);

        std::uint64_t received = 0;
        std::string write_error;
        auto fetched = download(
            offered->url, config.transfer, update.size.value_or(max_download_bytes),
            [&](std::string_view piece) {
                auto w = write_all(tmp.fd, piece);
                if (!w) write_error = w.error();
                return w.has_value();
            },
            [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                received += length;
                on_progress(received, total);
            });
        // The file's own failure first: the transfer only knows that its sink stopped.
        if (!write_error.empty())
            return std::unexpected(fmt::format("cannot write {}: {}", tmp.path.string(), write_error));
        TRY(std::move(fetched));
        if (::fsync(tmp.fd) != 0) return std::unexpected(sys_error("cannot write", tmp.path));

        TRY(verify_file(offered->key, offered->signature, tmp.path));

        if (::fchmod(tmp.fd, mode) != 0) return std::unexpected(sys_error("cannot set the mode of", tmp.path));
        return tmp.close_writer();
    }();
    if (!written) return fail(update_error(written.error()));
    // Only while no other update can hold a lock of its own; where one may, the update fails as
    // every guarded change does, naming the lock file.
    TRY(lock.check());
    if (::rename(tmp.path.c_str(), file.c_str()) != 0) return fail(update_error(sys_error("cannot replace", file)));
    tmp.keep();
    if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

namespace {

// The one install that may run in this process: held from before the source is asked until
// it is done, whatever the source.
class InstallTurn {
public:
    InstallTurn() : held_(!taken.exchange(true)) {}
    ~InstallTurn() {
        if (held_) taken = false;
    }
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;
    explicit operator bool() const { return held_; }

private:
    static inline std::atomic<bool> taken{false};
    bool held_;
};

class UpdateServer final : public UpdateSource {
public:
    Result<std::optional<UpdateInfo>> check(const UpdaterConfig& config) const override {
        auto update = TRY(updater::check(config));
        if (!update) return std::nullopt;
        return UpdateInfo::of(*update);
    }

private:
    Status install_offered(const UpdaterConfig& config, const ProgressFn& on_progress) const override {
        auto update = TRY(updater::check(config));
        if (!update) return fail(AppError::not_found("No update available"));
        auto program = lib::launcher_program();
        if (!program) return fail(AppError::network("update: cannot find the launcher's own file"));
        return download_and_install(config, *update, *program, lib::start_info().program, on_progress);
    }
};

}  // namespace

void remove_abandoned_downloads(const fs::path& target) {
    const fs::path file = resolved(target);
    // Looked for first: a start with nothing left to sweep never holds the updates' lock, which
    // an update starting elsewhere would then find taken.
    const Downloads found = downloads_beside(file.parent_path(), download_prefix(file));
    if (found.names.empty()) return;
    // Never beside a live update, and never waiting for one; nothing is made for it.
    auto held = hold_launcher(file, fsutil::LockMakes::nothing);
    if (held && *held) remove_stale_downloads(found);
}

bool can_replace(const fs::path& file) {
    const fs::path folder = resolved(file).parent_path();
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool self_update_possible() {
    auto program = lib::launcher_program();
    return !program || can_replace(*program);
}

Status UpdateSource::install(const UpdaterConfig& config, const ProgressFn& on_progress) const {
    InstallTurn turn;
    if (!turn) return fail(already_installing());
    return install_offered(config, on_progress);
}

const UpdateSource& update_server() {
    static const UpdateServer server;
    return server;
}

}  // namespace qelm::updater
