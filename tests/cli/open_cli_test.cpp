#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/cli_home.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// qelm-cli with a desktop handler of its own: an `xdg-open` early in PATH that appends each
// argument it is given, one per line, to a record file.
struct OpenCli : ::testing::Test {
    Cli cli;
    fs::path record = cli.dir / "opened.txt";

    void SetUp() override {
        // The shim appends with `>>` so that several handler processes started by one run add
        // lines instead of overwriting each other; the record path is written into the script
        // itself.
        fs::path shim = cli.dir.write("shim/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                                           record.string() + "\"; done\n");
        ::chmod(shim.c_str(), 0755);
        // The shim folder comes first so it is found before any system `xdg-open`; the remaining
        // entries keep ordinary system tools reachable.
        cli.env["PATH"] = (cli.dir / "shim").string() + ":/usr/bin:/bin";
    }

    // Runs the commands as one script; answers each line's answer by id.
    std::map<std::string, json::Value> run(const std::vector<std::pair<std::string, json::Value>>& calls) {
        std::string script;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The id is the call's index as a string, so the third call answers under "2", the key
            // the returned map uses.
            json::Value line = {{"cmd", calls[i].first}, {"args", calls[i].second}, {"id", std::to_string(i)}};
            script += json::write(line) + "\n";
        }
        auto r = cli.run({"--script", "-"}, script);
        // A refused command still leaves the script run with exit code 0; refusals show only in
        // that line's "err".
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, json::Value> out;
        for (auto& l : lines(r.out)) out[l["id"].get<std::string>()] = l;
        return out;
    }

    // What the handler was asked to open, in any order, once `n` requests arrived.
    std::vector<std::string> opened(std::size_t n) {
        std::vector<std::string> got;
        // Polls at most 200 times at 50 ms each, about 10 seconds, then returns whatever it read.
        // A shortfall therefore shows as a mismatch instead of a hang.
        for (int i = 0; i < 200; ++i) {
            // The whole file is reread each round, so earlier lines are dropped first to avoid
            // counting them twice.
            got.clear();
            if (fs::exists(record)) {
                std::istringstream in(TempDir::read(record));
                for (std::string l; std::getline(in, l);) got.push_back(l);
            }
            if (got.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Sorted because handlers may append in any order; the expected vectors are written in
        // sorted order to match.
        std::sort(got.begin(), got.end());
        return got;
    }
};

json::Value invalid(std::string_view message) {
    return {{"err", {{"kind", "invalid"}, {"message", message}}}};
}

TEST_F(OpenCli, LinksMustBeHttpsAndAreHandedOnNormalised) {
    const std::vector<std::pair<std::string, json::Value>> calls = {
        {"open_url", {{"url", "HTTPS://Example.COM/News?id=1"}}},
        {"open_url", {{"url", "https:qelm.example"}}},
        {"open_url", {{"url", "  https://qelm.example:443/a/../legal  "}}},
        {"open_url", {{"url", "http://qelm.example/"}}},
        {"open_url", {{"url", "mailto:help@qelm.example"}}},
        {"open_url", {{"url", "file:///etc/passwd"}}},
        {"open_url", {{"url", "javascript:alert(1)"}}},
        {"open_url", {{"url", "qelm.example/news"}}},
        {"open_url", {{"url", ""}}},
        {"open_url", {{"url", "https://exa mple.com/"}}},
        {"open_url", {{"url", 5}}},
    };
    auto out = run(calls);
    // Ids 0 to 2 are accepted: a mixed-case scheme and host, `https:` without slashes, and a
    // padded link with a default port and dot segments.
    for (const char* id : {"0", "1", "2"}) EXPECT_EQ(out[id], (json::Value{{"id", id}, {"ok", nullptr}})) << id;
    for (const char* id : {"3", "4", "5", "6"}) {
        json::Value expected = invalid("Only https links can be opened");
        expected["id"] = id;
        EXPECT_EQ(json::sorted(out[id]), json::sorted(expected)) << id;
    }
    EXPECT_EQ(out["7"]["err"]["message"], "bad url: relative URL without a base");
    EXPECT_EQ(out["8"]["err"]["message"], "bad url: relative URL without a base");
    EXPECT_EQ(out["9"]["err"]["message"], "bad url: invalid domain character");
    EXPECT_TRUE(out["10"]["err"].is_string());  // an argument of the wrong kind: plain text

    // Scheme and host are lowercased while path case is kept. "https:qelm.example" gains "//" and
    // a trailing "/". The padded link is trimmed, loses ":443", and "/a/../legal" collapses to
    // "/legal".
    EXPECT_EQ(opened(3), (std::vector<std::string>{"https://example.com/News?id=1", "https://qelm.example/",
                                                   "https://qelm.example/legal"}));
    // The run ends only once every handler it started has let go of the error output they
    // share, so what reached the handlers is all there.
    EXPECT_EQ(opened(3).size(), 3u);  // nothing refused reached the handler
}

TEST_F(OpenCli, OnlyManagedPathsOpenAndAFileOpensItsFolder) {
    fs::path root = cli.dir / "bin" / "QelmClient-data";
    // A file, so opening it hands its folder `builds/stable` to the handler.
    cli.dir.write("bin/QelmClient-data/builds/stable/qelm", "x");
    // Shares the managed root's name as a prefix but lies outside it, so id 4 must be refused.
    cli.dir.write("bin/QelmClient-data2/other.txt", "x");
    cli.dir.write("outside/secret.txt", "x");
    cli.dir.write("home/Downloads/qelm-data-export-2025-03-01.json", "{}");
    // This file names Downloads through $HOME, which makes the export file in it (id 2) an
    // accepted path.
    cli.dir.write("home/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    fs::create_directories(root / "cache");
    // A link inside the managed root that leads outside it; id 3 goes through it and is refused.
    fs::create_symlink(cli.dir / "outside", root / "cache" / "escape");

    auto out = run({
        {"open_path", {{"path", (root / "builds" / "stable" / "qelm").string()}}},
        {"open_path", {{"path", (root / "builds" / ".." / "builds").string()}}},
        {"open_path", {{"path", (cli.dir / "home" / "Downloads" / "qelm-data-export-2025-03-01.json").string()}}},
        {"open_path", {{"path", (root / "cache" / "escape" / "secret.txt").string()}}},
        {"open_path", {{"path", (cli.dir / "bin" / "QelmClient-data2" / "other.txt").string()}}},
        {"open_path", {{"path", (root / "missing").string()}}},
        {"open_path", {{"path", "relative"}}},
    });
    for (const char* id : {"0", "1", "2"}) EXPECT_EQ(out[id]["ok"], nullptr) << id << " " << json::write(out[id]);
    for (const char* id : {"3", "4", "5", "6"})
        EXPECT_EQ(out[id]["err"], json::parse(R"({"kind":"invalid","message":"That path is not managed by the launcher"})").value())
            << id;
    // Sorted: `builds` comes from id 1 with its ".." resolved, `builds/stable` from id 0, and
    // Downloads from id 2.
    EXPECT_EQ(opened(3), (std::vector<std::string>{(cli.dir / "bin" / "QelmClient-data" / "builds").string(),
                                                   (cli.dir / "bin" / "QelmClient-data" / "builds" / "stable").string(),
                                                   (cli.dir / "home" / "Downloads").string()}));
}

TEST_F(OpenCli, TheLogsFolderOfTheFirstProfileIsCreatedAndOpened) {
    auto out = run({{"open_logs_folder", json::Value::object()}});
    EXPECT_EQ(out["0"]["ok"], nullptr) << json::write(out["0"]);
    fs::path logs = cli.dir / "xdg" / ".qelmclient" / "logs";  // the default profile's game folder
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(opened(1), std::vector<std::string>{logs.string()});
}

TEST_F(OpenCli, AProfileFolderIsCreatedAndOpened) {
    // "../x" must be refused and open nothing, so exactly one folder reaches the handler.
    auto out = run({{"profile_open_folder", {{"id", "default"}}}, {"profile_open_folder", {{"id", "../x"}}}});
    EXPECT_EQ(out["0"]["ok"], nullptr) << json::write(out["0"]);
    EXPECT_TRUE(out["1"].contains("err")) << json::write(out["1"]);
    fs::path game_dir = cli.dir / "xdg" / ".qelmclient";  // the default profile's game folder
    EXPECT_TRUE(fs::is_directory(game_dir));
    EXPECT_EQ(opened(1), std::vector<std::string>{game_dir.string()});
}

TEST_F(OpenCli, AMissingHandlerIsAnInternalError) {
    // Only a missing folder is on PATH, so no handler can be found; the single command answers an
    // internal error naming `xdg-open` and exits 1.
    cli.env["PATH"] = (cli.dir / "nowhere").string();
    auto r = cli.run({"open_url", R"({"url": "https://qelm.example/"})"});
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(out[0]["err"]["kind"], "internal");
    EXPECT_NE(out[0]["err"]["message"].get<std::string>().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace qelm::test
