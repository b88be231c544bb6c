/*
 * Turns a Microsoft access token into a Minecraft account and talks to the game services with the
 * result. complete_sign_in runs a fixed chain: Xbox Live user token, then the XSTS token, then the
 * game-services login, then the game profile, where each step builds its request from the previous
 * answer's token and user hash. At the end it stores the refresh and game tokens as secrets and
 * upserts the account. The structs and their constexpr descriptions fix the JSON keys of each
 * request and answer. json_post, send and decode_body give every call the same timeout and the
 * same mapping of transport and decode failures, while each caller interprets status codes itself.
 */
#include "systems/microsoft/xbox.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/whatwg_url.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::microsoft::xbox {

namespace {

// One 30 s limit for each request in this file.
constexpr std::chrono::seconds request_timeout{30};

// The Xbox Live answers and requests, and the game services' answers. Keys keep the
// services' spelling.
struct Xui {
    // Only the first entry's uhs is used: the login identity string is built from the XSTS
    // answer's.
    std::string uhs;
    static const json::Reader<Xui> codec;
};
struct DisplayClaims {
    std::vector<Xui> xui;
    static const json::Reader<DisplayClaims> codec;
};
// Both the user-token and the XSTS answers have this shape, so user_hash reads either.
struct XboxAnswer {
    std::string token;
    DisplayClaims claims;
    static const json::Reader<XboxAnswer> codec;
};
struct XstsError {
    // Stays 0 when a refused XSTS answer's body does not read, and xsts_message then gives its
    // generic text.
    std::uint64_t xerr = 0;
    static const json::Reader<XstsError> codec;
};
struct McLoginAnswer {
    std::string access_token;
    // A value of 0 is later replaced by 86400 seconds as the token's lifetime.
    std::uint64_t expires_in = 0;
    static const json::Reader<McLoginAnswer> codec;
};
struct Skin {
    // Compared to "active" after ASCII lowercasing, so "ACTIVE" matches as well.
    std::string state;
    std::string url;
    static const json::Reader<Skin> codec;
};
struct ProfileAnswer {
    std::string id;
    std::string name;
    std::vector<Skin> skins;
    static const json::Reader<ProfileAnswer> codec;
};

struct UserProperties {
    // rps_ticket is set to "d=" followed by the Microsoft access token, and site_name to the host
    // of the xbox_user endpoint.
    std::string auth_method = "RPS";
    std::string rps_ticket;
    std::string site_name;
    static const json::Writer<UserProperties> codec;
};
struct XstsProperties {
    std::string sandbox_id = "RETAIL";
    std::vector<std::string> user_tokens;
    static const json::Writer<XstsProperties> codec;
};
// The user-token and XSTS requests share this template and differ only in their Properties.
template <class Properties>
struct TokenRequest {
    Properties properties;
    std::string relying_party;
    std::string token_type = "JWT";
    static const json::Writer<TokenRequest> codec;
};
// LoginRequest and JoinRequest have no codec member; their descriptions are written directly with
// write.
struct LoginRequest {
    std::string identity_token;
};
struct JoinRequest {
    std::string access_token;
    std::string selected_profile;
    std::string server_id;
};

using json::def, json::req;
constexpr auto xui = json::describe<Xui>({"Xui"}, req("uhs", &Xui::uhs));
constinit const json::Reader<Xui> Xui::codec = json::reader<xui>;
constexpr auto display_claims = json::describe<DisplayClaims>({"DisplayClaims"}, req("xui", &DisplayClaims::xui));
constinit const json::Reader<DisplayClaims> DisplayClaims::codec = json::reader<display_claims>;
constexpr auto xbox_answer = json::describe<XboxAnswer>({"XboxAnswer"}, req("Token", &XboxAnswer::token),
                                                        req("DisplayClaims", &XboxAnswer::claims));
constinit const json::Reader<XboxAnswer> XboxAnswer::codec = json::reader<xbox_answer>;
constexpr auto xsts_error = json::describe<XstsError>({"XstsError"}, def("XErr", &XstsError::xerr));
constinit const json::Reader<XstsError> XstsError::codec = json::reader<xsts_error>;
constexpr auto mc_login_answer =
    json::describe<McLoginAnswer>({"McLoginAnswer"}, req("access_token", &McLoginAnswer::access_token),
                                  def("expires_in", &McLoginAnswer::expires_in));
constinit const json::Reader<McLoginAnswer> McLoginAnswer::codec = json::reader<mc_login_answer>;
constexpr auto skin = json::describe<Skin>({"Skin"}, def("state", &Skin::state), def("url", &Skin::url));
constinit const json::Reader<Skin> Skin::codec = json::reader<skin>;
constexpr auto profile_answer =
    json::describe<ProfileAnswer>({"ProfileAnswer"}, req("id", &ProfileAnswer::id), req("name", &ProfileAnswer::name),
                                  def("skins", &ProfileAnswer::skins));
constinit const json::Reader<ProfileAnswer> ProfileAnswer::codec = json::reader<profile_answer>;
constexpr auto user_properties =
    json::describe<UserProperties>({"UserProperties"}, req("AuthMethod", &UserProperties::auth_method),
                                   req("RpsTicket", &UserProperties::rps_ticket),
                                   req("SiteName", &UserProperties::site_name));
constinit const json::Writer<UserProperties> UserProperties::codec = json::writer<user_properties>;
constexpr auto xsts_properties =
    json::describe<XstsProperties>({"XstsProperties"}, req("SandboxId", &XstsProperties::sandbox_id),
                                   req("UserTokens", &XstsProperties::user_tokens));
constinit const json::Writer<XstsProperties> XstsProperties::codec = json::writer<xsts_properties>;
template <class Properties>
constexpr auto token_request =
    json::describe<TokenRequest<Properties>>({"TokenRequest"}, req("Properties", &TokenRequest<Properties>::properties),
                                             req("RelyingParty", &TokenRequest<Properties>::relying_party),
                                             req("TokenType", &TokenRequest<Properties>::token_type));
// Each TokenRequest instantiation gets its own writer, built from its own description.
template <class Properties>
constinit const json::Writer<TokenRequest<Properties>> TokenRequest<Properties>::codec =
    json::writer<token_request<Properties>>;
constexpr auto login_request =
    json::describe<LoginRequest>({"LoginRequest"}, req("identityToken", &LoginRequest::identity_token));
constexpr auto join_request =
    json::describe<JoinRequest>({"JoinRequest"}, req("accessToken", &JoinRequest::access_token),
                                req("selectedProfile", &JoinRequest::selected_profile),
                                req("serverId", &JoinRequest::server_id));

// A body that does not decode reads as the transport layer's decode failure.
template <class T>
Result<T> decode_body(std::string_view body) {
    auto r = json::decode_text<T>(body);
    if (!r) return fail(api::map_transport_error(http::Error::unreadable(r.error())));
    return std::move(*r);
}

std::string host_of(std::string_view origin) {
    auto url = whatwg::parse(origin);
    return url ? url->host : std::string(origin);
}

http::Request json_post(std::string url, const json::Value& body, bool accept_json) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {{"Content-Type", "application/json"}};
    // Only the two Xbox Live steps pass true; the game-services login sends no Accept header.
    if (accept_json) req.headers.emplace_back("Accept", "application/json");
    req.body = json::write_sorted(body);
    req.timeout = request_timeout;
    return req;
}

// Any HTTP status comes back as a response; only transport failures fail here, so callers must
// check status.
Result<http::Response> send(const http::Client& client, const http::Request& req) {
    auto answer = client.send(req);
    if (!answer) return fail(api::map_transport_error(answer.error()));
    return std::move(*answer);
}

struct UserHash {
    std::string token;
    std::string uhs;
};

// Fails when the answer has no xui entries, because the next step needs a user hash.
Result<UserHash> user_hash(std::string_view body) {
    auto a = TRY(decode_body<XboxAnswer>(body));
    if (a.claims.xui.empty()) return fail(AppError::microsoft("Xbox Live returned no user hash"));
    return UserHash{std::move(a.token), std::move(a.claims.xui.front().uhs)};
}

}  // namespace

// Each listed XErr code gets its own text, and two adjacent codes share one. Any other code,
// including 0 from an unreadable body, gets the generic text: status 401 with code 0 gives "Xbox
// Live refused the sign-in (XSTS 401, 0).".
std::string xsts_message(std::uint16_t status, std::uint64_t xerr) {
    switch (xerr) {
        case 2148916227: return "This Xbox account is banned from Xbox Live.";
        case 2148916233:
            return "This Microsoft account has no Xbox profile yet. Sign in once at the Xbox website to create one, "
                   "then try again.";
        case 2148916235: return "Xbox Live is not available in your country or region.";
        case 2148916236:
        case 2148916237: return "This account needs adult verification on the Xbox website before it can play.";
        case 2148916238:
            return "This is a child account. An adult has to add it to a Microsoft family group before it can play.";
        default: return fmt::format("Xbox Live refused the sign-in (XSTS {}, {}).", status, xerr);
    }
}

Result<GameProfile> fetch_game_profile(const http::Client& client, const Endpoints& endpoints,
                                       std::string_view game_token) {
    http::Request req;
    req.url = endpoints.game_services + "/minecraft/profile";
    req.headers = {{"Authorization", fmt::format("Bearer {}", game_token)}};
    req.timeout = request_timeout;
    auto answer = TRY(send(client, req));
    // 401 means the game token was refused, so the account needs a new sign-in.
    if (answer.status == 401) return fail(AppError::reauth_required("this Minecraft account"));
    if (answer.status == 404)
        return fail(AppError::microsoft(
            "This Microsoft account doesn't own Minecraft: Java Edition (or hasn't picked a username yet)."));
    if (answer.status != 200)
        return fail(AppError::microsoft(fmt::format("Could not load the Minecraft profile ({})", answer.status)));
    auto p = TRY(decode_body<ProfileAnswer>(answer.body));
    GameProfile out{std::move(p.id), std::move(p.name), std::nullopt};
    // Only the first skin whose state is active is considered. The loop stops there even when that
    // skin's URL is rejected.
    for (const auto& skin : p.skins) {
        if (text::ascii_lower(skin.state) != "active") continue;
        std::string url = skin.url;
        if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "https://");
        // The URL is kept only under texture_host; otherwise skin_url stays empty.
        if (url.starts_with(fmt::format("https://{}/", endpoints.texture_host))) out.skin_url = std::move(url);
        break;
    }
    return out;
}

Status join_session(const http::Client& client, const Endpoints& endpoints, std::string_view game_token,
                    std::string_view uuid, std::string_view server_id) {
    std::string profile(uuid);
    // The profile id is the uuid without dashes: "ab-cd" gives "abcd".
    std::erase(profile, '-');
    JoinRequest join{std::string(game_token), std::move(profile), std::string(server_id)};
    http::Request req;
    req.method = "POST";
    req.url = endpoints.session_server + "/session/minecraft/join";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::write(join_request.write(join));
    req.timeout = request_timeout;
    auto answer = TRY(send(client, req));
    if (answer.status >= 200 && answer.status <= 299) return {};
    // 401 and 403 both count as a game token that needs a new sign-in; other non-2xx statuses give
    // a generic refusal with the status.
    if (answer.status == 401 || answer.status == 403) return fail(AppError::reauth_required("this Minecraft account"));
    return fail(AppError::microsoft(fmt::format("Mojang session server refused the proof ({})", answer.status)));
}

}  // namespace qelm::microsoft::xbox

namespace qelm::microsoft {

Result<McAccount> complete_sign_in(AppState& st, const oauth::MsTokens& tokens) {
    const http::Client& client = st.api->http();
    const Endpoints& ep = st.config.endpoints;

    // 1. Xbox Live user token.
    xbox::TokenRequest<xbox::UserProperties> user;
    // The Microsoft access token goes into the ticket with the "d=" prefix.
    user.properties.rps_ticket = fmt::format("d={}", tokens.access_token);
    user.properties.site_name = xbox::host_of(ep.xbox_user);
    user.relying_party = "http://auth.xboxlive.com";
    auto r1 = TRY(xbox::send(client, xbox::json_post(ep.xbox_user + "/user/authenticate", json::to_value(user), true)));
    // Any status outside 2xx stops the chain before the answer is decoded.
    if (r1.status < 200 || r1.status > 299)
        return fail(AppError::microsoft(fmt::format("Xbox Live sign-in failed ({})", http::status_text(r1.status))));
    auto user_token = TRY(xbox::user_hash(r1.body));

    // 2. XSTS.
    xbox::TokenRequest<xbox::XstsProperties> xsts;
    xsts.properties.user_tokens = {user_token.token};
    xsts.relying_party = fmt::format("rp://{}/", xbox::host_of(ep.game_services));
    auto r2 = TRY(xbox::send(client, xbox::json_post(ep.xsts + "/xsts/authorize", json::to_value(xsts), true)));
    if (r2.status < 200 || r2.status > 299) {
        auto e = json::read_text<xbox::XstsError>(r2.body);
        // A refusal whose body does not read still carries code 0 into the error.
        std::uint64_t code = e ? e->xerr : 0;
        return fail(AppError::xbox(code, xbox::xsts_message(r2.status, code)));
    }
    auto xsts_token = TRY(xbox::user_hash(r2.body));

    // 3. Login with Xbox.
    xbox::LoginRequest login{fmt::format("XBL3.0 x={};{}", xsts_token.uhs, xsts_token.token)};
    // The identity string combines the XSTS user hash and token: uhs "u1" and token "t1" give
    // "XBL3.0 x=u1;t1".
    auto r3 = TRY(xbox::send(client, xbox::json_post(ep.game_services + "/authentication/login_with_xbox",
                                                     xbox::login_request.write(login), false)));
    // 403 is reported as not_configured rather than as a sign-in failure.
    if (r3.status == 403)
        return fail(
            AppError::not_configured("This launcher's Azure app is not yet approved by Mojang for Minecraft sign-in."));
    if (r3.status == 429) return fail(AppError::rate_limited(std::nullopt));
    if (r3.status != 200)
        return fail(AppError::microsoft(fmt::format("Minecraft services sign-in failed ({})", r3.status)));
    auto mc = TRY(xbox::decode_body<xbox::McLoginAnswer>(r3.body));
    // An expires_in of 0 gives a lifetime of 86400 seconds.
    std::uint64_t lifetime = mc.expires_in == 0 ? 86400 : mc.expires_in;

    // 4. Game profile.
    auto profile = TRY(xbox::fetch_game_profile(client, ep, mc.access_token));

    // 5-7. Store: refresh token, game token, account.
    if (!tokens.refresh_token.empty()) TRY(api::write_secret(refresh_entry(profile.uuid), tokens.refresh_token));
    // The cached token's expiry is an absolute Unix time: now plus the lifetime.
    McToken cached{mc.access_token, fsutil::now_unix() + lifetime};
    TRY(api::write_secret(token_entry(profile.uuid), json::write(json::to_value(cached))));
    // added_at is now here, but upsert_account keeps an existing entry's added_at, which is why
    // the stored entry is looked up again below.
    McAccount account{profile.uuid, profile.name, profile.skin_url, fsutil::now_unix(), false, false};
    TRY(upsert_account(st, account));
    // The stored entry: a known account keeps its first added_at.
    return find_account(st, false, account.uuid).value_or(account);
}

}  // namespace qelm::microsoft
