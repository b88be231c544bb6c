/*
 * Drives the qelm-cli program through the Cli helper: each test makes a fresh Cli with its own
 * temporary folder, runs it with arguments, an environment and optional standard input, and checks
 * the exit status, the printed lines and the files left behind. Every printed line is one JSON
 * object, read back with lines(), carrying "ok" or "err" for an answer. The tests expect status 0
 * for success, 1 for a failed command, an unusable home or a script timeout, and 2 for bad usage
 * or a malformed script.
 */
#include <gtest/gtest.h>

#include "cli/cli_home.hpp"
#include "core/build_config.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

TEST(QelmCli, AppInfoOnAFirstStartCreatesTheFilesAndFolders) {
    Cli cli;
    auto r = cli.run({"app_info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const json::Value& info = out[0]["ok"];
    std::vector<std::string> keys;
    // Keys are collected in the order items() yields them, so the comparison below checks the
    // answer's member order as well as its set of members.
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "mock", "dev_tools", "domain", "web_base", "platform",
                                              "ms_configured", "updater_configured", "release_key_configured",
                                              "start_minimized", "updates_by_system", "package_repository"}));
    EXPECT_EQ(info["version"], "0.1.19");
    EXPECT_EQ(info["platform"], "linux-x86_64");
    EXPECT_EQ(info["mock"], false);
    EXPECT_EQ(info["start_minimized"], false);
    EXPECT_EQ(info["updates_by_system"], false);
    EXPECT_EQ(info["package_repository"], false);
    EXPECT_EQ(info["domain"], build::default_domain);

    // The data folder lies beside the executable in bin, and data_location.json in the application
    // folder records its path.
    fs::path root = cli.dir / "bin" / "QelmClient-data";
    EXPECT_EQ(json::parse(TempDir::read(cli.app_dir() / "data_location.json")).value()["path"], root.string());
    for (const fs::path& d : {cli.app_dir() / "profiles", cli.app_dir() / "instances", root / "builds",
                              root / "shared" / "assets", root / "shared" / "versions", root / "cache"})
        EXPECT_TRUE(fs::is_directory(d)) << d;
    // The runner cannot write the login entry, so it does not record the first-run step as done.
    EXPECT_FALSE(fs::exists(cli.app_dir() / "settings.json"));
    EXPECT_FALSE(fs::exists(cli.dir / "home" / ".config" / "autostart"));
    EXPECT_FALSE(fs::exists(cli.app_dir() / "accounts.json"));
    EXPECT_FALSE(fs::exists(cli.dir / "xdg" / ".qelmclient"));
}

TEST(QelmCli, SettingsGetAnswersTheDefaults) {
    Cli cli;
    auto r = cli.run({"settings_get", "{}"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An exact string comparison, so both every default value and the member order, plus the
    // trailing newline, are fixed.
    EXPECT_EQ(r.out,
              R"({"ok":{"language":"system","on_launch":"keep_open","default_channel":"stable","concurrent_downloads":8,)"
              R"("reduce_motion":"system","ui_scale":100,"friends_sidebar_open":true,"share_server_address":false,)"
              R"("open_console_on_launch":false,"consent_prompt_answered":false,"selected_profile":null,)"
              R"("selected_account":null,"mock_mode":false,"auto_update":true,"read_news":[],"ui_mode":"qelm",)"
              R"("start_with_windows":true,"run_in_background":true,"autostart_applied":false}})"
              "\n");
}

TEST(QelmCli, UnknownCommandAndBadUsage) {
    Cli cli;
    auto r = cli.run({"nope"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"err\":\"Command nope not found\"}\n");

    // No arguments, arguments that are not JSON, a third argument, and --script without a path all
    // count as usage errors, unlike the unknown command above, which gives 1.
    EXPECT_EQ(cli.run({}).exit_code, 2);
    EXPECT_EQ(cli.run({"app_info", "{not json"}).exit_code, 2);
    EXPECT_EQ(cli.run({"app_info", "{}", "more"}).exit_code, 2);
    EXPECT_EQ(cli.run({"--script"}).exit_code, 2);
}

TEST(QelmCli, EnvironmentAndMinimizedStartReachTheAnswer) {
    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    // A domain of only spaces is not taken as the domain; the answer below names qelm.invalid and
    // builds web_base from it with https.
    cli.env["QELM_DOMAIN"] = "  ";
    cli.env["QELM_MS_CLIENT_ID"] = "00000000-0000-4000-8000-000000000000";
    // The --minimized flag is given before the command name and shows up as start_minimized.
    auto r = cli.run({"--minimized", "app_info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value info = lines(r.out).at(0)["ok"];
    EXPECT_EQ(info["mock"], true);
    EXPECT_EQ(info["dev_tools"], true);
    EXPECT_EQ(info["domain"], "qelm.invalid");
    EXPECT_EQ(info["web_base"], "https://qelm.invalid");
    EXPECT_EQ(info["ms_configured"], true);
    EXPECT_EQ(info["start_minimized"], true);
}

// An installed launcher says whether its package names the project's repository (the settings
// then say the system's packages update it) by that repository's keyring beside it.
TEST(QelmCli, AppInfoSaysWhetherTheInstalledLaunchersPackageNamesItsRepository) {
    Cli cli;
    const fs::path prefix = cli.dir / "usr";
    fs::create_directories(prefix / "lib" / "qelm-cli");
    // Moving the program under usr/lib/qelm-cli gives it an install prefix, and the keyring is
    // then looked for under that prefix's share/keyrings.
    fs::rename(cli.exe, prefix / "lib" / "qelm-cli" / "qelm-cli");
    cli.exe = prefix / "lib" / "qelm-cli" / "qelm-cli";
    // Each call runs app_info again, so the second call sees the keyring written between the two.
    auto names = [&] { return lines(cli.run({"app_info"}).out).at(0)["ok"]["package_repository"]; };
    EXPECT_EQ(names(), false);
    cli.dir.write("usr/share/keyrings/qelm-cli-archive-keyring.pgp", "certificate");
    EXPECT_EQ(names(), true);
}

TEST(QelmCli, UnusableHomeStopsTheStart) {
    Cli cli;
    // A plain file where the xdg folder should be makes the start fail before any answer line is
    // printed.
    cli.dir.write("xdg", "");
    auto r = cli.run({"app_info"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("File error"), std::string::npos) << r.err;
}

TEST(QelmCli, ScriptRunsLinesInOrderAndReportsTimeouts) {
    Cli cli;
    std::string script =
        R"({"cmd": "app_info", "id": 1})" "\n"
        "\n"
        R"({"cmd": "nope", "args": {"x": 1}, "wait": false, "id": "b"})" "\n"
        R"({"sleep_ms": 5})" "\n"
        R"({"window_state": {"visible": true, "focused": false}})" "\n"
        R"({"window_event": "focused"})" "\n"
        R"({"wait_event": "app://navigate", "timeout_ms": 50})" "\n"
        R"({"cmd": "settings_get", "id": 3})" "\n";
    // The blank line is skipped, and the sleep and window lines print nothing, so four lines come
    // out: two answers, the timeout and the last answer. The timeout alone turns the exit status
    // to 1, even though every line ran.
    auto r = cli.run({"--script", "-"}, script);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0]["id"], 1);
    EXPECT_EQ(out[0]["ok"]["version"], "0.1.19");
    EXPECT_EQ(out[1], json::parse(R"({"id":"b","err":"Command nope not found"})").value());
    EXPECT_EQ(out[2], json::parse(R"({"timeout":"app://navigate"})").value());
    EXPECT_EQ(out[3]["id"], 3);
    EXPECT_EQ(out[3]["ok"]["ui_scale"], 100);

    // From a file, without timeouts, the exit status is 0.
    fs::path file = cli.dir.write("script.jsonl", R"({"cmd": "settings_get"})" "\n");
    auto ok = cli.run({"--script", file.string()});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(lines(ok.out).size(), 1u);

    // A line with no known member, a line that is not an object, and a script file that does not
    // exist are each usage errors.
    EXPECT_EQ(cli.run({"--script", "-"}, "{\"what\": 1}\n").exit_code, 2);
    EXPECT_EQ(cli.run({"--script", "-"}, "[1]\n").exit_code, 2);
    EXPECT_EQ(cli.run({"--script", (cli.dir / "missing").string()}).exit_code, 2);
}

}  // namespace
}  // namespace qelm::test
