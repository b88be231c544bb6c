#pragma once
// The service-account commands of the signed-in player: the account record, display name
// and picture, privacy consents, legal documents, settings sync, data export and account
// deletion.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/account.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::account {

struct LegalDoc {
    std::string kind;
    std::string version;
    std::optional<std::string> published_at;  // also read from "effective_at"
    std::optional<std::string> url;
    std::string body_markdown;  // also read from "content_md"

    static const json::Codec<LegalDoc> codec;
};

struct ConsentState {
    std::string purpose;
    bool granted = false;
    std::optional<std::string> policy_version;
    std::optional<std::string> at;

    static const json::Reader<ConsentState> codec;
};

struct ConsentsResp {
    std::optional<std::string> current_policy_version;
    bool personalised_ads_allowed = false;
    std::vector<ConsentState> consents;

    static const json::Reader<ConsentsResp> codec;
};

struct ConsentsUpdate {
    std::string policy_version;  // read, never sent: the service records its own version
    bool ads_personalisation = false;
    bool analytics = false;
    bool marketing_emails = false;

    static const json::Reader<ConsentsUpdate> codec;
};

struct ConsentsView {
    std::string policy_version;
    bool ads_personalisation = false;
    bool analytics = false;
    bool marketing_emails = false;
    std::optional<std::string> updated_at;
    bool personalised_ads_allowed = false;
    bool outdated = false;

    static const json::Writer<ConsentsView> codec;
    bool operator==(const ConsentsView&) const = default;
};

ConsentsView consents_view(const ConsentsResp& resp);

struct SyncRevision {
    std::string key;
    std::uint64_t revision = 0;
    std::string data;
    std::optional<std::string> updated_at;

    static const json::Writer<SyncRevision> codec;
};

// The revision in a "qelm-revision" or ETag value: "W/" prefixes and surrounding quotes
// dropped, then an unsigned decimal number.
std::optional<std::uint64_t> parse_revision(std::string_view header_value);

struct DeletionScheduled {
    std::string scheduled_for;  // also read from "purge_after"

    static const json::Codec<DeletionScheduled> codec;
};

// Where exports go: the user's download folder, else the application folder.
std::filesystem::path export_folder(const EnvLookup& env, const std::filesystem::path& app_dir);
// Writes the bytes to the first free "qelm-data-export-{date}[-{n}].json" in the folder,
// creating it; never replaces or follows anything already there.
Result<std::filesystem::path> write_export(const std::filesystem::path& folder, std::string_view date,
                                           std::string_view bytes);

Result<LegalDoc> legal_get(AppState& st, std::string kind);

Result<ConsentsView> consents_get(AppState& st);
Result<ConsentsView> consents_set(AppState& st, ConsentsUpdate update);

Result<json::Value> me_get(AppState& st);
Result<json::Value> me_update(AppState& st, std::string display_name);
Result<json::Value> avatar_upload(AppState& st, std::string data_base64);
Result<json::Value> avatar_remove(AppState& st);

Result<std::optional<SyncRevision>> sync_get(AppState& st, std::string key);
Result<SyncRevision> sync_put(AppState& st, std::string key, std::string data, std::uint64_t base_revision);

Result<std::string> data_export(AppState& st);
// The same with the environment that names the user's folders.
Result<std::string> data_export_in(AppState& st, const EnvLookup& env);
Result<DeletionScheduled> account_delete(AppState& st, std::string password, std::optional<std::string> two_factor_code);

}  // namespace qelm::commands::account
