// The Minecraft account commands in mock mode through qelm-cli: adding the fixture
// accounts, selecting, removing, linking and unlinking, across processes.
#include <gtest/gtest.h>

#include "cli_secret_service/mock_cli.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {
namespace {

// The uuids the first and second mc_add_account hand out in mock mode, in that order; a third add
// is refused because there are only these two fixture accounts.
const std::string first_uuid = "5f2a8c1e9b7d4e63a0c4d8f1b2e7a913";
const std::string second_uuid = "c3e1a7b94d2f48d0b6a5e8c7f1d20b46";

// Parses the settings.json that a finished qelm-cli process left in the home's app folder, so the
// test reads what was saved rather than what a command answered.
json::Value settings_file(const MockCli& cli) {
    return json::parse(TempDir::read(cli.app_dir() / "settings.json")).value();
}

// The first script runs in one process, and each answer is found by its position: an empty list
// before any add, then both fixture accounts, a conflict for a third add, a list of two, and a
// null answer for cancelling a sign-in that never began.
TEST(MinecraftCli, MockAccountsAddedSelectedAndRemoved) {
    MockCli cli;
    auto out = cli.script({{"mc_accounts", {}}, {"mc_add_account", {}}, {"mc_add_account", {}}, {"mc_add_account", {}},
                           {"mc_accounts", {}}, {"mc_cancel_sign_in", {}}});
    EXPECT_EQ(ok(out[0]), json::Value::array());
    EXPECT_EQ(ok(out[1])["uuid"], first_uuid);
    EXPECT_EQ(ok(out[1])["name"], "AlexCrafts");
    EXPECT_EQ(ok(out[1])["mock"], true);
    EXPECT_TRUE(ok(out[1])["skin_url"].is_null());
    EXPECT_EQ(ok(out[2])["uuid"], second_uuid);
    expect_err(out[3], "conflict", "All mock accounts are already added");
    EXPECT_EQ(ok(out[4]).size(), 2u);
    EXPECT_TRUE(ok(out[5]).is_null());
    // The first added account became the selection.
    EXPECT_EQ(settings_file(cli)["selected_account"], first_uuid);

    // A new process reads the list back from accounts.json.
    auto next = cli.script({{"mc_accounts", {}},
                            {"mc_select_account", args({{"uuid", "not-an-account"}})},
                            {"mc_select_account", args({{"uuid", first_uuid}})},
                            {"mc_remove_account", args({{"uuid", first_uuid}})},
                            {"mc_remove_account", args({{"uuid", second_uuid}})},
                            {"mc_accounts", {}}});
    // The second script runs in a fresh process, so this count can only come from what the first
    // process wrote to disk.
    EXPECT_EQ(ok(next[0]).size(), 2u);
    // An unknown uuid is still answered as the new selection; the next select makes the first
    // account selected again.
    EXPECT_EQ(ok(next[1])["selected_account"], "not-an-account");
    // Removing the selected account moves the selection to the one that remains, and removing the
    // last one leaves it null.
    EXPECT_EQ(ok(next[3])["selected_account"], second_uuid);
    EXPECT_TRUE(ok(next[4])["selected_account"].is_null());
    EXPECT_EQ(ok(next[5]), json::Value::array());
    // The file is rewritten as an empty array rather than deleted.
    EXPECT_EQ(TempDir::read(cli.app_dir() / "accounts.json"), "[]");

    // Outside mock mode the mock accounts are not seen.
    EXPECT_EQ(ok(cli.one("mc_add_account"))["uuid"], first_uuid);
    // With mock mode off, the same home lists no accounts; once mock mode is back, the account
    // added just above shows again.
    cli.env.erase("QELM_MOCK");
    EXPECT_EQ(ok(cli.one("mc_accounts")), json::Value::array());
    cli.env["QELM_MOCK"] = "1";
    EXPECT_EQ(ok(cli.one("mc_accounts")).size(), 1u);
}

// Linking before any account exists, and linking an unknown uuid, both give no_minecraft_account,
// while unlinking an account a second time gives an api error.
TEST(MinecraftCli, LinkAndUnlinkInMockMode) {
    MockCli cli;
    auto out = cli.script({{"mc_link", args({{"uuid", first_uuid}})},
                           {"auth_login", sign_in()},
                           {"mc_add_account", {}},
                           {"mc_add_account", {}},
                           {"mc_link", args({{"uuid", second_uuid}})},
                           {"mc_unlink", args({{"uuid", first_uuid}})},
                           {"mc_unlink", args({{"uuid", first_uuid}})},
                           {"mc_link", args({{"uuid", "unknown"}})}});
    expect_err(out[0], "no_minecraft_account", "Add a Minecraft account first");
    // The sign-in answer is printed too, because a failed link most often comes from a sign-in
    // that failed.
    ASSERT_TRUE(out[4].contains("ok")) << out[4].dump() << out[1].dump();
    const json::Value& linked = ok(out[4])["minecraft"];
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[1]["name"], "NightMiner_42");
    const json::Value& after = ok(out[5])["minecraft"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["uuid"], second_uuid);
    ASSERT_TRUE(out[6].contains("err"));
    EXPECT_EQ(out[6]["err"]["kind"], "api");
    expect_err(out[7], "no_minecraft_account", "Add a Minecraft account first");
}

}  // namespace
}  // namespace qelm::test
