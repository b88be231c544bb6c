#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/cli_home.hpp"
#include "cli/live_script.hpp"
#include "platform/crypto.hpp"
#include <httplib.h>

#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/interpose.hpp"
#include "support/signing_key.hpp"
#include "support/test_cert.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// All that lies beside the launcher after an update, whatever its end: the data folder and the
// updates' lock file.
const std::vector<fs::path> beside_launcher{".qelm-cli.update.lock", "QelmClient-data", "qelm-cli"};

// An update server on 127.0.0.1 over TLS, a key pair made for the test, and a qelm-cli copy
// standing in for the installed launcher. The new release is a small program that notes
// its process id and arguments and then stays up, like a launcher would.
struct Update : ::testing::Test {
    Cli cli;
    TestCert cert{cli.dir};
    SigningKey key;
    fs::path started = cli.dir / "started.txt";
    std::string release;
    std::string offered_signature;
    bool chunked = false;
    std::optional<std::uint64_t> offered_size;  // the document's "size", when it gives one
    std::string offered_path = "/files/qelm-0.2.0";
    const std::string document_path = "/v1/releases/launcher/linux/x86_64/0.1.19";
    // "/files/stalled" sends the first half of the release, then nothing until this is set.
    std::atomic<bool> stall_released{false};
    // Last, so it ends first: its handlers read the members above until its threads are gone.
    FakeService server{cert};

    void SetUp() override {
        // It tells it started before it lets go of the outputs it shares with the run that
        // started it, so that run's end comes only after the telling.
        release = "#!/bin/sh\necho \"$$ $*\" > \"" + started.string() + ".tmp\"\nmv \"" + started.string() +
                  ".tmp\" \"" + started.string() + "\"\nexec </dev/null >/dev/null 2>&1\nexec sleep 60\n";
        release += "# " + std::string(1 << 20, 'x') + "\n";  // large enough to arrive in several pieces
        offered_signature = key.sign(release);

        server.route("GET", document_path, [this](const httplib::Request&, httplib::Response& res) {
            json::Value doc = {{"version", "0.2.0"},
                               {"notes", "Faster start"},
                               {"pub_date", "2025-03-01T09:05:00Z"},
                               {"url", server.base() + offered_path},
                               {"signature", crypto::base64_encode(offered_signature)}};
            if (offered_size) doc["size"] = *offered_size;
            res.set_content(json::write(doc), "application/json");
        });
        server.route("GET", "/files/qelm-0.2.0", [this](const httplib::Request&, httplib::Response& res) {
            if (!chunked) {
                res.set_content(release, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset,
                                                                                httplib::DataSink& sink) {
                std::size_t n = std::min<std::size_t>(64 * 1024, release.size() - offset);
                sink.write(release.data() + offset, n);
                if (offset + n == release.size()) sink.done();
                return true;
            });
        });

        server.route("GET", "/files/stalled", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) return sink.write(release.data(), release.size() / 2);
                                                 while (!stall_released) std::this_thread::sleep_for(20ms);
                                                 return false;
                                             });
        });

        cli.env["QELM_DEV"] = "1";
        cli.env["QELM_API_BASE"] = server.base() + "/v1";
        cli.env["QELM_UPDATER_PUBKEY"] = key.public_key_base64();
        cli.env["QELM_TEST_CA_FILE"] = cert.cert().string();
    }

    void TearDown() override { stall_released = true; }

    // The partial downloads beside the launcher.
    std::vector<fs::path> downloads() {
        std::vector<fs::path> found;
        for (const auto& name : files_in(cli.exe.parent_path()))
            if (name.native().starts_with(".qelm-cli.update-")) found.push_back(cli.exe.parent_path() / name);
        return found;
    }

    // A release whose every start adds its process id to `started`, so a test counts the
    // launchers started. Each lets go of the run's outputs only after that, so a run has ended
    // only once every launcher it started has told.
    void offer_counting_release() {
        release = "#!/bin/sh\necho \"$$\" >> \"" + started.string() +
                  "\"\nexec </dev/null >/dev/null 2>&1\nexec sleep 60\n# " + std::string(64 << 10, 'x') + "\n";
        offered_signature = key.sign(release);
    }
    // The old launcher in place again, and nothing started yet.
    void fresh_launcher() {
        fs::remove(cli.exe);
        fs::copy_file(QELM_CLI_PATH, cli.exe);
        fs::remove(started);
    }

    // The new launcher's "pid args" line, once it has started.
    std::string wait_started() {
        for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
        return fs::exists(started) ? TempDir::read(started) : std::string();
    }
    static void stop(const std::string& started_line) {
        pid_t pid = std::stoi(started_line);
        ::kill(pid, SIGTERM);
    }
    static bool alive(const std::string& started_line) { return ::kill(std::stoi(started_line), 0) == 0; }

    std::vector<fs::path> files_in(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Update, CheckAnswersTheOfferedRelease) {
    auto r = cli.run({"update_check"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(
        r.out,
        R"({"ok":{"version":"0.2.0","current_version":"0.1.19","notes":"Faster start","date":"2025-03-01 9:05:00.0 +00:00:00"}})"
        "\n");

    // Without the test anchor the certificate is not trusted; outside development runs the
    // anchor is not honoured at all.
    cli.env.erase("QELM_TEST_CA_FILE");
    auto untrusted = lines(cli.run({"update_check"}).out);
    EXPECT_EQ(untrusted.at(0)["err"]["kind"], "network");
    cli.env["QELM_TEST_CA_FILE"] = cert.cert().string();
    cli.env.erase("QELM_DEV");
    EXPECT_EQ(lines(cli.run({"update_check"}).out).at(0)["err"]["kind"], "network");

    // No key: no updates, and no request.
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_UPDATER_PUBKEY"] = "";
    server.clear_log();
    EXPECT_EQ(cli.run({"update_check"}).out, "{\"ok\":null}\n");
    EXPECT_EQ(server.count("GET", document_path), 0u);
}

// A launcher whose own file it cannot replace, as a package install's, offers no update of its
// own, in mock mode too: it asks the server nothing, fetches nothing and answers no error but the
// one of an update that is not there. Its data lives in the application folder. An APPIMAGE it
// inherited from another AppImage, naming a file it may write, changes none of that, and that
// file stays as it was. The same file in a folder it can write offers the update again.
TEST_F(Update, ALauncherThatCannotReplaceItsOwnFileOffersNoUpdateAndFetchesNothing) {
    const fs::path dir = cli.exe.parent_path();
    struct Row {
        const char* what;
        std::vector<std::string> wrapper;  // runs qelm-cli
        bool read_only_mode;
        bool inherited_appimage = false;
    };
    // Root writes any folder unless it runs without the right to pass over a folder's permissions.
    std::vector<std::string> as_player;
    if (::geteuid() == 0) as_player = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    const Row rows[] = {
        {"a folder it may not write", as_player, true},
        {"a folder it may not write, beside an inherited APPIMAGE it may write", as_player, true, true},
        {"a read-only mount",
         {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
          R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@")", dir.string()},
         false},
    };
    const fs::path ran = cli.dir / "other-ran";
    std::map<std::string, std::string> inherited;
    const fs::path other = inherit_other_appimage(cli.dir, ran, inherited);
    const std::string other_bytes = TempDir::read(other);
    int checked = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> probe = row.wrapper;
        probe.push_back("/bin/true");
        if (run_process(probe, cli.env).exit_code != 0) {
            std::cout << "skipped: " << row.what << " cannot be made here\n";
            continue;
        }
        ++checked;
        fs::remove(cli.app_dir() / "data_location.json");
        if (row.read_only_mode) fs::permissions(dir, fs::perms(0555));
        auto run = [&](std::vector<std::string> args, bool mock) {
            std::vector<std::string> command = row.wrapper;
            command.push_back(cli.exe.string());
            command.insert(command.end(), args.begin(), args.end());
            auto env = cli.env;
            if (mock) env["QELM_MOCK"] = "1";
            if (row.inherited_appimage) env.insert(inherited.begin(), inherited.end());
            return run_process(command, env);
        };
        server.clear_log();
        auto info = lines(run({"app_info"}, false).out);
        for (const bool mock : {false, true}) {
            SCOPED_TRACE(mock ? "mock mode" : "the update server");
            EXPECT_EQ(run({"update_check"}, mock).out, "{\"ok\":null}\n");
            auto installed = run({"update_install"}, mock);
            EXPECT_EQ(installed.exit_code, 1);
            EXPECT_EQ(installed.out, R"({"err":{"kind":"not_found","message":"No update available"}})"
                                     "\n");
        }
        fs::permissions(dir, fs::perms(0755));
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0]["ok"]["updates_by_system"], true);
        EXPECT_EQ(server.requests().size(), 0u);
        EXPECT_EQ(files_in(dir), std::vector<fs::path>{"qelm-cli"});
        EXPECT_EQ(json::parse(TempDir::read(cli.app_dir() / "data_location.json")).value()["path"],
                  cli.app_dir().string());
        EXPECT_EQ(TempDir::read(other), other_bytes);
        EXPECT_FALSE(fs::exists(ran));
    }
    if (checked == 0) GTEST_SKIP() << "no folder the launcher cannot write can be made here";

    // Where it can write, the same launcher offers the update.
    EXPECT_EQ(lines(cli.run({"app_info"}).out).at(0)["ok"]["updates_by_system"], false);
    EXPECT_EQ(lines(cli.run({"update_check"}).out).at(0)["ok"]["version"], "0.2.0");
}

TEST_F(Update, InstallReplacesTheLauncherAndRestartsItWithItsArguments) {
    std::string old_bytes = TempDir::read(cli.exe);
    auto r = cli.run({"--minimized", "update_install"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;

    // Progress per piece, cumulative, with the announced size; then the restart, no answer.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        ASSERT_EQ(out[i]["event"], "update://progress") << json::write(out[i]);
        auto downloaded = out[i]["payload"]["downloaded"].get<std::uint64_t>();
        EXPECT_GT(downloaded, last);
        EXPECT_EQ(out[i]["payload"]["total"], release.size());
        last = downloaded;
    }
    EXPECT_EQ(last, release.size());
    EXPECT_EQ(out.back(), json::parse(R"({"window":"restart"})").value());

    // The new release is in place, whole and runnable, and nothing else was left behind.
    EXPECT_EQ(TempDir::read(cli.exe), release);
    EXPECT_NE(TempDir::read(cli.exe), old_bytes);
    EXPECT_TRUE((fs::status(cli.exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);

    // Exactly one launcher runs: the old process has ended, the new one started with the
    // same arguments.
    std::string line = wait_started();
    ASSERT_FALSE(line.empty()) << "the new launcher did not start";
    EXPECT_EQ(line.substr(line.find(' ') + 1), "--minimized\n");
    EXPECT_TRUE(alive(line));
    stop(line);
}

TEST_F(Update, AnAppImageIsReplacedInsteadAndAnUnknownSizeReadsNull) {
    fs::path appimage = cli.dir.write("apps/Qelm.AppImage", "old appimage");
    cli.env["APPIMAGE"] = appimage.string();
    // Run from the AppImage's mount: the folder that holds the running program.
    cli.env["APPDIR"] = cli.exe.parent_path().string();
    chunked = true;
    std::string exe_bytes = TempDir::read(cli.exe);
    auto r = cli.run({"update_install"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 3u);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i]["payload"]["total"], nullptr);
    EXPECT_EQ(out[out.size() - 2]["payload"]["downloaded"], release.size());
    EXPECT_EQ(TempDir::read(appimage), release);
    EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                       fs::perms::group_exec | fs::perms::others_read |
                                                                       fs::perms::others_exec);
    EXPECT_EQ(TempDir::read(cli.exe), exe_bytes);
    std::string line = wait_started();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.substr(line.find(' ') + 1), "\n");
    stop(line);
}

// An APPIMAGE inherited from another AppImage (a terminal shipped so) names that program, never
// this launcher: the update replaces the launcher's own file and restarts it, while the other
// program is neither written nor run. One line says the APPIMAGE was ignored.
TEST_F(Update, AnInheritedAppImageIsNeitherReplacedNorStarted) {
    const fs::path ran = cli.dir / "other-ran";
    const fs::path other = inherit_other_appimage(cli.dir, ran, cli.env);
    const std::string other_bytes = TempDir::read(other);
    auto r = cli.run({"update_install"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value());
    EXPECT_EQ(r.err, ignored_appimage(other));
    EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
    EXPECT_EQ(TempDir::read(other), other_bytes);
    EXPECT_FALSE(fs::exists(ran));
    std::string line = wait_started();
    ASSERT_FALSE(line.empty()) << "the launcher's own file did not start";
    stop(line);
}

TEST_F(Update, ATamperedReleaseLeavesTheRunningLauncherUntouched) {
    std::string old_bytes = TempDir::read(cli.exe);
    offered_signature = key.sign(release + "something else");
    auto r = cli.run({"update_install"});
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(
        json::sorted(out.back()["err"]),
        json::parse(
            R"x({"kind":"network","message":"Can't reach the Qelm servers (update: the signature does not match the download)"})x")
            .value());
    for (const auto& l : out) EXPECT_NE(l, json::parse(R"({"window":"restart"})").value());
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
    EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    // Anything this run started would have told so before the run could end.
    EXPECT_FALSE(fs::exists(started));

    // Signed by someone else: refused the same way.
    SigningKey stranger;
    offered_signature = stranger.sign(release);
    auto other = lines(cli.run({"update_install"}).out);
    EXPECT_EQ(other.back()["err"]["message"],
              "Can't reach the Qelm servers (update: the update was signed with another key)");
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
}

TEST_F(Update, AFailedDownloadOrAnInsecureServerChangesNothing) {
    std::string old_bytes = TempDir::read(cli.exe);
    offered_path = "/files/missing";
    auto missing = lines(cli.run({"update_install"}).out);
    EXPECT_EQ(missing.back()["err"]["message"],
              "Can't reach the Qelm servers (update: Download request failed with status: 404 Not Found)");
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);

    cli.env["QELM_API_BASE"] = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    for (const char* cmd : {"update_check", "update_install"}) {
        auto out = lines(cli.run({cmd}).out);
        EXPECT_EQ(out.back()["err"]["kind"], "network") << cmd;
        EXPECT_EQ(out.back()["err"]["message"],
                  "Can't reach the Qelm servers (update: insecure protocol: the update endpoint must use https)");
    }
    cli.env["QELM_API_BASE"] = "https://exa mple.com/v1";
    EXPECT_EQ(lines(cli.run({"update_check"}).out).back()["err"],
              json::parse(R"({"kind":"invalid","message":"bad url: invalid domain character"})").value());
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
}

// A download is at most the size the document gives, or 512 MiB without one: one announced
// longer is refused before its body, one that never ends once it passes the size.
TEST_F(Update, ADownloadPastItsSizeIsRefusedAndLeavesNothingBehind) {
    const std::string old_bytes = TempDir::read(cli.exe);
    struct Row {
        const char* what;
        std::optional<std::uint64_t> size;  // in the document
        std::optional<std::uint64_t> announced;  // by the download's answer; none: endless
        const char* message;
    };
    const Row rows[] = {
        {"endless, sized", 100'000, std::nullopt, "update: the download is larger than 100000 bytes"},
        {"announced past its size", 100'000, 100'001, "update: the download is larger than 100000 bytes"},
        {"endless, no size", std::nullopt, std::nullopt, "update: the download is larger than 536870912 bytes"},
        {"announced past 512 MiB", std::nullopt, (512ull << 20) + 1,
         "update: the download is larger than 536870912 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        offered_size = row.size;
        // Past the 512 MiB a download without a size may have, and not much further.
        server.flood("GET", offered_path, row.announced, std::uint64_t{600} << 20);
        auto out = lines(cli.run({"update_install"}).out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()["err"],
                  (json::Value{{"kind", "network"},
                               {"message", std::string("Can't reach the Qelm servers (") + row.message + ")"}}));
        EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
        EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    }
}

// What an update cut short left beside the launcher goes with the next update; the download of
// an update still running (it holds its file locked), links and anything else under such
// names, and other names, stay. So do the player's files that look like what the launcher's
// other clean-ups take in its own folders: the launcher's folder is none of them.
TEST_F(Update, TheNextUpdateRemovesStaleDownloadsOnly) {
    const fs::path dir = cli.exe.parent_path();
    TempDir elsewhere;
    const fs::path outside = elsewhere.write("outside", "keep");
    cli.dir.write("bin/.qelm-cli.update-Ab12Cd", std::string(40'000, 'p'));
    cli.dir.write("bin/.qelm-cli.update-zzzzzz", "");
    cli.dir.write("bin/.qelm-cli.update-Ab12Cde", "seven letters");
    cli.dir.write("bin/.other.update-Ab12Cd", "another program's");
    cli.dir.write("bin/notes.0123456789abcdef.json.tmp", "the player's");
    cli.dir.write("bin/pack.qelmm.0123456789ab.part", "the player's");
    fs::create_symlink(outside, dir / ".qelm-cli.update-Link01");
    fs::create_directory(dir / ".qelm-cli.update-Dir001");
    const fs::path running = cli.dir.write("bin/.qelm-cli.update-Run001", "still arriving");
    int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto r = cli.run({"update_install"});
    ::close(held);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(TempDir::read(cli.exe), release);
    EXPECT_EQ(files_in(dir),
              (std::vector<fs::path>{".other.update-Ab12Cd", ".qelm-cli.update-Ab12Cde", ".qelm-cli.update-Dir001",
                                     ".qelm-cli.update-Link01", ".qelm-cli.update-Run001", ".qelm-cli.update.lock",
                                     "QelmClient-data", "notes.0123456789abcdef.json.tmp",
                                     "pack.qelmm.0123456789ab.part", "qelm-cli"}));
    EXPECT_EQ(TempDir::read(running), "still arriving");
    EXPECT_EQ(TempDir::read(outside), "keep");
    stop(wait_started());
}

// An update cut short mid-download, by a restart or a kill, leaves its partial download beside
// the launcher; the next start sweeps it, and the launcher's file stays as it was.
TEST_F(Update, TheNextStartSweepsTheDownloadOfAnUpdateCutShort) {
    const std::string old_bytes = TempDir::read(cli.exe);
    offered_path = "/files/stalled";
    const auto mid_download = [&] {
        auto left = downloads();
        return left.size() == 1 && fs::file_size(left[0]) > 0;
    };
    {
        SCOPED_TRACE("ended by a restart");
        auto r = cli.run({"--script", "-"}, R"({"cmd":"update_install","wait":false})"
                                            "\n"
                                            R"({"wait_event":"update://progress","where":{},"timeout_ms":60000})"
                                            "\n"
                                            R"({"cmd":"restart_launcher"})"
                                            "\n");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The download's last pieces may be told after the restart's line, before the end.
        ASSERT_EQ(std::ranges::count(lines(r.out), json::parse(R"({"window":"restart"})").value()), 1) << r.out;
        ASSERT_TRUE(mid_download()) << r.out;
        EXPECT_EQ(cli.run({"app_info"}).exit_code, 0);
        EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    }
    {
        SCOPED_TRACE("killed");
        Running update({cli.exe.string(), "update_install"}, cli.env);
        ASSERT_TRUE(eventually(mid_download, 60s));
        update.kill();
        EXPECT_EQ(cli.run({"app_info"}).exit_code, 0);
        EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    }
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
}

// A start beside a live update keeps its download, even before the update locks that file
// itself: the update still holds the updates' lock. The update then installs and restarts.
TEST_F(Update, AStartKeepsTheDownloadOfALiveUpdate) {
    const fs::path held = cli.dir / "held", go = cli.dir / "go";
    auto gated = cli.env;
    gated["QELM_CLI_TEST_GATE_UPDATE"] = held.string() + ":" + go.string();
    auto run = std::async(std::launch::async, [&] { return run_process({cli.exe.string(), "update_install"}, gated); });
    const bool was_held = eventually([&] { return fs::exists(held); }, 60s);
    const auto live = downloads();
    EXPECT_EQ(cli.run({"app_info"}).exit_code, 0);
    EXPECT_EQ(downloads(), live);
    std::ofstream(go).flush();
    const ProcessResult r = run.get();
    ASSERT_TRUE(was_held) << r.out << r.err;
    EXPECT_EQ(live.size(), 1u);
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value()) << r.out;
    EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
    EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    stop(wait_started());
}

// Two installs asked at once, as a double click would: one installs, the other is refused at
// once, and exactly one new launcher starts and runs, in every one of twenty runs. The one that
// won is held once its download's file is made until the other has answered, so the refusal
// is seen however slowly the script's lines are taken.
TEST_F(Update, TwoInstallsAtOnceInstallOnceAndStartOneLauncher) {
    offer_counting_release();
    const json::Value restart = json::parse(R"({"window":"restart"})").value();
    const fs::path err = cli.dir / "err";
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        fresh_launcher();
        const fs::path held = cli.dir / fmt::format("held-{}", trial), go = cli.dir / fmt::format("go-{}", trial);
        cli.env["QELM_CLI_TEST_GATE_UPDATE"] = held.string() + ":" + go.string();
        LiveScript run(cli, err);
        for (const int id : {1, 2}) run.send(json::Value{{"cmd", "update_install"}, {"id", id}, {"wait", false}});
        const bool refused_while_held = eventually(
            [&] {
                run.read(100ms);
                return !run.answers().empty() && fs::exists(held);
            },
            120s);
        std::ofstream(go).flush();
        const int exit_code = run.finish();
        std::string out;
        for (const auto& l : run.printed()) out += json::write(l) + "\n";
        ASSERT_TRUE(refused_while_held) << out << TempDir::read(err);
        ASSERT_EQ(exit_code, 0) << out << TempDir::read(err);
        EXPECT_EQ(TempDir::read(err), "");
        ASSERT_EQ(run.answers().size(), 1u) << out;
        EXPECT_EQ(json::sorted(run.answers().begin()->second["err"]),
                  json::parse(R"({"kind":"conflict","message":"An update is already being installed"})").value());
        EXPECT_EQ(std::ranges::count(run.printed(), restart), 1) << out;
        EXPECT_EQ(TempDir::read(cli.exe), release);
        const std::string starts = fs::exists(started) ? TempDir::read(started) : "";
        ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "started: " << starts;
        EXPECT_TRUE(alive(starts));
        stop(starts);
    }
}

// The updates' lock holds in a launcher's folder that can be written but not read (as by a user
// other than its owner): while one process's update is held, two more processes are refused,
// and the one new launcher starts.
TEST_F(Update, InAFolderThatCanBeWrittenButNotReadOneOfThreeProcessesUpdates) {
    offer_counting_release();
    // Root without the right to pass over a folder's permissions.
    const std::vector<std::string> unprivileged{"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    auto run = [&](const std::map<std::string, std::string>& env) {
        std::vector<std::string> command = unprivileged;
        command.insert(command.end(), {cli.exe.string(), "update_install"});
        return std::async(std::launch::async, [command, env] { return run_process(command, env); });
    };
    std::vector<std::string> probe = unprivileged;
    probe.push_back("/bin/true");
    if (run_process(probe, cli.env).exit_code != 0) GTEST_SKIP() << "setpriv cannot drop capabilities here";
    const fs::path dir = cli.exe.parent_path();
    fs::permissions(dir, fs::perms(0333));

    const fs::path held = cli.dir / "held", go = cli.dir / "go";
    auto gated = cli.env;
    gated["QELM_CLI_TEST_GATE_UPDATE"] = held.string() + ":" + go.string();
    auto first = run(gated);
    const bool was_held = eventually([&] { return fs::exists(held); }, 60s);
    auto second = run(cli.env), third = run(cli.env);
    const ProcessResult refused[] = {second.get(), third.get()};
    std::ofstream(go).flush();
    const ProcessResult installed = first.get();
    fs::permissions(dir, fs::perms(0755));

    ASSERT_TRUE(was_held) << installed.out << installed.err;
    EXPECT_EQ(lines(installed.out).back(), json::parse(R"({"window":"restart"})").value()) << installed.out;
    for (const ProcessResult& r : refused) {
        ASSERT_FALSE(lines(r.out).empty()) << r.err;
        EXPECT_EQ(json::sorted(lines(r.out).back()["err"]),
                  json::parse(R"({"kind":"conflict","message":"An update is already being installed"})").value())
            << r.out;
    }
    EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
    const std::string starts = fs::exists(started) ? TempDir::read(started) : "";
    ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "started: " << starts;
    stop(starts);
}

// One update at a time replaces the launcher, across processes too. An update held between
// making its download's file and locking it until a second process's update has answered: the
// second is refused at once and its clean-up never takes the first's download, which installs
// and starts the one new launcher.
TEST_F(Update, AnUpdateOfAnotherProcessIsRefusedAndNeverTakesTheDownloadBeingMade) {
    offer_counting_release();
    const fs::path held = cli.dir / "held", go = cli.dir / "go";
    auto gated = cli.env;
    gated["QELM_CLI_TEST_GATE_UPDATE"] = held.string() + ":" + go.string();
    auto first_run =
        std::async(std::launch::async, [&] { return run_process({cli.exe.string(), "update_install"}, gated); });
    const bool was_held = eventually([&] { return fs::exists(held); }, 60s);
    auto second = cli.run({"update_install"});
    std::ofstream(go).flush();
    const ProcessResult first = first_run.get();
    ASSERT_TRUE(was_held) << first.out << first.err;

    auto first_out = lines(first.out), second_out = lines(second.out);
    ASSERT_FALSE(first_out.empty()) << first.err;
    EXPECT_EQ(first_out.back(), json::parse(R"({"window":"restart"})").value()) << first.out;
    EXPECT_EQ(second.exit_code, 1);
    ASSERT_EQ(second_out.size(), 1u) << second.out;
    EXPECT_EQ(json::sorted(second_out[0]["err"]),
              json::parse(R"({"kind":"conflict","message":"An update is already being installed"})").value());
    EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
    EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    const std::string starts = fs::exists(started) ? TempDir::read(started) : "";
    ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "started: " << starts;
    stop(starts);
}

// Five updates asked for together, as five launcher processes of one folder would, all checked
// while the launcher's file is still the old one: one installs and restarts, and none of the
// others installs the release again, also those that come to the updates' lock only once the
// first has installed, restarted and let it go. Twenty times.
TEST_F(Update, FiveInstallsInOneFolderInstallAndRestartOnce) {
    offer_counting_release();
    const json::Value restart = json::parse(R"({"window":"restart"})").value();
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        fresh_launcher();
        // Two come at once, the one that gets the lock held until all five have started; three
        // open the lock only once the new launcher has started.
        const fs::path go = cli.dir / fmt::format("go-{}", trial);
        std::vector<fs::path> ready;
        std::vector<std::future<ProcessResult>> runs;
        for (int i = 0; i < 5; ++i) {
            ready.push_back(cli.dir / fmt::format("ready-{}-{}", trial, i));
            auto env = cli.env;
            if (i < 2) {
                env["QELM_CLI_TEST_GATE_UPDATE"] = ready.back().string() + ":" + go.string();
            } else {
                wait_before_open(env, ".qelm-cli.update.lock", started, ready.back());
            }
            runs.push_back(std::async(std::launch::async, [&, env] {
                return run_process({cli.exe.string(), "update_install"}, env);
            }));
        }
        auto all_started = [&] {
            for (int i = 0; i < 5; ++i)
                if (!fs::exists(ready[i]) && runs[i].wait_for(0s) != std::future_status::ready) return false;
            return true;
        };
        EXPECT_TRUE(eventually(all_started, 120s));
        std::ofstream(go).flush();

        int restarts = 0;
        for (auto& run : runs) {
            const ProcessResult r = run.get();
            const auto out = lines(r.out);
            ASSERT_FALSE(out.empty()) << r.err;
            if (out.back() == restart) ++restarts;
            else
                EXPECT_EQ(json::sorted(out.back()["err"]),
                          json::parse(R"({"kind":"conflict","message":"An update is already being installed"})")
                              .value())
                    << r.out;
        }
        EXPECT_EQ(restarts, 1);
        EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
        const std::string starts = fs::exists(started) ? TempDir::read(started) : "";
        ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "started: " << starts;
        stop(starts);
    }
}

// The updates' lock file replaced while an update holds it (by another file renamed over it): a
// process may hold a lock of its own there now, so the update fails before its rename, naming
// the lock file, and the launcher's file stays as it was.
TEST_F(Update, AnUpdateWhoseLockFileWasReplacedFailsAndLeavesTheLauncherAsItWas) {
    const std::string old_bytes = TempDir::read(cli.exe);
    const fs::path lock = fs::canonical(cli.exe.parent_path()) / ".qelm-cli.update.lock";
    const fs::path held = cli.dir / "held", go = cli.dir / "go";
    auto gated = cli.env;
    gated["QELM_CLI_TEST_GATE_UPDATE"] = held.string() + ":" + go.string();
    auto run = std::async(std::launch::async, [&] { return run_process({cli.exe.string(), "update_install"}, gated); });
    const bool was_held = eventually([&] { return fs::exists(held); }, 60s);
    fs::rename(cli.dir.write("bin/another.lock", ""), lock);
    std::ofstream(go).flush();
    const ProcessResult r = run.get();
    ASSERT_TRUE(was_held) << r.out << r.err;

    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    ASSERT_TRUE(out.back().contains("err")) << r.out;
    EXPECT_EQ(out.back()["err"]["kind"], "io");
    EXPECT_NE(out.back()["err"]["message"].get<std::string>().find(lock.string()), std::string::npos) << r.out;
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
    EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
    EXPECT_FALSE(fs::exists(started));
}

// qelm-cli run on a script read from a named pipe, stopped right after its exec before any
// of its own code ran (it asks to be traced, so the kernel stops it there), so a test can
// change its file before or after the start is recorded. Its output goes to files.
class SteppedCli {
public:
    explicit SteppedCli(const Cli& cli) : dir_(cli.dir / "stepped") {
        fs::create_directories(dir_);
        ::mkfifo(script().c_str(), 0600);
        std::vector<std::string> args{cli.exe.string(), "--script", script().string()};
        std::vector<std::string> env_text;
        for (const auto& [k, v] : cli.env) env_text.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env_text) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status)) stopped_ = true;
        else pid_ = -1;
    }
    ~SteppedCli() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        if (stopped_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        ::waitpid(pid_, nullptr, 0);
    }
    SteppedCli(const SteppedCli&) = delete;
    SteppedCli& operator=(const SteppedCli&) = delete;

    // False when this machine lets no test trace its own child.
    bool stopped() const { return stopped_; }
    void resume() {
        if (std::exchange(stopped_, false)) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
    // Waits until the program has opened its script (its start is long recorded by then).
    bool wait_for_script() {
        for (int i = 0; i < 600; ++i) {
            script_ = ::open(script().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (script_ >= 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Sends the script's lines and ends it; then the run's exit status.
    int finish(const std::string& lines) {
        ::signal(SIGPIPE, SIG_IGN);
        std::string_view rest = lines;
        while (!rest.empty()) {
            ssize_t n = ::write(script_, rest.data(), rest.size());
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EAGAIN && errno != EINTR) break;
            else std::this_thread::sleep_for(1ms);
        }
        ::close(script_);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() const { return TempDir::read(dir_ / "out"); }
    std::string err() const { return TempDir::read(dir_ / "err"); }

private:
    fs::path script() const { return dir_ / "script"; }
    fs::path dir_;
    pid_t pid_ = -1;
    bool stopped_ = false;
    int script_ = -1;
};

// The launcher's file replaced by another (a package upgrade, another process's update) while
// it runs: /proc/self/exe then names "<file> (deleted)". The update still goes to the launcher's
// own file and the restart starts that file, whether the file changed before the start was
// recorded or after.
TEST_F(Update, ALauncherWhoseFileWasReplacedUpdatesAndRestartsItsOwnFile) {
    // The new release says which file was started.
    release = "#!/bin/sh\necho \"$$ $0\" > \"" + started.string() + ".tmp\"\nmv \"" + started.string() + ".tmp\" \"" +
              started.string() + "\"\nexec </dev/null >/dev/null 2>&1\nexec sleep 60\n# " + std::string(64 << 10, 'x') +
              "\n";
    offered_signature = key.sign(release);
    const std::string upgraded = "#!/bin/sh\nexit 3\n";
    auto replace_launcher = [&] {
        fs::path next = cli.dir.write("bin/.upgrade", upgraded);
        ::chmod(next.c_str(), 0755);
        fs::rename(next, cli.exe);
    };
    for (const bool before_the_start : {true, false}) {
        SCOPED_TRACE(before_the_start ? "replaced before the start was recorded" : "replaced after the start");
        fs::remove_all(cli.exe.parent_path());
        fs::create_directories(cli.exe.parent_path());
        fs::copy_file(QELM_CLI_PATH, cli.exe);
        fs::remove(started);
        SteppedCli run(cli);
        if (!run.stopped()) GTEST_SKIP() << "this machine lets no test trace its own child";
        if (before_the_start) replace_launcher();
        run.resume();
        ASSERT_TRUE(run.wait_for_script()) << run.err();
        if (!before_the_start) replace_launcher();
        ASSERT_EQ(run.finish(R"({"cmd":"update_install"})"
                             "\n"),
                  0)
            << run.out() << run.err();
        const auto out = lines(run.out());
        ASSERT_FALSE(out.empty()) << run.err();
        EXPECT_EQ(out.back(), json::parse(R"({"window":"restart"})").value()) << run.out();
        EXPECT_EQ(run.err(), "");

        EXPECT_TRUE(TempDir::read(cli.exe) == release) << "the launcher's file is not the new release";
        EXPECT_EQ(files_in(cli.exe.parent_path()), beside_launcher);
        fs::remove_all(cli.dir / "stepped");
        const std::string line = wait_started();
        ASSERT_FALSE(line.empty()) << "the new launcher did not start";
        EXPECT_EQ(line.substr(line.find(' ') + 1), cli.exe.string() + "\n");
        stop(line);
    }
}

TEST(UpdateMock, IsSimulatedWithTwentyEventsAndNothingInstalled) {
    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    cli.env["QELM_UPDATER_PUBKEY"] = "";
    std::string old_bytes = TempDir::read(cli.exe);
    EXPECT_EQ(
        cli.run({"update_check"}).out,
        R"({"ok":{"version":"0.2.0","current_version":"0.1.19","notes":"Mock update: faster cold start, new friends sidebar.","date":null}})"
        "\n");
    auto r = cli.run({"update_install"});
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 21u) << r.out;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(out[i], (json::Value{{"event", "update://progress"},
                                       {"payload", {{"downloaded", (i + 1) * 1000000}, {"total", 20000000}}}}));
    EXPECT_EQ(
        json::sorted(out[20]),
        json::parse(
            R"({"err":{"kind":"invalid","message":"Mock mode: the update was simulated, nothing was installed."}})")
            .value());
    EXPECT_EQ(TempDir::read(cli.exe), old_bytes);
}

TEST(Restart, StartsTheLauncherAgainWithItsOwnArgumentsAndEnds) {
    Cli cli;
    fs::path started = cli.dir / "started.txt";
    // Stand in for the launcher's file with a program that records how it was started.
    fs::path program = cli.dir.write("apps/launcher", "#!/bin/sh\necho \"$*\" > \"" + started.string() + "\"\n");
    ::chmod(program.c_str(), 0755);
    cli.env["APPIMAGE"] = program.string();
    // Run from the AppImage's mount: the folder that holds the running program.
    cli.env["APPDIR"] = cli.exe.parent_path().string();
    auto r = cli.run({"--minimized", "restart_launcher"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"window\":\"restart\"}\n");
    for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(TempDir::read(started), "--minimized\n");

    // A start that cannot happen still ends the process with status 0, and says why.
    const fs::path broken = cli.dir.write("apps/broken", "not a program");
    cli.env["APPIMAGE"] = broken.string();
    auto gone = cli.run({"restart_launcher"});
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(gone.out, "{\"window\":\"restart\"}\n");
    EXPECT_EQ(gone.err, "[restart] could not start " + broken.string() + ": Permission denied\n");
}

// An APPIMAGE inherited from another AppImage is never started: the restart starts the launcher's
// own file (here qelm-cli, which, given no command, says how it is used; the run ends only once
// it has let go of the run's output), and one line says the APPIMAGE was ignored.
TEST(Restart, AnInheritedAppImageIsIgnoredAndTheLaunchersOwnFileStarts) {
    Cli cli;
    const fs::path ran = cli.dir / "other-ran";
    const fs::path other = inherit_other_appimage(cli.dir, ran, cli.env);
    auto r = cli.run({"--minimized", "restart_launcher"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"window\":\"restart\"}\n");
    EXPECT_TRUE(r.err.starts_with(ignored_appimage(other))) << r.err;
    EXPECT_NE(r.err.find("usage: qelm-cli"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ran)) << TempDir::read(ran);
}

}  // namespace
}  // namespace qelm::test
