/*
 * Runs the Minecraft account commands, handing each one to the Microsoft sign-in workflow, the
 * settings store or the service client. Every account list is taken for the mode that
 * st.api->mock_mode() reports at the time of the call.
 */
#include "commands/minecraft.hpp"

#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/minecraft_link.hpp"
#include "systems/api/session.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm::commands::minecraft {

Result<std::vector<McAccount>> mc_accounts(AppState& st) {
    return microsoft::accounts_for_mode(st, st.api->mock_mode());
}

Result<McAccount> mc_add_account(AppState& st) { return microsoft::add_account(st); }

Status mc_cancel_sign_in(AppState& st) {
    // The stop is requested while sign_in_cancel_mutex is held, so it is serialised with any other
    // code that holds that mutex.
    std::lock_guard lock(st.sign_in_cancel_mutex);
    st.sign_in_cancel.request_stop();
    return {};
}

Result<LauncherSettings> mc_select_account(AppState& st, std::string uuid) {
    return lib::update_settings(st, [&](LauncherSettings& s) { s.selected_account = uuid; });
}

Result<LauncherSettings> mc_remove_account(AppState& st, std::string uuid) {
    // The mode is read once, so forgetting, removing and relisting all act on the same mode's
    // accounts. The identity forget runs first, and any failure stops the steps after it.
    bool mode = st.api->mock_mode();
    TRY(outside_systems(mode).identity.forget(uuid));
    TRY(microsoft::remove_account(st, mode, uuid));
    auto remaining = microsoft::accounts_for_mode(st, mode);
    std::optional<std::string> next;
    if (!remaining.empty()) next = remaining.front().uuid;
    return lib::update_settings(st, [&](LauncherSettings& s) {
        // The selection moves only when the removed account was selected. With A and B listed and
        // A selected, removing A selects B, or none if no account is left.
        if (s.selected_account == uuid) s.selected_account = next;
    });
}

Result<json::Value> mc_link(AppState& st, std::string uuid) {
    auto me = TRY(microsoft::link_account(st, uuid));
    return json::to_value(me);
}

Result<json::Value> mc_unlink(AppState& st, std::string uuid) {
    TRY(api::unlink_minecraft(*st.api, uuid));
    // /me is fetched again after unlinking, so the answer is the account as it stands afterwards.
    auto me = TRY(api::request_me(*st.api, "GET", "/me"));
    return json::to_value(me);
}

}  // namespace qelm::commands::minecraft
