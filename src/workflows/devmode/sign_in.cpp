/*
 * Development-mode Microsoft identity. Sign-in reports two stages and pauses for each given delay,
 * then stores the first fixture account whose uuid is not already present. Game tokens are built
 * from the uuid, and server joins and forgetting succeed with nothing done. identity() hands out
 * one shared instance.
 */
#include "workflows/devmode/devmode.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "records/api/types/fixtures.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/microsoft/accounts.hpp"

namespace qelm::devmode {
namespace {

std::string text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = json::find(obj, key);
    // A missing or non-string member reads as an empty string.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// No browser and no Xbox: fixture accounts and made-up tokens.
class MockIdentity final : public microsoft::IdentitySource {
public:
    Result<std::string> valid_game_token(AppState&, std::string_view uuid, std::uint64_t (*)()) const override {
        // The token is derived from the uuid alone; the clock argument is not used.
        return fmt::format("mock-minecraft-token-{}", uuid);
    }
    Result<McAccount> sign_in(AppState& st, const microsoft::oauth::SignInOptions&,
                              const microsoft::MockDelays& delays) const override {
        return add_mock_account(st, delays);
    }
    // The mock service takes a link without proof.
    Status join_server(AppState&, std::string_view, const std::string&) const override { return {}; }
    // Nothing of a fixture account is kept outside the account list.
    Status forget(std::string_view) const override { return {}; }
};

}  // namespace

Result<McAccount> add_mock_account(AppState& st, const microsoft::MockDelays& delays) {
    microsoft::emit_sign_in_status(st, "browser");
    std::this_thread::sleep_for(delays.browser);
    microsoft::emit_sign_in_status(st, "xbox");
    std::this_thread::sleep_for(delays.xbox);

    // Only the accounts listed for mock mode are compared.
    auto present = microsoft::accounts_for_mode(st, true);
    const json::Value* list = json::find(api::mock::fixtures(), "minecraft_accounts");
    const json::Value* picked = nullptr;
    if (list && list->is_array()) {
        for (const auto& el : *list) {
            std::string uuid = el.is_object() ? text_member(el, "uuid") : std::string();
            const json::Value* raw = el.is_object() ? json::find(el, "uuid") : nullptr;
            bool is_text = raw && raw->is_string();
            // An element counts as taken only when its uuid is a string that a present account
            // already has; the first element not taken wins, so fixture order decides which
            // account comes next.
            bool taken = is_text && std::ranges::any_of(present, [&](const McAccount& a) { return a.uuid == uuid; });
            if (!taken) {
                picked = &el;
                break;
            }
        }
    }
    // The error is raised when every fixture account is already present, and also when there is no
    // "minecraft_accounts" array at all.
    if (!picked) return fail(AppError::conflict("All mock accounts are already added"));
    McAccount account;
    if (picked->is_object()) {
        account.uuid = text_member(*picked, "uuid");
        account.name = text_member(*picked, "name");
    }
    account.added_at = fsutil::now_unix();
    account.mock = true;
    TRY(microsoft::upsert_account(st, account));
    // The stored record is read back and returned; if it cannot be found, the account built here
    // is returned.
    return microsoft::find_account(st, true, account.uuid).value_or(account);
}

const microsoft::IdentitySource& identity() {
    static const MockIdentity identity;
    return identity;
}

}  // namespace qelm::devmode
