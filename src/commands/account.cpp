/*
 * Implements the account commands against the service: legal documents, consent choices, the
 * account record and picture, settings sync blobs, the data export written to disk and account
 * deletion. Each command takes the AppState and talks through st.api. The JSON shapes come from
 * constexpr json::describe tables bound to each type's static codec. Consents arrive as a list of
 * per-purpose entries, which consents_view folds into three flags, a latest time and an outdated
 * mark. Sync reads take the revision from response headers, and sync writes send the base revision
 * as a conditional match.
 */
#include "commands/account.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/user_dirs.hpp"
#include "platform/files.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/account_input.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands::account {
namespace {

namespace fs = std::filesystem;

// The limit named by the error text in avatar_upload.
constexpr std::size_t max_avatar_bytes = 2'097'152;
constexpr std::size_t max_sync_bytes = 1'048'576;

// The three choices: their purpose in the service's list, in the order of the view.
constexpr std::string_view purposes[] = {"ads_personalisation", "analytics", "marketing_email"};

Result<ConsentsView> consents_answer(const api::ApiResponse& response) {
    auto resp = TRY(api::decode_answer<ConsentsResp>(response));
    return consents_view(resp);
}

// The answer of a blob write: its new revision.
struct SyncWritten {
    // Signed as read; sync_put clamps a negative value to 0.
    std::int64_t rev = 0;

    static const json::Reader<SyncWritten> codec;
};

// Only rev is read from a write's answer, and it must be present.
constexpr auto sync_written = json::describe<SyncWritten>({"SyncWritten"}, json::req("rev", &SyncWritten::rev));
constinit const json::Reader<SyncWritten> SyncWritten::codec = json::reader<sync_written>;

std::string sync_path(std::string_view key) { return "/me/sync/" + api::encode_path_segment(key); }

}  // namespace

// The service may send published_at as effective_at and body_markdown as content_md.
constexpr auto legal_doc =
    json::describe<LegalDoc>({"LegalDoc"}, json::req("kind", &LegalDoc::kind), json::req("version", &LegalDoc::version),
                             json::opt("published_at", &LegalDoc::published_at).alias("effective_at"),
                             json::opt("url", &LegalDoc::url),
                             json::def("body_markdown", &LegalDoc::body_markdown).alias("content_md"));

constexpr auto consent_state =
    json::describe<ConsentState>({"ConsentState"}, json::req("purpose", &ConsentState::purpose),
                                 json::def("granted", &ConsentState::granted),
                                 json::opt("policy_version", &ConsentState::policy_version),
                                 json::opt("at", &ConsentState::at));

constexpr auto consents_resp =
    json::describe<ConsentsResp>({"ConsentsResp"},
                                 json::opt("current_policy_version", &ConsentsResp::current_policy_version),
                                 json::def("personalised_ads_allowed", &ConsentsResp::personalised_ads_allowed),
                                 json::def("consents", &ConsentsResp::consents));

// The choices keyed alike by the page and the service.
constexpr auto consent_choices = json::members(json::req("ads_personalisation", &ConsentsUpdate::ads_personalisation),
                                               json::req("analytics", &ConsentsUpdate::analytics));

// Read from the page, which spells the third choice marketing_emails and may send a
// policy_version; consents_body below writes the shared choices with marketing_email and no policy
// version.
constexpr auto consents_update =
    json::describe<ConsentsUpdate>({"ConsentsUpdate"}, json::def("policy_version", &ConsentsUpdate::policy_version),
                                   consent_choices, json::req("marketing_emails", &ConsentsUpdate::marketing_emails));

// The same choices as the service takes them.
constexpr auto consents_body =
    json::describe<ConsentsUpdate>({"ConsentsBody"}, consent_choices,
                                   json::req("marketing_email", &ConsentsUpdate::marketing_emails));

constexpr auto consents_view_members =
    json::describe<ConsentsView>({"ConsentsView"}, json::def("policy_version", &ConsentsView::policy_version),
                                 json::def("ads_personalisation", &ConsentsView::ads_personalisation),
                                 json::def("analytics", &ConsentsView::analytics),
                                 json::def("marketing_emails", &ConsentsView::marketing_emails),
                                 json::opt("updated_at", &ConsentsView::updated_at),
                                 json::def("personalised_ads_allowed", &ConsentsView::personalised_ads_allowed),
                                 json::def("outdated", &ConsentsView::outdated));

constexpr auto sync_revision =
    json::describe<SyncRevision>({"SyncRevision"}, json::req("key", &SyncRevision::key),
                                 json::req("revision", &SyncRevision::revision), json::req("data", &SyncRevision::data),
                                 json::opt("updated_at", &SyncRevision::updated_at));

constexpr auto deletion_scheduled = json::describe<DeletionScheduled>(
    {"DeletionScheduled"}, json::req("scheduled_for", &DeletionScheduled::scheduled_for).alias("purge_after"));

constinit const json::Codec<LegalDoc> LegalDoc::codec = json::codec<legal_doc>;
constinit const json::Reader<ConsentState> ConsentState::codec = json::reader<consent_state>;
constinit const json::Reader<ConsentsResp> ConsentsResp::codec = json::reader<consents_resp>;
constinit const json::Reader<ConsentsUpdate> ConsentsUpdate::codec = json::reader<consents_update>;
constinit const json::Writer<ConsentsView> ConsentsView::codec = json::writer<consents_view_members>;
constinit const json::Writer<SyncRevision> SyncRevision::codec = json::writer<sync_revision>;
constinit const json::Codec<DeletionScheduled> DeletionScheduled::codec = json::codec<deletion_scheduled>;

// ---- legal documents -----------------------------------------------------------------

Result<LegalDoc> legal_get(AppState& st, std::string kind) {
    // Only these three kinds reach the request path; anything else is an invalid error, and no
    // request is made.
    if (kind != "privacy" && kind != "cookies" && kind != "terms")
        return fail(AppError::invalid("unknown legal document"));
    return api::request_public<LegalDoc>(*st.api, "GET", "/legal/" + kind + "/current");
}

// ---- consents ------------------------------------------------------------------------

ConsentsView consents_view(const ConsentsResp& resp) {
    // Looks up each of the three purposes in the answer, in the order of purposes; updated_at ends
    // as the largest at among the entries found.
    ConsentsView view;
    // When the service gives no current version, the view holds an empty string.
    view.policy_version = resp.current_policy_version.value_or("");
    view.personalised_ads_allowed = resp.personalised_ads_allowed;
    // Indexed in step with purposes, so i names both the purpose and its flag.
    bool* granted[] = {&view.ads_personalisation, &view.analytics, &view.marketing_emails};
    for (std::size_t i = 0; i < std::size(purposes); ++i) {
        const ConsentState* entry = nullptr;
        // The first entry of a purpose counts; a purpose with no entry reads as not granted.
        for (const auto& c : resp.consents)
            if (c.purpose == purposes[i]) {
                entry = &c;
                break;
            }
        *granted[i] = entry && entry->granted;
        // Byte order of the texts; they are not read as times.
        if (entry && entry->at && (!view.updated_at || *entry->at > *view.updated_at)) view.updated_at = entry->at;
        const std::optional<std::string> version = entry ? entry->policy_version : std::nullopt;
        // Any purpose whose version differs from the current one marks the view outdated, a
        // missing entry included: current "3" with analytics at "2" is outdated, while no current
        // version and no entries compare equal and are not.
        if (version != resp.current_policy_version) view.outdated = true;
    }
    return view;
}

Result<ConsentsView> consents_get(AppState& st) {
    auto response = TRY(api::send_authed(*st.api, "GET", "/me/consents"));
    return consents_answer(response);
}

Result<ConsentsView> consents_set(AppState& st, ConsentsUpdate update) {
    auto response =
        TRY(api::send_authed(*st.api, "PUT", "/me/consents", {}, api::RequestBody::Json(consents_body.write(update))));
    ConsentsView view = TRY(consents_answer(response));
    // The prompt counts as answered only once the service has taken the choices.
    TRY(lib::update_settings(st, [](LauncherSettings& s) { s.consent_prompt_answered = true; }));
    return view;
}

// ---- account record, display name and picture ----------------------------------------

Result<json::Value> me_get(AppState& st) {
    auto me = TRY(api::request_me(*st.api, "GET", "/me"));
    return json::to_value(me);
}

Result<json::Value> me_update(AppState& st, std::string display_name) {
    // Trimmed before the check, and the trimmed name is what is sent.
    std::string name(text::trim(display_name));
    if (!api::types::is_display_name(name))
        return fail(AppError::invalid("Display names are 3-16 letters, digits or underscores"));
    json::Value body = json::Value::object();
    body["display_name"] = name;
    auto me = TRY(api::request_me(*st.api, "PATCH", "/me", std::move(body)));
    return json::to_value(me);
}

Result<json::Value> avatar_upload(AppState& st, std::string data_base64) {
    auto picture = crypto::base64_decode(text::trim(data_base64));
    if (!picture) return fail(AppError::invalid("That file could not be read"));
    if (picture->empty()) return fail(AppError::invalid("That file is empty"));
    if (picture->size() > max_avatar_bytes) return fail(AppError::invalid("Pictures can be at most 2 MB"));
    // The bytes are copied into the request body and the decoded buffer is released before the
    // upload, so it is not held during the request.
    std::string body(picture->begin(), picture->end());
    picture.reset();
    auto response = TRY(api::send_authed(*st.api, "PUT", "/me/avatar", {}, api::RequestBody::Bytes(std::move(body))));
    // The upload's answer is parsed as the account record, like the other profile calls.
    auto me = TRY(api::types::parse_me(response));
    return json::to_value(me);
}

Result<json::Value> avatar_remove(AppState& st) {
    auto me = TRY(api::request_me(*st.api, "DELETE", "/me/avatar"));
    return json::to_value(me);
}

// ---- settings sync -------------------------------------------------------------------

std::optional<std::uint64_t> parse_revision(std::string_view value) {
    // Strips weak-tag prefixes and quotes before reading digits: W/"42" gives 42, and text that is
    // not a plain number gives none.
    value = text::trim(value);
    while (value.starts_with("W/")) value.remove_prefix(2);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return text::parse_u64(value);
}

Result<std::optional<SyncRevision>> sync_get(AppState& st, std::string key) {
    auto response = api::send_authed(*st.api, "GET", sync_path(key));
    if (!response) {
        const AppError& e = response.error();
        // A 404 means no blob is stored yet, so the answer is empty rather than an error.
        if (e.kind() == AppError::Kind::api && e.status() == 404) return std::optional<SyncRevision>{};
        return fail(std::move(response.error()));
    }
    // A "qelm-revision" header decides even when it cannot be read; ETag only stands in.
    auto header = api::find_header(response->headers, "qelm-revision");
    if (!header) header = api::find_header(response->headers, "etag");
    // With no header, or one that parse_revision cannot read, the answer is an internal error.
    auto revision = header ? parse_revision(*header) : std::nullopt;
    if (!revision) return fail(AppError::internal("sync answer without a revision"));
    // The blob is handed on as text, so bytes that are not valid UTF-8 are refused.
    if (!text::is_valid_utf8(response->body)) return fail(AppError::internal("sync blob is not UTF-8 text"));
    // updated_at stays empty for a read.
    return SyncRevision{std::move(key), *revision, std::move(response->body), std::nullopt};
}

Result<SyncRevision> sync_put(AppState& st, std::string key, std::string data, std::uint64_t base_revision) {
    // Checked before any request is made.
    if (data.size() > max_sync_bytes) return fail(AppError::invalid("sync blob exceeds 1 MiB"));
    // The base revision goes out as a quoted entity tag: base 7 is sent as "7" for the service to
    // match against.
    auto response =
        TRY(api::send_authed(*st.api, "PUT", sync_path(key), {{"if-match", fmt::format("\"{}\"", base_revision)}},
                             api::RequestBody::Bytes(data)));
    auto written = TRY(api::decode_answer<SyncWritten>(response));
    std::uint64_t revision = written.rev < 0 ? 0 : static_cast<std::uint64_t>(written.rev);
    // The time recorded is this machine's clock when the answer came, not a time from the service.
    return SyncRevision{std::move(key), revision, std::move(data), fsutil::format_rfc3339(fsutil::now_unix())};
}

// ---- data export ---------------------------------------------------------------------

fs::path export_folder(const EnvLookup& env, const fs::path& app_dir) {
    // The user's download folder when one is known, otherwise the application folder.
    return user_dirs::folder(env, "DOWNLOAD").value_or(app_dir);
}

Result<fs::path> write_export(const fs::path& folder, std::string_view date, std::string_view bytes) {
    TRY(files::make_folders(folder));
    std::error_code ec;
    // Tries qelm-data-export-<date>.json, then the -2 and -3 forms and onward, until a free name
    // is created.
    for (std::uint64_t n = 1;; ++n) {
        fs::path path = folder / (n == 1 ? fmt::format("qelm-data-export-{}.json", date)
                                         : fmt::format("qelm-data-export-{}-{}.json", date, n));
        // An error from exists counts as absent, which leaves the decision to open.
        if (fs::exists(path, ec)) continue;
        // Created here and now: a name taken meanwhile, or a link planted at it, is skipped
        // rather than followed or replaced.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Another writer took this name first, so the next number is tried.
            if (errno == EEXIST) continue;
            return fail(AppError::from_errno(errno, path.native()));
        }
        Status written = fsutil::write_all(fd, bytes, path);
        // A close failure is reported only when the write succeeded, so the first error is the one
        // returned.
        if (::close(fd) != 0 && written) written = fail(AppError::from_errno(errno, path.native()));
        TRY(std::move(written));
        return path;
    }
}

Result<std::string> data_export(AppState& st) { return data_export_in(st, st.env); }

Result<std::string> data_export_in(AppState& st, const EnvLookup& env) {
    json::Value value = TRY(api::request_value(*st.api, "GET", "/me/export"));
    fs::path folder = export_folder(env, st.paths.app_dir);
    // The first ten characters of an RFC 3339 time are its calendar date.
    std::string date = fsutil::format_rfc3339(fsutil::now_unix()).substr(0, 10);
    fs::path path = TRY(write_export(folder, date, json::write_pretty(value)));
    return text::decode_lossy(path.string());
}

// ---- account deletion ----------------------------------------------------------------

Result<DeletionScheduled> account_delete(AppState& st, std::string password,
                                         std::optional<std::string> two_factor_code) {
    // The password is checked before any request.
    TRY(api::require_password(password));
    json::Value body = json::Value::object();
    body["password"] = password;
    // A code that cleans down to nothing is left out of the body.
    if (two_factor_code)
        if (std::string code = api::clean_code(*two_factor_code); !code.empty()) body["two_factor_code"] = code;
    api::ApiClient& client = *st.api;
    auto response = TRY(api::send_authed(client, "DELETE", "/me", {}, api::RequestBody::Json(std::move(body))));
    auto scheduled = TRY(api::decode_answer<DeletionScheduled>(response));
    // Reached only after the service has scheduled the deletion; a failed request returns first
    // and keeps presence and the session.
    presence::stop(st);
    // Failing to clear the session returns that error in place of the schedule.
    TRY(api::set_session(client, std::nullopt));
    return scheduled;
}

}  // namespace qelm::commands::account
