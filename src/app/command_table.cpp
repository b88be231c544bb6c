/*
 * Builds the launcher's one command table, the list in which dispatch looks up names. Each row
 * gives the command's name, whether it runs now on the caller's thread or as a task on the worker
 * pool, and a body. bind makes that body from a command function and the argument keys it reads,
 * in order. bind counts the function's JSON parameters and aborts when the key list has a
 * different length, so a row with a key too many or too few stops the process the first time
 * commands() is called. State, handle and install-cancel parameters take no key.
 */
#include "app/command.hpp"
#include "commands/account.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/content.hpp"
#include "commands/game.hpp"
#include "commands/minecraft.hpp"
#include "commands/mods.hpp"
#include "commands/profiles.hpp"
#include "commands/social.hpp"

namespace qelm::app {

// Every command the page may call, with how it runs. A row with an empty body names a
// command whose feature is not built yet; it answers "Command {} not found" until its
// body is bound here. Adding a command: its body in commands/, then `bind` it in its row.
const CommandTable& commands() {
    // A function-local static, so the rows are built and every bind check runs once, on the first
    // call, and C++ makes that build safe when two threads arrive together. Seven rows run now:
    // settings_get, restart_launcher, mc_accounts, mc_cancel_sign_in, game_cancel_install,
    // games_running and game_log. A row may run now only if its body touches no file and waits for
    // nothing. Keys bind in order, so auth_login's "email", "password", "two_factor_code" and
    // "restore" fill its JSON parameters first to last, and reordering either side swaps the
    // values.
    static const CommandTable table({
        // Settings, application information, links, updates and the data folder
        {"app_info", Runs::task, bind<&commands::app::app_info>()},
        {"settings_get", Runs::now, bind<&commands::app::settings_get>()},
        {"settings_set", Runs::task, bind<&commands::app::settings_set>({"settings"})},
        {"set_mock_mode", Runs::task, bind<&commands::app::set_mock_mode>({"enabled"})},
        {"open_url", Runs::task, bind<&commands::app::open_url>({"url"})},
        {"open_path", Runs::task, bind<&commands::app::open_path>({"path"})},
        {"open_logs_folder", Runs::task, bind<&commands::app::open_logs_folder>()},
        {"restart_launcher", Runs::now, bind<&commands::app::restart_launcher>()},
        {"update_check", Runs::task, bind<&commands::app::update_check>()},
        {"update_install", Runs::task, bind<&commands::app::update_install>()},
        {"data_dir_info", Runs::task, bind<&commands::app::data_dir_info>()},
        {"data_dir_validate", Runs::task, bind<&commands::app::data_dir_validate>({"path"})},
        {"data_dir_move", Runs::task, bind<&commands::app::data_dir_move>({"path"})},

        // Service account and sessions
        {"auth_restore", Runs::task, bind<&commands::auth::auth_restore>()},
        {"auth_login", Runs::task, bind<&commands::auth::auth_login>({"email", "password", "two_factor_code", "restore"})},
        {"auth_logout", Runs::task, bind<&commands::auth::auth_logout>()},
        {"auth_register", Runs::task, bind<&commands::auth::auth_register>({"request"})},
        {"auth_verify_email", Runs::task, bind<&commands::auth::auth_verify_email>({"token"})},
        {"auth_resend_verification", Runs::task, bind<&commands::auth::auth_resend_verification>({"email"})},
        {"auth_password_forgot", Runs::task, bind<&commands::auth::auth_password_forgot>({"email"})},
        {"auth_password_reset", Runs::task, bind<&commands::auth::auth_password_reset>({"token", "password"})},
        {"legal_get", Runs::task, bind<&commands::account::legal_get>({"kind"})},
        {"auth_2fa_enable", Runs::task, bind<&commands::auth::auth_2fa_enable>({"password"})},
        {"auth_2fa_verify", Runs::task, bind<&commands::auth::auth_2fa_verify>({"code"})},
        {"auth_2fa_disable", Runs::task, bind<&commands::auth::auth_2fa_disable>({"password", "code"})},
        {"auth_sessions", Runs::task, bind<&commands::auth::auth_sessions>()},
        {"auth_session_revoke", Runs::task, bind<&commands::auth::auth_session_revoke>({"id"})},
        {"consents_get", Runs::task, bind<&commands::account::consents_get>()},
        {"consents_set", Runs::task, bind<&commands::account::consents_set>({"update"})},
        {"me_get", Runs::task, bind<&commands::account::me_get>()},
        {"me_update", Runs::task, bind<&commands::account::me_update>({"display_name"})},
        {"avatar_upload", Runs::task, bind<&commands::account::avatar_upload>({"data_base64"})},
        {"avatar_remove", Runs::task, bind<&commands::account::avatar_remove>()},
        {"sync_get", Runs::task, bind<&commands::account::sync_get>({"key"})},
        {"sync_put", Runs::task, bind<&commands::account::sync_put>({"key", "data", "base_revision"})},
        {"data_export", Runs::task, bind<&commands::account::data_export>()},
        {"account_delete", Runs::task, bind<&commands::account::account_delete>({"password", "two_factor_code"})},

        // Game profiles
        {"profiles_list", Runs::task, bind<&commands::profiles::profiles_list>()},
        {"profile_create", Runs::task, bind<&commands::profiles::profile_create>({"input"})},
        {"profile_update", Runs::task, bind<&commands::profiles::profile_update>({"id", "input"})},
        {"profile_duplicate", Runs::task, bind<&commands::profiles::profile_duplicate>({"id"})},
        {"profile_delete", Runs::task, bind<&commands::profiles::profile_delete>({"id", "delete_files"})},
        {"profile_select", Runs::task, bind<&commands::profiles::profile_select>({"id"})},
        {"profile_open_folder", Runs::task, bind<&commands::profiles::profile_open_folder>({"id"})},

        // Minecraft accounts
        {"mc_accounts", Runs::now, bind<&commands::minecraft::mc_accounts>()},
        {"mc_add_account", Runs::task, bind<&commands::minecraft::mc_add_account>()},
        {"mc_cancel_sign_in", Runs::now, bind<&commands::minecraft::mc_cancel_sign_in>()},
        {"mc_remove_account", Runs::task, bind<&commands::minecraft::mc_remove_account>({"uuid"})},
        {"mc_select_account", Runs::task, bind<&commands::minecraft::mc_select_account>({"uuid"})},
        {"mc_link", Runs::task, bind<&commands::minecraft::mc_link>({"uuid"})},
        {"mc_unlink", Runs::task, bind<&commands::minecraft::mc_unlink>({"uuid"})},

        // Game installation and launch
        {"game_versions", Runs::task, bind<&commands::game::game_versions>({"channel"})},
        {"channel_info", Runs::task, bind<&commands::game::channel_info>({"channel", "minecraft_version"})},
        {"game_install", Runs::task, bind<&commands::game::game_install>({"profile_id", "verify"})},
        {"game_cancel_install", Runs::now, bind<&commands::game::game_cancel_install>()},
        {"game_launch", Runs::task, bind<&commands::game::game_launch>({"profile_id"})},
        {"game_kill", Runs::task, bind<&commands::game::game_kill>({"instance_id"})},
        {"games_running", Runs::now, bind<&commands::game::games_running>()},
        {"game_log", Runs::now, bind<&commands::game::game_log>({"instance_id"})},
        {"crash_report_read", Runs::task, bind<&commands::game::crash_report_read>({"path"})},

        // Mods
        {"mods_search", Runs::task, bind<&commands::mods::mods_search>({"query"})},
        {"mod_detail", Runs::task, bind<&commands::mods::mod_detail>({"slug"})},
        {"mod_versions", Runs::task, bind<&commands::mods::mod_versions>({"slug"})},
        {"mods_installed", Runs::task, bind<&commands::mods::mods_installed>({"profile_id"})},
        {"mod_install", Runs::task, bind<&commands::mods::mod_install>({"profile_id", "slug", "version"})},
        {"mod_remove", Runs::task, bind<&commands::mods::mod_remove>({"profile_id", "id", "force"})},
        {"mods_updates", Runs::task, bind<&commands::mods::mods_updates>({"profile_id"})},
        {"mod_update", Runs::task, bind<&commands::mods::mod_update>({"profile_id", "slug"})},
        {"mod_import", Runs::task, bind<&commands::mods::mod_import>({"profile_id", "path"})},

        // Friends and presence
        {"friends_get", Runs::task, bind<&commands::social::friends_get>()},
        {"friend_request", Runs::task, bind<&commands::social::friend_request>({"name"})},
        {"friend_answer", Runs::task, bind<&commands::social::friend_answer>({"id", "accept"})},
        {"friend_cancel", Runs::task, bind<&commands::social::friend_cancel>({"id"})},
        {"friend_remove", Runs::task, bind<&commands::social::friend_remove>({"user_id"})},
        {"friend_block", Runs::task, bind<&commands::social::friend_block>({"user_id", "block"})},
        {"presence_set", Runs::task, bind<&commands::social::presence_set>({"status"})},

        // Store, cosmetics and news
        {"api_health", Runs::task, bind<&commands::content::api_health>()},
        {"news_get", Runs::task, bind<&commands::content::news_get>()},
        {"ads_config", Runs::task, bind<&commands::content::ads_config>()},
        {"me_entitlements", Runs::task, bind<&commands::content::me_entitlements>()},
        {"cosmetics_catalog", Runs::task, bind<&commands::content::cosmetics_catalog>()},
        {"cosmetics_mine", Runs::task, bind<&commands::content::cosmetics_mine>()},
        {"cosmetics_equip", Runs::task, bind<&commands::content::cosmetics_equip>({"equipped"})},
        {"shop_catalog", Runs::task, bind<&commands::content::shop_catalog>()},
        {"shop_payment_methods", Runs::task, bind<&commands::content::shop_payment_methods>()},
        {"shop_checkout", Runs::task, bind<&commands::content::shop_checkout>({"product_id", "subscription", "method"})},
    });
    // The reference is to the static, so the table, its rows and their string_view names last
    // until the process ends. Every row here has a bound body, so none of these names answers "not
    // found". A call that lacks a key answers with missing_key_text, unless the parameter is a
    // std::optional, which also accepts null. Whether a row takes the install cancel comes from
    // its function's own parameters, not from the row.
    return table;
}

}  // namespace qelm::app
