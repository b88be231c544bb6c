// The signed-in player's account commands against a local fake service.
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/account.hpp"
#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "unit/commands/service_fixture.hpp"

namespace qelm::commands::account {
namespace {

namespace fs = std::filesystem;
using test::answer;
using test::expect_error;
using Kind = AppError::Kind;

// The smallest account answer. It is used wherever a command's result is the signed-in account.
const char* const me_body = R"({"id":"u1","email":"a@x","display_name":"Alex"})";

class AccountCommands : public test::ServiceCommands {};

// A malformed answer must be an internal error whose display text starts with "malformed data: ".
void expect_malformed(const AppError& e) {
    EXPECT_EQ(e.kind(), Kind::internal) << e.debug();
    EXPECT_TRUE(e.display().starts_with("malformed data: ")) << e.display();
}
// ASSERT_FALSE inside this helper only returns from the helper, so the calling test goes on to its
// next check.
template <class T>
void expect_malformed(const Result<T>& r) {
    ASSERT_FALSE(r) << "succeeded where it should fail as malformed";
    expect_malformed(r.error());
}

// legal_get checks the kind before sending anything. Other case, surrounding spaces, unknown kinds
// and the empty string are all refused as invalid.
TEST_F(AccountCommands, LegalDocumentsByKindWithTheirOtherKeyNames) {
    for (const char* kind : {"Privacy", " privacy", "privacy ", "imprint", ""}) {
        expect_error(legal_get(*st, kind), Kind::invalid, "unknown legal document");
    }
    EXPECT_TRUE(nothing_sent());

    struct Case {
        const char* body;
        const char* answer;  // null: malformed
    };
    // Each pair of names maps to one output key: effective_at or published_at becomes
    // published_at, and content_md or body_markdown becomes body_markdown. Giving both names of a
    // pair is malformed, as are a null body, a missing version and an empty answer. A missing url
    // or body becomes null or "".
    const Case cases[] = {
        {R"({"kind":"terms","version":"1","effective_at":"d","content_md":"# T","x":[]})",
         R"({"kind":"terms","version":"1","published_at":"d","url":null,"body_markdown":"# T"})"},
        {R"({"kind":"other","version":"2","url":"https://u"})",
         R"({"kind":"other","version":"2","published_at":null,"url":"https://u","body_markdown":""})"},
        {R"({"kind":"terms"})", nullptr},
        {R"({"kind":"t","version":"1","published_at":"a","effective_at":"b"})", nullptr},
        {R"({"kind":"t","version":"1","body_markdown":"a","content_md":"b"})", nullptr},
        {R"({"kind":"t","version":"1","body_markdown":null})", nullptr},
        {"", nullptr},
    };
    for (const char* kind : {"privacy", "cookies", "terms"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            // An empty body is served as a 204, so the empty-answer row goes through the
            // no-content path.
            service.reply("GET", fmt::format("/legal/{}/current", kind), c.body[0] ? 200 : 204, c.body);
            service.clear_log();
            // A session is stored before each call, so the check below shows that legal_get leaves
            // the token off even while signed in.
            st->api->put_session(api::StoredSession{"acc-1", "ref-1", 0});
            auto doc = legal_get(*st, kind);
            // only_request needs exactly one logged request, which holds because the log was
            // cleared just before.
            EXPECT_FALSE(only_request().header("Authorization"));
            if (!c.answer) {
                expect_malformed(doc);
                continue;
            }
            ASSERT_TRUE(doc) << doc.error().debug();
            EXPECT_EQ(json::write(json::to_value(*doc)), c.answer);
        }
    }
}

// The rows fix these rules. policy_version comes from current_policy_version, or "" when it is
// missing. Only the first entry of each purpose counts, and a missing granted reads as false. The
// view's marketing_emails key is read from the purpose "marketing_email", so the plural is
// ignored. updated_at is the largest "at" string among the counted entries: "b" beats "ab" and
// "a". An empty list is outdated under "v2" but not when no version is given.
TEST(ConsentsView, DerivedFromTheServicesChoices) {
    auto view_of = [](const char* body) {
        return json::write(json::to_value(consents_view(json::read_text<ConsentsResp>(body).value())));
    };
    const std::pair<const char*, const char*> cases[] = {
        {"{}",
         R"({"policy_version":"","ads_personalisation":false,"analytics":false,"marketing_emails":false,"updated_at":null,"personalised_ads_allowed":false,"outdated":false})"},
        {R"({"current_policy_version":"v2","consents":[]})",
         R"({"policy_version":"v2","ads_personalisation":false,"analytics":false,"marketing_emails":false,"updated_at":null,"personalised_ads_allowed":false,"outdated":true})"},
        // The plural is the view's key, not a purpose; the first entry of a purpose counts.
        {R"({"current_policy_version":"v2","personalised_ads_allowed":true,"consents":[
             {"purpose":"ads_personalisation","granted":true,"policy_version":"v2","at":"2026-01-02T00:00:00Z"},
             {"purpose":"analytics","granted":false,"policy_version":"v2","at":"2026-03-01T00:00:00Z"},
             {"purpose":"analytics","granted":true,"policy_version":"v2","at":"2027-01-01T00:00:00Z"},
             {"purpose":"marketing_emails","granted":true,"policy_version":"v2"},
             {"purpose":"terms","granted":true,"policy_version":"v2","at":"2030-01-01T00:00:00Z"}]})",
         R"({"policy_version":"v2","ads_personalisation":true,"analytics":false,"marketing_emails":false,"updated_at":"2026-03-01T00:00:00Z","personalised_ads_allowed":true,"outdated":true})"},
        {R"({"current_policy_version":"v2","consents":[
             {"purpose":"ads_personalisation","policy_version":"v2","at":"b"},
             {"purpose":"analytics","policy_version":"v2","at":"ab"},
             {"purpose":"marketing_email","granted":true,"policy_version":"v2","at":"a"}]})",
         R"({"policy_version":"v2","ads_personalisation":false,"analytics":false,"marketing_emails":true,"updated_at":"b","personalised_ads_allowed":false,"outdated":false})"},
        {R"({"consents":[{"purpose":"ads_personalisation"},{"purpose":"analytics"},{"purpose":"marketing_email","at":"z"}]})",
         R"({"policy_version":"","ads_personalisation":false,"analytics":false,"marketing_emails":false,"updated_at":"z","personalised_ads_allowed":false,"outdated":false})"},
        {R"({"current_policy_version":"v2","consents":[{"purpose":"ads_personalisation","policy_version":"v2"},
             {"purpose":"analytics","policy_version":"v1"},{"purpose":"marketing_email","policy_version":"v2"}]})",
         R"({"policy_version":"v2","ads_personalisation":false,"analytics":false,"marketing_emails":false,"updated_at":null,"personalised_ads_allowed":false,"outdated":true})"},
    };
    for (auto [body, view] : cases) EXPECT_EQ(view_of(body), view) << body;
    // ConsentsResp refuses an entry without a purpose, a null consents list, a null
    // personalised_ads_allowed and a top-level array.
    for (const char* bad : {R"({"consents":[{"granted":true}]})", R"({"consents":null})",
                            R"({"personalised_ads_allowed":null})", R"([])"})
        EXPECT_FALSE(json::read_text<ConsentsResp>(bad)) << bad;
}

TEST_F(AccountCommands, ConsentsSetSendsThreePurposesAndMarksThePromptAnswered) {
    const char* record = R"({"current_policy_version":"v9","consents":[{"purpose":"analytics","granted":true,"policy_version":"v9"}]})";
    service.reply("PUT", "/me/consents", 200, record);
    service.reply("GET", "/me/consents", 200, record);
    // The update's policy_version is "old", and the sent body below shows that it is never
    // forwarded.
    auto update = json::decode<ConsentsUpdate>(json::parse(
        R"({"policy_version":"old","ads_personalisation":false,"analytics":true,"marketing_emails":true})").value());
    ASSERT_TRUE(update);
    // consents_set sends the PUT, builds the view from the service's answer and marks the prompt
    // answered.
    auto view = consents_set(*st, *update);
    ASSERT_TRUE(view) << view.error().debug();
    EXPECT_TRUE(view->analytics);
    EXPECT_FALSE(view->marketing_emails);  // the service's answer, not the update
    auto sent = only_request();
    EXPECT_EQ(sent.method, "PUT");
    // Only the three flags are sent, and the view key marketing_emails is sent under the purpose
    // name marketing_email.
    EXPECT_EQ(sent.body, R"({"ads_personalisation":false,"analytics":true,"marketing_email":true})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer acc-1");
    // The flag is set both in the in-memory settings and in the settings file on disk.
    EXPECT_TRUE(lib::settings_snapshot(*st).consent_prompt_answered);
    EXPECT_TRUE(json::parse(test::TempDir::read(st->settings_path())).value()["consent_prompt_answered"]);
    // A fresh consents_get from the same record gives a view equal to the one returned by the
    // update.
    EXPECT_EQ(json::to_value(*consents_get(*st)), json::to_value(*view));

    // The record is strict: every flag is required, the version may be missing.
    EXPECT_TRUE(json::decode<ConsentsUpdate>(
        json::parse(R"({"ads_personalisation":false,"analytics":true,"marketing_emails":true})").value()));
    EXPECT_FALSE(json::decode<ConsentsUpdate>(json::parse(R"({"ads_personalisation":false,"marketing_emails":true})").value()));
    EXPECT_FALSE(json::decode<ConsentsUpdate>(
        json::parse(R"({"ads_personalisation":0,"analytics":true,"marketing_emails":true})").value()));
}

// The prompt flag stays unset when the service refuses, when a 204 leaves nothing to read, and
// when the settings cannot be saved.
TEST_F(AccountCommands, ConsentsSetLeavesTheFlagWhenTheAnswerOrTheSaveFails) {
    ConsentsUpdate update{"", true, false, false};
    // The 422 code maps to its own sentence, so the answer's code wins over the generic status
    // text.
    service.reply("PUT", "/me/consents", 422, R"({"code":"minor_no_personalised_ads"})");
    expect_error(consents_set(*st, update), Kind::api, "Personalised ads are not available for accounts under 16");
    service.reply("PUT", "/me/consents", 204);
    expect_malformed(consents_set(*st, update));
    EXPECT_FALSE(lib::settings_snapshot(*st).consent_prompt_answered);

    // While `unwritable` sits over the app folder, the 200 answer is accepted but saving the
    // settings fails as an io error.
    test::FolderReplacedByFile unwritable(st->paths.app_dir);
    service.reply("PUT", "/me/consents", 200, "{}");
    auto r = consents_set(*st, update);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::io);
    EXPECT_FALSE(lib::settings_snapshot(*st).consent_prompt_answered);
}

// The name is trimmed of white space, including tab and the ideographic space, and must then be 3
// to 16 ASCII letters, digits or underscores. So 16 characters pass and 17 do not, and "äbc" is
// refused. Every refusal happens before any request.
TEST_F(AccountCommands, DisplayNamesAreCheckedBeforeAnythingIsSent) {
    for (const char* bad : {"ab", "abcdefghijklmnopq", "a b c", "a-b-c", "\u00e4bc", "\u00e4\u00e4\u00e4", "   ", ""}) {
        expect_error(me_update(*st, bad), Kind::invalid, "Display names are 3-16 letters, digits or underscores");
    }
    EXPECT_TRUE(nothing_sent());
    service.reply("PATCH", "/me", 200, me_body);
    for (auto [given, sent] : {std::pair{" Abc ", R"({"display_name":"Abc"})"},
                               std::pair{"abcdefghijklmnop", R"({"display_name":"abcdefghijklmnop"})"},
                               std::pair{"\tA_1\u3000", R"({"display_name":"A_1"})"}}) {
        service.clear_log();
        auto me = me_update(*st, given);
        ASSERT_TRUE(me) << me.error().debug();
        // The result is the service's account as a JSON value: the answered name, not the sent
        // one, with minecraft as an empty array.
        EXPECT_EQ((*me)["display_name"], "Alex");
        EXPECT_EQ((*me)["minecraft"], json::Value::array());
        EXPECT_EQ(only_request().body, sent);
    }
    // The service's invalid_display_name gives the same sentence as the local check.
    const std::tuple<int, const char*, const char*> refusals[] = {
        {409, "display_name_taken", "That display name is taken"},
        {400, "invalid_display_name", "Display names are 3-16 letters, digits or underscores"},
    };
    for (auto [status, code, sentence] : refusals) {
        service.reply("PATCH", "/me", status, fmt::format(R"({{"code":"{}"}})", code));
        expect_error(me_update(*st, "Fine_Name"), Kind::api, sentence);
    }
    // A 204 is malformed for both commands, because each one returns the account record from the
    // body.
    service.reply("PATCH", "/me", 204);
    expect_malformed(me_update(*st, "Fine_Name"));
    service.reply("DELETE", "/me/avatar", 204);
    expect_malformed(avatar_remove(*st));
    service.reply("DELETE", "/me/avatar", 200, me_body);
    EXPECT_TRUE(avatar_remove(*st));
    service.reply("GET", "/me", 200, me_body);
    EXPECT_EQ((*me_get(*st))["id"], "u1");
}

// The text is trimmed at both ends and decoded strictly. Inner spaces or line breaks, missing
// padding, a data-URL prefix and non-zero leftover bits are refused. Blank text counts as empty.
// The 2 MiB limit applies to the decoded bytes, not to the text length.
TEST_F(AccountCommands, AvatarUploadsTheDecodedBytesUpTo2MiB) {
    // 2,097,152 bytes is exactly 2 MiB, the largest size accepted. One more byte is refused in the
    // table.
    const std::string largest(2'097'152, '\x01');
    const std::string encoded = crypto::base64_encode(std::string_view(largest));
    struct Case {
        std::string text;
        const char* sentence;
    };
    const Case refusals[] = {
        {"", "That file is empty"},
        {" \n\t ", "That file is empty"},
        {"QUJD RA==", "That file could not be read"},
        {"QUJDRA=", "That file could not be read"},
        {"QUJD\nRA==", "That file could not be read"},
        {"data:image/png;base64,QUJDRA==", "That file could not be read"},
        {"QUJDRB==", "That file could not be read"},  // stray bits
        {crypto::base64_encode(largest + "x"), "Pictures can be at most 2 MB"},
    };
    for (const auto& c : refusals) {
        expect_error(avatar_upload(*st, c.text), Kind::invalid, c.sentence);
    }
    // Every refusal happens before any request is sent.
    EXPECT_TRUE(nothing_sent());

    service.reply("PUT", "/me/avatar", 200, me_body);
    // Each text is paired with the bytes the service must receive. The second pair checks that the
    // limit itself is accepted.
    for (const auto& [text, bytes] : {std::pair{std::string(" QUJDRA== "), std::string("ABCD")},
                                      std::pair{encoded, largest}}) {
        service.clear_log();
        auto me = avatar_upload(*st, text);
        ASSERT_TRUE(me) << me.error().debug();
        auto sent = only_request();
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(sent.header("Authorization"), "Bearer acc-1");
        // EXPECT_TRUE on == keeps a failure from printing both 2 MiB strings.
        EXPECT_TRUE(sent.body == bytes);
    }
    // 413 with payload_too_large maps to its own sentence.
    service.reply("PUT", "/me/avatar", 413, R"({"code":"payload_too_large"})");
    expect_error(avatar_upload(*st, "QUJDRA=="), Kind::api, "That is too large to upload");
    service.reply("PUT", "/me/avatar", 204);
    expect_malformed(avatar_upload(*st, "QUJDRA=="));
}

// The revision header, matched without regard to case, wins over ETag. ETag is stripped of W/
// prefixes, quotes, a plus sign and spaces, so " W/W/\"\"+9\"\" " gives 9. An unreadable revision
// header does not fall back to ETag. The largest 64-bit value is accepted, while one more or a
// negative value is refused.
TEST_F(AccountCommands, SyncReadTakesTheRevisionFromItsHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> revision;  // none: "sync answer without a revision"
    };
    const Case cases[] = {
        {{{"Qelm-Revision", "12"}, {"ETag", "\"9\""}}, 12},
        {{{"ETag", "W/\"9\""}}, 9},
        {{{"ETag", " W/W/\"\"+9\"\" "}}, 9},
        {{{"ETag", "\"abc\""}}, std::nullopt},
        {{{"qelm-revision", "x"}, {"ETag", "\"9\""}}, std::nullopt},  // present but unreadable: no fallback
        {{{"qelm-revision", "18446744073709551615"}}, 18446744073709551615ull},
        {{{"qelm-revision", "18446744073709551616"}}, std::nullopt},
        {{{"qelm-revision", "-1"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The key "a/b c" must arrive as one encoded segment, so the route is registered under its
        // escaped form.
        service.route("GET", "/me/sync/a%2Fb%20c", [&](const httplib::Request&, httplib::Response& res) {
            for (const auto& [n, v] : c.headers) res.set_header(n, v);
            answer(res, 200, "blob", "application/octet-stream");
        });
        service.clear_log();
        auto r = sync_get(*st, "a/b c");
        EXPECT_EQ(only_request().target, "/me/sync/a%2Fb%20c");
        if (!c.revision) {
            ASSERT_FALSE(r);
            expect_error(r.error(), Kind::internal, "sync answer without a revision");
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        // The outer result is success. An empty inner optional would mean the entry was not found.
        ASSERT_TRUE(*r);
        EXPECT_EQ(json::write(json::to_value(**r)),
                  fmt::format(R"({{"key":"a/b c","revision":{},"data":"blob","updated_at":null}})", *c.revision));
    }

    // An empty body with a revision gives empty data, while bytes that are not UTF-8 are refused.
    service.reply("GET", "/me/sync/k", 200, "", {{"qelm-revision", "3"}});
    EXPECT_EQ((*sync_get(*st, "k"))->data, "");
    service.reply("GET", "/me/sync/k", 200, "\xff\xfe", {{"qelm-revision", "3"}, {"Content-Type", "application/octet-stream"}});
    expect_error(sync_get(*st, "k"), Kind::internal, "sync blob is not UTF-8 text");
    // 404 is success with an empty optional, while other refusals such as 403 stay api errors.
    service.reply("GET", "/me/sync/k", 404, R"({"code":"not_found"})");
    auto missing = sync_get(*st, "k");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    service.reply("GET", "/me/sync/k", 403, R"({"code":"forbidden","detail":"no"})");
    EXPECT_EQ(test::error_kind(sync_get(*st, "k")), Kind::api);
}

TEST_F(AccountCommands, SyncWriteSendsTheBaseRevisionAndReadsTheNewOne) {
    // 1,048,577 bytes is one past 1 MiB. 600,000 two-byte characters make 1,200,000 bytes and are
    // also refused, because the size counts bytes, not characters. Neither refusal sends anything.
    EXPECT_EQ(test::error_of(sync_put(*st, "k", std::string(1'048'577, 'a'), 0), &AppError::display),
              "sync blob exceeds 1 MiB");
    std::string two_byte;
    for (int i = 0; i < 600'000; ++i) two_byte += "\u00e9";
    EXPECT_EQ(test::error_kind(sync_put(*st, "k", two_byte, 0)), Kind::invalid);
    EXPECT_TRUE(nothing_sent());

    // A readable integer rev is taken as the new revision. A missing rev, a duplicate rev, a
    // fraction, an array or an empty body is malformed.
    const std::pair<const char*, std::optional<std::uint64_t>> answers[] = {
        {R"({"rev":5,"updated":true})", 5}, {R"({"rev":-3})", 0}, {"{}", std::nullopt},
        {R"({"rev":1,"rev":2})", std::nullopt}, {R"({"rev":1.5})", std::nullopt}, {R"([5])", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [body, revision] : answers) {
        SCOPED_TRACE(body);
        service.reply("PUT", "/me/sync/my%20key", body[0] ? 200 : 204, body);
        service.clear_log();
        // The rev-5 row sends exactly 1 MiB, the largest size allowed, against base revision 7.
        // The other rows send "text" against base 0.
        std::string data = revision == 5u ? std::string(1'048'576, 'z') : "text";
        auto r = sync_put(*st, "my key", data, revision == 5u ? 7 : 0);
        auto sent = only_request();
        // The base revision is sent quoted in if-match.
        EXPECT_EQ(sent.header("if-match"), revision == 5u ? "\"7\"" : "\"0\"");
        EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(sent.body == data);
        if (!revision) {
            expect_malformed(r);
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->revision, *revision);
        EXPECT_EQ(r->key, "my key");
        ASSERT_TRUE(r->updated_at);
        // The answer carries no time, so updated_at is filled with a 20-character UTC timestamp of
        // the form YYYY-MM-DDTHH:MM:SSZ.
        EXPECT_EQ(r->updated_at->size(), 20u);
    }
    // A conflict keeps its code and the sentence with the current revision from the body.
    service.reply("PUT", "/me/sync/k", 409, R"({"code":"revision_conflict","current_rev":4})");
    auto conflict = sync_put(*st, "k", "x", 1);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), "revision_conflict");
    EXPECT_EQ(conflict.error().display(), "Changed on another device (current revision 4)");
}

TEST(DataExport, TheDownloadFolderComesFromTheUserDirectories) {
    test::TempDir home;
    auto env = test::env_of({{"HOME", home.path().string()}});
    EXPECT_EQ(export_folder(env, "/app"), fs::path("/app"));
    home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(export_folder(env, "/app"), home.path() / "Fetched");
    // XDG_CONFIG_HOME now points at a file without a download entry. The .config file is therefore
    // not read, and the fallback is used.
    home.write("cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    auto other = test::env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "cfg").string()}});
    EXPECT_EQ(export_folder(other, "/app"), fs::path("/app"));
}

// write_export creates missing folders and takes the first free name: the plain date name, then
// -2, -3 and so on. Existing files, folders and links, dangling or not, all count as taken, and
// none of them is written to or through.
TEST(DataExport, TheFirstFreeNameIsTakenAndNothingIsReplacedOrFollowed) {
    test::TempDir dir;
    const fs::path folder = dir / "new" / "Downloads";
    auto first = write_export(folder, "2026-05-01", "null");
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(*first, folder / "qelm-data-export-2026-05-01.json");
    EXPECT_EQ(test::TempDir::read(*first), "null");

    // Taken: 2 and 4 (a folder), and 3 is a link planted to a file outside: not followed.
    dir.write("new/Downloads/qelm-data-export-2026-05-01-2.json", "old");
    // With -2 a file, -3 a dangling link and -4 a folder, the next free name is -5.
    fs::create_directory(folder / "qelm-data-export-2026-05-01-4.json");
    auto target = dir.write("outside.txt", "keep");
    fs::create_symlink(dir / "missing-target", folder / "qelm-data-export-2026-05-01-3.json");
    auto next = write_export(folder, "2026-05-01", "{}");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, folder / "qelm-data-export-2026-05-01-5.json");
    EXPECT_FALSE(fs::exists(dir / "missing-target"));  // the dangling link was not written through
    // A link to a real file outside also counts as taken, so the next write goes to -7 and the
    // outside file keeps its contents.
    fs::create_symlink(target, folder / "qelm-data-export-2026-05-01-6.json");
    EXPECT_EQ(*write_export(folder, "2026-05-01", "{}"), folder / "qelm-data-export-2026-05-01-7.json");
    EXPECT_EQ(test::TempDir::read(target), "keep");
    EXPECT_EQ(test::TempDir::read(folder / "qelm-data-export-2026-05-01-2.json"), "old");

    // A folder that cannot be made is an io error.
    dir.write("file", "x");
    // A parent path that runs through a regular file cannot be created, which gives an io error.
    EXPECT_EQ(test::error_kind(write_export(dir / "file" / "sub", "2026-05-01", "{}")), Kind::io);
}

// data_export_in fetches the export with the bearer token and writes it with sorted keys and
// two-space indentation. The file is named after today's UTC date.
TEST_F(AccountCommands, ExportWritesTheAnswerSortedAndIndented) {
    test::TempDir home;
    auto env = test::env_of({{"HOME", home.path().string()}});
    service.reply("GET", "/me/export", 200, R"({"b":1,"a":{"z":[1,{"y":2,"x":3}]}})");
    auto path = data_export_in(*st, env);
    ASSERT_TRUE(path) << path.error().debug();
    // Without a configured download folder the file lands in the application folder.
    EXPECT_EQ(fs::path(*path).parent_path(), app.app_dir());
    // The first ten characters of an RFC 3339 timestamp are the date.
    const std::string date = fsutil::format_rfc3339(fsutil::now_unix()).substr(0, 10);
    EXPECT_EQ(fs::path(*path).filename(), "qelm-data-export-" + date + ".json");
    EXPECT_EQ(test::TempDir::read(*path), "{\n  \"a\": {\n    \"z\": [\n      1,\n      {\n        \"x\": 3,\n"
                                          "        \"y\": 2\n      }\n    ]\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(only_request().header("Authorization"), "Bearer acc-1");

    home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // A 204 export is written as the text "null". A second export on the same day takes the -2
    // name.
    service.reply("GET", "/me/export", 204);
    auto empty = data_export_in(*st, env);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (home / "Downloads" / ("qelm-data-export-" + date + ".json")).string());
    EXPECT_EQ(test::TempDir::read(*empty), "null");
    auto again = data_export_in(*st, env);
    EXPECT_EQ(*again, (home / "Downloads" / ("qelm-data-export-" + date + "-2.json")).string());

    // A failed export returns an api error and writes no file, so the folder still holds only the
    // two earlier files.
    service.reply("GET", "/me/export", 500, R"({"code":"internal"})");
    EXPECT_EQ(test::error_kind(data_export_in(*st, env)), Kind::api);
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "Downloads"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace qelm::commands::account
