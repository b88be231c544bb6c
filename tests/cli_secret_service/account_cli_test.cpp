// The account commands in development mode through qelm-cli scripts, each process on the
// private bus of its test with a real Secret Service: what a player would do, start to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "cli_secret_service/mock_cli.hpp"
#include "platform/crypto.hpp"
#include "support/qr_reader.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

TEST(AccountCli, SignInIsRestoredByTheNextStartAndSignOutForgetsIt) {
    MockCli cli;
    // The first script runs restore before any sign-in, so it gets the signed-out shape with
    // offline false. Login and me_get then share that process, so me_get uses the session login
    // just created.
    auto first = cli.script({{"auth_restore", {}}, {"auth_login", sign_in()}, {"me_get", {}}});
    EXPECT_EQ(ok(first[0]), json::parse(R"({"user":null,"offline":false})").value());
    EXPECT_EQ(ok(first[1])["id"], "u_7f3a9c");
    EXPECT_EQ(ok(first[1])["email"], fixture_email);
    EXPECT_EQ(ok(first[1])["minecraft"][0]["name"], "AlexCrafts");
    EXPECT_EQ(ok(first[2])["display_name"], "Alex_Morgan");
    // Kept in the mock entry only.
    auto entry = api::read_secret("qelm-session-mock").value();
    ASSERT_TRUE(entry);
    // The stored entry holds the expected token text, so the login result was persisted and not
    // only kept in memory.
    EXPECT_NE(entry->find("labe-xoxfwj-1"), std::string::npos);
    // The plain session key must stay empty, so a mock run never writes over a real session.
    EXPECT_EQ(api::read_secret("qelm-session").value(), std::nullopt);

    // A new process: the mock service starts afresh, the stored session still works.
    auto restored = cli.one("auth_restore");
    EXPECT_EQ(ok(restored)["offline"], false);
    EXPECT_EQ(ok(restored)["user"]["id"], "u_7f3a9c");

    // Logout and me_get share one process. me_get failing as unauthorized shows logout dropped the
    // session in memory as well as the stored one.
    auto out = cli.script({{"auth_logout", {}}, {"me_get", {}}});
    EXPECT_TRUE(ok(out[0]).is_null());
    expect_err(out[1], "unauthorized", "Your session has expired - please sign in again");
    EXPECT_EQ(api::read_secret("qelm-session-mock").value(), std::nullopt);
    // With the entry gone, a fresh restore reports the same signed-out shape as the very first
    // start.
    EXPECT_EQ(ok(cli.one("auth_restore")), json::parse(R"({"user":null,"offline":false})").value());
}

TEST(AccountCli, ACorruptStoredSessionReadsAsSignedOutAndStays) {
    MockCli cli;
    // Truncated JSON stored under the mock key checks that restore treats unparsable data as no
    // session.
    ASSERT_TRUE(api::write_secret("qelm-session-mock", "{\"access_token\":"));
    EXPECT_EQ(ok(cli.one("auth_restore")), json::parse(R"({"user":null,"offline":false})").value());
    // The entry is left exactly as written, so restore neither deletes nor rewrites a value it
    // cannot parse.
    EXPECT_EQ(api::read_secret("qelm-session-mock").value(), "{\"access_token\":");
}

TEST(AccountCli, SignInWithAndWithoutASecondFactor) {
    MockCli cli;
    // Five logins in order: no code, a five-digit code, a padded six-digit code, an email of only
    // a space, and an address the mock service answers with a rate limit.
    auto out = cli.script({{"auth_login", sign_in("player.2fa@example.com")},
                           {"auth_login", sign_in("player.2fa@example.com", "12 34 5")},
                           {"auth_login", sign_in("player.2fa@example.com", " 123 456 ")},
                           {"auth_login", args({{"email", " "}, {"password", "x"}})},
                           {"auth_login", sign_in("ratelimit@example.com")}});
    expect_err(out[0], "two_factor_required", "Enter the code from your authenticator app");
    // "12 34 5" is five digits once spaces go, and it fails as an api error from the service, not
    // as a local invalid.
    expect_err(out[1], "api", "That code is not valid - try again or use a recovery code");
    // " 123 456 " is accepted, so spaces around and inside the code are dropped before it is
    // checked.
    EXPECT_EQ(ok(out[2])["email"], "player.2fa@example.com");
    // An email of a single space fails locally as invalid, so the email is trimmed before the
    // empty check.
    expect_err(out[3], "invalid", "Enter your email and password");
    expect_err(out[4], "rate_limited", "Too many attempts - try again in a moment");
    // The rate-limit error carries retry_after as a number next to kind and message.
    EXPECT_EQ(out[4]["err"]["retry_after"], 30);
}

TEST(AccountCli, SessionsAreListedAndRevoked) {
    MockCli cli;
    // The same id is revoked twice, so the second attempt reaches the service and fails instead of
    // being skipped.
    auto out = cli.script({{"auth_login", sign_in()},
                           {"auth_sessions", {}},
                           {"auth_session_revoke", args({{"id", "s_2"}})},
                           {"auth_sessions", {}},
                           {"auth_session_revoke", args({{"id", "s_2"}})}});
    const json::Value& before = ok(out[1]);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0]["id"], "s_1");
    // The first listed session is the one this login created, and it alone is expected to be
    // flagged current.
    EXPECT_EQ(before[0]["current"], true);
    EXPECT_EQ(before[0]["user_agent"], "Qelm Launcher 0.1.0 / windows");
    EXPECT_EQ(before[1]["kind"], "web");
    // Keys are collected in iteration order, so the check pins the order of the fields in each
    // session object and not only which fields exist.
    std::vector<std::string> keys;
    for (const auto& [k, v] : before[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "created_at", "last_used_at", "expires_at", "user_agent",
                                              "current"}));
    EXPECT_TRUE(ok(out[2]).is_null());
    // After s_2 is revoked the list drops from three sessions to two.
    EXPECT_EQ(ok(out[3]).size(), 2u);
    expect_err(out[4], "api", "Not found");
}

TEST(AccountCli, TwoFactorIsEnrolledWithAScannableCodeAndRemoved) {
    MockCli cli;
    // The script signs in, tries 2FA setup with a wrong then the right password, and confirms with
    // a padded code. It then tries disabling with a five-digit code before a valid one, and ends
    // with setup using an empty password.
    auto out = cli.script({{"auth_login", sign_in()},
                           {"auth_2fa_enable", args({{"password", "wrong password"}})},
                           {"auth_2fa_enable", args({{"password", password}})},
                           {"auth_2fa_verify", args({{"code", " 123 456 "}})},
                           {"me_get", {}},
                           {"auth_2fa_disable", args({{"password", password}, {"code", "12345"}})},
                           {"auth_2fa_disable", args({{"password", password}, {"code", "123 456"}})},
                           {"me_get", {}},
                           {"auth_2fa_enable", args({{"password", ""}})}});
    // A wrong password during setup comes back from the service as the sign-in error, with kind
    // api.
    expect_err(out[1], "api", "Wrong email or password");
    const json::Value& setup = ok(out[2]);
    const std::string url = "otpauth://totp/Qelm:Alex_Morgan?secret=KQ2SUPUWLT5BKRXR&issuer=Qelm";
    EXPECT_EQ(setup["secret"], "KQ2SUPUWLT5BKRXR");
    EXPECT_EQ(setup["otpauth_url"], url);
    // The QR image arrives as a data URL. It is unwrapped to SVG and scanned, so the test proves
    // the picture encodes the same otpauth URL that is returned as text.
    auto svg = svg_of_data_url(setup["qr_svg"].get<std::string>());
    ASSERT_TRUE(svg);
    EXPECT_EQ(scan_qr_svg(*svg), url);
    // Confirming the code returns ten recovery codes.
    EXPECT_EQ(ok(out[3])["recovery_codes"].size(), 10u);
    EXPECT_EQ(ok(out[4])["two_factor_enabled"], true);
    // The five-digit code is rejected by the service, so 2FA stays on until the six-digit code in
    // the next step succeeds.
    expect_err(out[5], "api", "That code is not valid - try again or use a recovery code");
    EXPECT_TRUE(ok(out[6]).is_null());
    EXPECT_EQ(ok(out[7])["two_factor_enabled"], false);
    // An empty password is reported as invalid, while the wrong password above came back as api.
    expect_err(out[8], "invalid", "Enter your password to confirm");
}

TEST(AccountCli, DisplayNameAndPictureUpToTheLimit) {
    MockCli cli;
    // The eight-byte PNG signature is built with an explicit length of 8.
    const std::string png_head("\x89PNG\r\n\x1a\n", 8);
    // Zero bytes pad the signature to exactly 2'097'152 bytes, the largest picture expected to
    // pass. The next upload adds one byte to go past the limit.
    const std::string largest = png_head + std::string(2'097'152 - png_head.size(), '\0');
    auto out = cli.script({{"auth_login", sign_in()},
                           {"me_update", args({{"display_name", "  New_Name "}})},
                           {"me_update", args({{"display_name", "TAKEN_NAME"}})},
                           {"me_update", args({{"display_name", "no spaces"}})},
                           {"avatar_upload", args({{"data_base64", crypto::base64_encode(std::string_view(largest))}})},
                           {"avatar_upload", args({{"data_base64", crypto::base64_encode(largest + "x")}})},
                           {"avatar_upload", args({{"data_base64", crypto::base64_encode(std::string_view("GIF8"))}})},
                           {"avatar_remove", {}}});
    // Spaces around the display name are trimmed before it is saved.
    EXPECT_EQ(ok(out[1])["display_name"], "New_Name");
    expect_err(out[2], "api", "That display name is taken");
    // A space inside the name fails the local format check, so that request gets kind invalid.
    expect_err(out[3], "invalid", "Display names are 3-16 letters, digits or underscores");
    const json::Value& with_picture = ok(out[4]);
    EXPECT_EQ(with_picture["display_name"], "New_Name");
    // avatar_url returns the uploaded bytes as a PNG data URL, so the full 2'097'152-byte image
    // was accepted unchanged.
    EXPECT_EQ(with_picture["avatar_url"], "data:image/png;base64," + crypto::base64_encode(std::string_view(largest)));
    // At 2'097'153 bytes the upload fails locally as invalid.
    expect_err(out[5], "invalid", "Pictures can be at most 2 MB");
    EXPECT_EQ(out[6]["err"]["kind"], "api");
    // The four bytes "GIF8" are well under the size limit but not PNG, so the service rejects them
    // with its own code. Only kind and code are checked, not the message.
    EXPECT_EQ(out[6]["err"]["code"], "avatar_unsupported_format");
    // After removal both the full and the small avatar URL are null.
    EXPECT_TRUE(ok(out[7])["avatar_url"].is_null());
    EXPECT_TRUE(ok(out[7])["avatar_url_small"].is_null());
}

TEST(AccountCli, SyncBlobsWithRevisionConflicts) {
    MockCli cli;
    // Each put writes the same key, which contains a slash and a space. It sends the given data
    // and the revision the writer believes is current.
    auto put = [](const char* data, std::uint64_t base) {
        return args({{"key", "launcher/prefs x"}, {"data", data}, {"base_revision", base}});
    };
    auto out = cli.script({{"auth_login", sign_in()},
                           {"sync_get", args({{"key", "launcher/prefs x"}})},
                           {"sync_put", put("v1", 0)},
                           {"sync_put", put("v2", 0)},
                           {"sync_put", put("v2", 1)},
                           {"sync_get", args({{"key", "launcher/prefs x"}})}});
    // A key that was never written reads as null, not as an empty blob.
    EXPECT_TRUE(ok(out[1]).is_null());
    // The first write with base 0 creates revision 1.
    EXPECT_EQ(ok(out[2])["revision"], 1);
    EXPECT_EQ(ok(out[2])["data"], "v1");
    EXPECT_TRUE(ok(out[2])["updated_at"].is_string());
    // A second write still based on 0 conflicts because the blob is now at revision 1. The message
    // carries that current revision.
    expect_err(out[3], "api", "Changed on another device (current revision 1)");
    EXPECT_EQ(out[3]["err"]["code"], "revision_conflict");
    // Retrying with base 1 succeeds and moves the blob to revision 2.
    EXPECT_EQ(ok(out[4])["revision"], 2);
    EXPECT_EQ(ok(out[5]), json::parse(R"({"key":"launcher/prefs x","revision":2,"data":"v2","updated_at":null})").value());
}

TEST(AccountCli, ExportLandsInDownloadsAndDeletionSignsOut) {
    MockCli cli;
    // An XDG user-dirs file in the test home points the download folder at $HOME/Downloads, and
    // the export is expected to land there with $HOME expanded.
    cli.dir.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    auto out = cli.script({{"auth_login", sign_in()},
                           {"data_export", {}},
                           {"data_export", {}},
                           {"account_delete", args({{"password", ""}})},
                           {"account_delete", args({{"password", "not it"}})},
                           {"account_delete", args({{"password", password}, {"two_factor_code", "  "}})},
                           {"me_get", {}}});
    // Each export returns the path it wrote, as a string.
    const fs::path first = ok(out[1]).get<std::string>();
    const fs::path second = ok(out[2]).get<std::string>();
    EXPECT_EQ(first.parent_path(), cli.home() / "Downloads");
    EXPECT_TRUE(first.filename().string().starts_with("qelm-data-export-"));
    // The second export in the run does not overwrite the first. It takes the first file's stem
    // with -2 added before .json.
    EXPECT_EQ(second.filename().string(), first.stem().string() + "-2.json");
    std::string text = TempDir::read(first);
    // The export file has no trailing newline.
    EXPECT_FALSE(text.ends_with('\n'));
    auto doc = json::parse(text).value();
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["account"]["id"], "u_7f3a9c");
    EXPECT_EQ(doc.begin().key(), "account");  // members in byte order
    // The export is pretty-printed with two-space indentation: account opens at depth one and its
    // first member sits at depth two.
    EXPECT_NE(text.find("\n  \"account\": {\n    \""), std::string::npos);

    // An empty password fails locally, and a wrong one comes back from the service. A 2FA code of
    // only spaces does not block the third, scheduled deletion.
    expect_err(out[3], "invalid", "Enter your password to confirm");
    expect_err(out[4], "api", "Wrong email or password");
    const json::Value& scheduled = ok(out[5]);
    ASSERT_TRUE(scheduled.is_object());
    // scheduled_for is the only field, so deletion is reported as scheduled, not as done.
    EXPECT_EQ(scheduled.size(), 1u);
    EXPECT_TRUE(scheduled["scheduled_for"].is_string());
    // me_get in the same process fails as unauthorized, so deletion also ended the session in
    // memory.
    expect_err(out[6], "unauthorized", "Your session has expired - please sign in again");
    EXPECT_EQ(api::read_secret("qelm-session-mock").value(), std::nullopt);
    // A new process then restores no user.
    EXPECT_EQ(ok(cli.one("auth_restore"))["user"], nullptr);
}

TEST(AccountCli, RegistrationMailFlowsLegalConsentsAndSettings) {
    MockCli cli;
    const int year = 2000;
    // The email has spaces around it, so registration is checked to trim it as login does.
    json::Value request = args({{"email", " new.player@example.com "},
                                {"password", "long enough pw"},
                                {"display_name", "New_Player"},
                                {"birth_year", year},
                                {"country", "de"},
                                {"accept_terms", true}});
    // Login before verification must fail. The padded token " 1234 " is then accepted, and the
    // second login succeeds.
    auto out = cli.script({{"auth_register", args({{"request", request}})},
                           {"auth_login", sign_in("new.player@example.com")},
                           {"auth_resend_verification", args({{"email", "new.player@example.com"}})},
                           {"auth_verify_email", args({{"token", " 1234 "}})},
                           {"auth_login", sign_in("new.player@example.com")},
                           {"auth_password_forgot", args({{"email", "x"}})},
                           {"auth_password_reset", args({{"token", "abcd"}, {"password", "another long pw"}})},
                           {"legal_get", args({{"kind", "privacy"}})},
                           {"legal_get", args({{"kind", "cookies"}})},
                           {"consents_get", {}},
                           {"consents_set", args({{"update", json::parse(R"({"ads_personalisation":true,
                                                   "analytics":true,"marketing_emails":false})").value()}})},
                           {"settings_set", args({{"settings", json::parse(R"({"ui_scale":500,"mock_mode":true,
                                                   "start_with_windows":false})").value()}})},
                           {"set_mock_mode", args({{"enabled", true}})}});
    EXPECT_EQ(ok(out[0]), json::parse(R"({"status":"verification_sent"})").value());
    expect_err(out[1], "api", "Please verify your email address first");
    EXPECT_TRUE(ok(out[2]).is_null());
    EXPECT_TRUE(ok(out[3]).is_null());
    // The test expects a fixed id for the new account, so it relies on the mock service giving the
    // same id on every run.
    EXPECT_EQ(ok(out[4])["id"], "4d9a4d3c-1b6b-6b5d-3d22-217129274925");
    EXPECT_EQ(ok(out[4])["display_name"], "New_Player");
    // Forgot-password returns null even for "x", which is not an email address.
    EXPECT_TRUE(ok(out[5]).is_null());
    EXPECT_TRUE(ok(out[6]).is_null());
    EXPECT_EQ(ok(out[7])["version"], "2026-09-01");
    EXPECT_EQ(ok(out[7])["published_at"], "2026-09-01T00:00:00Z");
    EXPECT_TRUE(ok(out[7])["body_markdown"].get<std::string>().starts_with("# Privacy"));
    // The service reports the cookies document as not found, while privacy exists.
    expect_err(out[8], "api", "Not found");
    // Before any answer, all three consents are false, updated_at is null and outdated is true.
    EXPECT_EQ(ok(out[9]), json::parse(R"({"policy_version":"2026-09-01","ads_personalisation":false,"analytics":false,
        "marketing_emails":false,"updated_at":null,"personalised_ads_allowed":true,"outdated":true})").value());
    const json::Value& view = ok(out[10]);
    EXPECT_EQ(view["ads_personalisation"], true);
    EXPECT_EQ(view["analytics"], true);
    EXPECT_TRUE(view["updated_at"].is_string());
    EXPECT_EQ(view["marketing_emails"], false);
    EXPECT_EQ(view["outdated"], false);  // all three answered under the current policy
    const json::Value& saved = ok(out[11]);
    // ui_scale 500 is saved as 130, so settings_set caps the value instead of rejecting the whole
    // object.
    EXPECT_EQ(saved["ui_scale"], 130);
    EXPECT_EQ(saved["mock_mode"], false);  // the page cannot change it
    EXPECT_EQ(saved["consent_prompt_answered"], false);  // a missing key is its default
    // set_mock_mode is the route that changes the mode, unlike settings_set just before it.
    EXPECT_EQ(ok(out[12])["mock"], true);
    // settings.json in the app directory holds the values saved by settings_set.
    auto file = json::parse(TempDir::read(cli.app_dir() / "settings.json")).value();
    EXPECT_EQ(file["ui_scale"], 130);
    EXPECT_EQ(file["start_with_windows"], false);
}

TEST(AccountCli, TheMockSwitchNeedsADevelopmentRun) {
    MockCli cli;
    // Removing QELM_DEV from this run's environment makes it a non-development run.
    cli.env.erase("QELM_DEV");
    expect_err(cli.one("set_mock_mode", args({{"enabled", true}})), "invalid",
               "Mock mode is only available in development builds");
    // A second MockCli keeps its default environment, where the switch is allowed.
    MockCli dev;
    auto out = dev.script({{"auth_login", sign_in()}, {"set_mock_mode", args({{"enabled", false}})}, {"app_info", {}}});
    // Turning mock mode off answers mock false, and app_info in the same process agrees.
    EXPECT_EQ(ok(out[1])["mock"], false);
    EXPECT_EQ(ok(out[2])["mock"], false);
    // Only the session in memory went; the mock entry stays for the next mock run.
    EXPECT_TRUE(api::read_secret("qelm-session-mock").value());
}

}  // namespace
}  // namespace qelm::test
