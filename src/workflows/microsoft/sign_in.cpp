#include "workflows/microsoft/sign_in.hpp"

#include <fmt/format.h>

#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/minecraft_link.hpp"
#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "systems/microsoft/xbox.hpp"

namespace qelm::microsoft {

namespace {

// Flags the account and answers the re-sign-in request naming it.
AppError flag_for_reauth(AppState& st, const McAccount& account) {
    // When the flag cannot be saved, that save error is returned instead of the re-sign-in
    // request.
    if (auto marked = mark_needs_reauth(st, account.uuid); !marked) return marked.error();
    return AppError::reauth_required(account.name);
}

Status select_if_none(AppState& st, const std::string& uuid) {
    // This is a cheap early exit; the closure checks again under the settings update, so an
    // account selected in between is kept.
    if (lib::settings_snapshot(st).selected_account) return {};
    auto saved = lib::update_settings(st, [&](LauncherSettings& s) {
        if (!s.selected_account) s.selected_account = uuid;
    });
    if (!saved) return fail(saved.error());
    return {};
}

// Holds this sign-in's stop in the slot. On the way out the slot is touched only when it
// still holds that stop, and then gets back the one it held before, so a second sign-in
// that fails at once leaves the first one cancellable.
struct SlotHold {
    AppState& st;
    std::stop_source mine;
    std::stop_source before{std::nostopstate};
    SlotHold(AppState& s, std::stop_source stop) : st(s), mine(std::move(stop)) {
        std::lock_guard lock(st.sign_in_cancel_mutex);
        // The slot now cancels this sign-in, and the stop it held before is kept for the
        // destructor.
        before = std::exchange(st.sign_in_cancel, mine);
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() {
        std::lock_guard lock(st.sign_in_cancel_mutex);
        // stop_source equality compares the shared stop state, so a later sign-in that replaced
        // the slot keeps its own.
        if (st.sign_in_cancel == mine) st.sign_in_cancel = std::move(before);
    }
};

// Microsoft's sign-in and the Xbox services.
class MicrosoftIdentity final : public IdentitySource {
public:
    Result<std::string> valid_game_token(AppState& st, std::string_view uuid, std::uint64_t (*clock)()) const override;
    Result<McAccount> sign_in(AppState& st, const oauth::SignInOptions& options, const MockDelays&) const override;
    Status join_server(AppState& st, std::string_view uuid, const std::string& server_id) const override;
    // The account's refresh token and game token, from the keychain.
    Status forget(std::string_view uuid) const override {
        TRY(api::delete_secret(refresh_entry(uuid)));
        return api::delete_secret(token_entry(uuid));
    }
};

Result<std::string> MicrosoftIdentity::valid_game_token(AppState& st, std::string_view uuid,
                                                        std::uint64_t (*clock)()) const {
    auto account = find_account(st, false, uuid);
    if (!account) return fail(AppError::no_minecraft_account());

    auto cached = TRY(load_game_token(token_entry(uuid)));
    // The token is used only with strictly more than the margin left: with expires_at 10000 and a
    // clock of 9400, 10000 > 10000 is false, so it is renewed.
    if (cached && cached->expires_at > clock() + renewal_margin) return cached->access_token;

    const auto& client_id = st.config.ms_client_id;
    if (!client_id) return fail(AppError::not_configured("Microsoft sign-in is not configured in this build."));
    auto refresh = TRY(api::read_secret(refresh_entry(uuid)));
    // Without a stored refresh token there is nothing to renew silently, so the account is
    // flagged.
    if (!refresh) return fail(flag_for_reauth(st, *account));

    url::FormPairs pairs = {{"client_id", *client_id},
                            {"grant_type", "refresh_token"},
                            {"refresh_token", *refresh},
                            {"scope", std::string(oauth::scope)}};
    auto tokens = oauth::request_ms_tokens(st.api->http(), st.config.endpoints.identity, pairs);
    if (!tokens) {
        // Only a refused grant flags the account; network or other failures pass through and leave
        // it as it was.
        if (tokens.error().kind() == AppError::Kind::reauth_required) return fail(flag_for_reauth(st, *account));
        return fail(tokens.error());
    }
    auto signed_in = TRY(complete_sign_in(st, *tokens));
    // The refresh can resolve to another profile; that is refused rather than returning another
    // account's token.
    if (signed_in.uuid != uuid)
        return fail(AppError::microsoft("Signed in to a different Minecraft account than expected"));
    // complete_sign_in stores the new token, so the answer is read back from the keychain entry.
    auto fresh = TRY(load_game_token(token_entry(uuid)));
    if (!fresh) return fail(AppError::internal("token vanished from the keychain"));
    return fresh->access_token;
}

Result<McAccount> MicrosoftIdentity::sign_in(AppState& st, const oauth::SignInOptions& options,
                                             const MockDelays&) const {
    auto client_id = st.config.ms_client_id;
    if (!client_id)
        return fail(AppError::not_configured("Microsoft sign-in is not configured in this build (QELM_MS_CLIENT_ID)."));
    std::stop_source stop;
    // The lambda scopes SlotHold, so the slot is restored before "done" is sent, on failure too.
    Result<McAccount> done = [&]() -> Result<McAccount> {
        SlotHold hold(st, stop);
        auto tokens = TRY(oauth::sign_in(st, *client_id, stop.get_token(), options));
        // Sent once the Microsoft tokens arrive, before the Xbox and Minecraft steps.
        emit_sign_in_status(st, "xbox");
        return complete_sign_in(st, tokens);
    }();
    if (!done) return fail(done.error());
    emit_sign_in_status(st, "done");
    return done;
}

Status MicrosoftIdentity::join_server(AppState& st, std::string_view uuid, const std::string& server_id) const {
    // The token of the current mode, read again now.
    auto token = TRY(microsoft::valid_game_token(st, uuid));
    return xbox::join_session(st.api->http(), st.config.endpoints, token, uuid, server_id);
}

}  // namespace

const IdentitySource& microsoft_identity() {
    static const MicrosoftIdentity identity;
    return identity;
}

void emit_sign_in_status(AppState& st, std::string_view step) { st.emit("ms://status", json::Value(step)); }

Result<std::string> valid_game_token(AppState& st, std::string_view uuid, std::uint64_t (*clock)()) {
    // Dispatched on the state's mode, so development mode answers with its own tokens.
    return outside_systems(st).identity.valid_game_token(st, uuid, clock);
}

Result<McAccount> add_account(AppState& st, const oauth::SignInOptions& options, const MockDelays& delays) {
    McAccount account = TRY(outside_systems(st).identity.sign_in(st, options, delays));
    // A failed save of the selection fails the call even though the account is already stored.
    TRY(select_if_none(st, account.uuid));
    return account;
}

Result<api::types::Me> link_account(AppState& st, std::string_view uuid) {
    // The mode is read once, so the account lookup and the identity source always agree.
    bool mode = st.api->mock_mode();
    auto account = find_account(st, mode, uuid);
    if (!account) return fail(AppError::no_minecraft_account());
    auto start = TRY(api::link_minecraft_start(*st.api));
    TRY(outside_systems(mode).identity.join_server(st, uuid, start.server_id));
    // Read again after the join, which can sign in again; the earlier record serves if the lookup
    // now finds none.
    std::string name = find_account(st, mode, uuid).value_or(*account).name;
    TRY(api::link_minecraft_finish(*st.api, start.nonce, name));
    return api::request_me(*st.api, "GET", "/me");
}

}  // namespace qelm::microsoft
