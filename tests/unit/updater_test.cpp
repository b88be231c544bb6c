/*
 * Covers the updater's release-date formatting, version comparison, minisign key and signature
 * parsing, file verification and installing. The install test downloads a signed script from a
 * local TLS service and watches the target's folder with inotify, starting the new file the moment
 * it is renamed into place and noting any later close for writing. The last test uses an update
 * source whose first install waits until the test releases it, to show that a second install
 * meanwhile is refused and a later one runs.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "platform/crypto.hpp"
#include "support/fake_service.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "systems/updater/minisign.hpp"
#include "systems/updater/updater.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

TEST(UpdateDate, IsWrittenWithAnUnpaddedHourAFractionAndTheOffset) {
    // The hour loses its leading zero; the fraction drops trailing zeros but keeps one digit and
    // is cut to nine digits (.123456789123 gives .123456789); Z becomes +00:00:00, the offset
    // gains seconds, and a lowercase t is accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
        {"2025-03-01T19:05:07.250Z", "2025-03-01 19:05:07.25 +00:00:00"},
        {"2025-03-01T00:00:00.123456789123+02:30", "2025-03-01 0:00:00.123456789 +02:30:00"},
        {"2025-12-31t23:59:59-05:00", "2025-12-31 23:59:59.0 -05:00:00"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(updater::format_release_date(in), out) << in;
    // Refused: empty text, a date alone, no offset, month 13, a dot with no digits, an offset
    // without a colon, and free text.
    for (const char* bad : {"", "2025-03-01", "2025-03-01T09:05:00", "2025-13-01T09:05:00Z", "2025-03-01T09:05:00.Z",
                            "2025-03-01T09:05:00+0200", "yesterday"})
        EXPECT_EQ(updater::format_release_date(bad), std::nullopt) << bad;
}

// Fields compare as numbers (9 is below 19), a release beats its own pre-release, numeric
// pre-release parts compare as numbers (11 over 2) and others as text (rc over beta). Build
// metadata after + is ignored, and text that is not a version is never newer.
TEST(UpdateVersion, OnlyAHigherVersionCountsAsAnUpdate) {
    EXPECT_TRUE(updater::is_newer("0.2.0", "0.1.19"));
    EXPECT_TRUE(updater::is_newer("0.1.20", "0.1.19"));
    EXPECT_TRUE(updater::is_newer("1.0.0", "1.0.0-beta.2"));
    EXPECT_TRUE(updater::is_newer("1.0.0-beta.11", "1.0.0-beta.2"));
    EXPECT_TRUE(updater::is_newer("1.0.0-rc.1", "1.0.0-beta"));
    EXPECT_FALSE(updater::is_newer("0.1.19", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0.1.19+build.7", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0.1.9", "0.1.19"));  // no downgrade, and not text order
    EXPECT_FALSE(updater::is_newer("1.0.0-beta", "1.0.0"));
    EXPECT_FALSE(updater::is_newer("latest", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0..1", "0.0.1"));
}

// The artifact is 3 MiB of q plus "tail", written in SetUp. verify names the stage that failed
// with a "key: " or "sig: " prefix, and otherwise gives verify_file's own message or "ok".
struct Signed : ::testing::Test {
    TempDir d;
    SigningKey key;
    std::string data = std::string(3 << 20, 'q') + "tail";
    fs::path file;
    void SetUp() override { file = d.write("artifact", data); }

    std::string verify(const std::string& key_b64, const std::string& sig_text) {
        auto k = updater::parse_public_key(key_b64);
        if (!k) return "key: " + k.error();
        auto s = updater::parse_signature(sig_text);
        if (!s) return "sig: " + s.error();
        auto r = updater::verify_file(*k, *s, file);
        return r ? "ok" : r.error();
    }
};

TEST_F(Signed, APrehashedOrPlainSignatureByTheKeyVerifies) {
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data)), "ok");
    // legacy=true signs the file's bytes as they are; the default signs a prehash.
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data, /*legacy=*/true)), "ok");
    // The key line's bytes alone also serve as the key.
    auto file_text = crypto::base64_decode(key.public_key_base64()).value();
    std::string text(file_text.begin(), file_text.end());
    std::string line = text.substr(text.find('\n') + 1);
    line.pop_back();
    EXPECT_EQ(verify(line, key.sign(data)), "ok");
}

TEST_F(Signed, AnythingElseIsRefused) {
    SigningKey other;
    // A signature by another key gets its own message instead of the generic mismatch.
    EXPECT_EQ(verify(key.public_key_base64(), other.sign(data)), "the update was signed with another key");
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data + "x")), "the signature does not match the download");
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data + "x", true)), "the signature does not match the download");

    std::string sig = key.sign(data);
    std::string altered = sig;
    // Both names are 9 characters, so the signature still parses and only the trusted-comment
    // check can catch the change.
    altered.replace(altered.find("file:qelm"), 9, "file:evil");
    EXPECT_EQ(verify(key.public_key_base64(), altered), "the signature's trusted comment was altered");

    EXPECT_EQ(verify(key.public_key_base64(), "not a signature"), "sig: not a minisign signature");
    EXPECT_EQ(verify("@@@", sig), "key: the updater key is not Base64");
    // Valid Base64 whose contents are not a minisign Ed25519 key is refused at the key stage.
    EXPECT_EQ(verify(crypto::base64_encode(std::string_view("untrusted comment: x\nAAAA\n")), sig),
              "key: not a minisign Ed25519 public key");
}

// The new launcher's file may be started the moment it has the launcher's name: nothing holds
// it open for writing by then, so a restart never meets "Text file busy". Watched from the
// folder: the file's last close for writing comes before its rename, and a start right
// after the rename runs it.
TEST(UpdateInstall, TheNewFileCanBeStartedTheMomentItTakesTheLaunchersName) {
    TempDir d;
    TestCert cert{d};
    FakeService server{cert};
    SigningKey key;
    // A shell script that exits 7, so a run of it tells the new file from the old text, with a 256
    // KiB comment line after it.
    const std::string release = "#!/bin/sh\nexit 7\n# " + std::string(256 << 10, 'x') + "\n";
    server.route("GET", "/release", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(release, "application/octet-stream");
    });
    const fs::path target = d.write("bin/qelm", "old launcher");
    ::chmod(target.c_str(), 0755);
    updater::UpdaterConfig config{.endpoint = "", .public_key = key.public_key_base64(), .current_version = "0.1.19"};
    config.transfer.ca_file = cert.cert();
    const updater::Update update{.version = "0.2.0",
                                 .current_version = "0.1.19",
                                 .notes = std::nullopt,
                                 .date = std::nullopt,
                                 .url = server.base() + "/release",
                                 .signature = key.sign(release),
                                 .size = std::nullopt};

    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The folder is watched, not the file, since a watch on the path would follow the old file
    // that the rename replaces.
    ASSERT_GE(::inotify_add_watch(watch, target.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    std::atomic<bool> done = false;
    Status installed;
    // The install runs on its own thread so this thread can start the new file while the install
    // is still going.
    std::thread install([&] {
        installed = updater::download_and_install(config, update, target, lib::FileIdentity::of(target),
                                                  [](std::uint64_t, auto) {});
        done = true;
    });

    bool renamed = false, written_after_rename = false;
    int start_error = -1, status = -1;
    // Reads what happened in the folder; starts the new file as soon as it is in place.
    auto read_events = [&] {
        // Each record is an inotify_event header followed by e->len bytes of name, which is how p
        // steps to the next.
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                // Any close for writing in the folder after the rename marks the test failed.
                if ((e->mask & IN_CLOSE_WRITE) && renamed) written_after_rename = true;
                // Only the first arrival named qelm is started, and it is run and waited for right
                // there, as close to the rename as the events allow.
                if ((e->mask & IN_MOVED_TO) && e->len && std::string_view(e->name) == "qelm" && !renamed) {
                    renamed = true;
                    std::string path = target.string();
                    char* argv[] = {path.data(), nullptr};
                    pid_t pid = 0;
                    start_error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
                    if (start_error == 0) ::waitpid(pid, &status, 0);
                }
            }
        }
    };
    // Up to 1000 polls of 10 ms, about ten seconds, ending early at the rename or when the install
    // finishes.
    for (int i = 0; i < 1000 && !renamed && !done; ++i) {
        pollfd p{watch, POLLIN, 0};
        ::poll(&p, 1, 10);
        read_events();
    }
    install.join();
    // Draining once more after the join catches a close for writing that came late.
    read_events();
    ::close(watch);

    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    ASSERT_TRUE(renamed);
    EXPECT_EQ(start_error, 0) << std::strerror(start_error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_FALSE(written_after_rename);
    EXPECT_EQ(TempDir::read(target), release);
}

// Two installs at once never both run, whatever their sources: the second is refused at once,
// and once the first is over the next may run.
TEST(UpdateInstall, OneRunsAtATimeInAProcess) {
    // With `hold`, its first install waits until released; any other ends at once.
    struct Held final : updater::UpdateSource {
        mutable std::mutex m;
        mutable std::condition_variable changed;
        bool hold = true;
        mutable bool inside = false, release = false;
        Result<std::optional<updater::UpdateInfo>> check(const updater::UpdaterConfig&) const override {
            return std::nullopt;
        }

    private:
        Status install_offered(const updater::UpdaterConfig&, const updater::ProgressFn&) const override {
            std::unique_lock lock(m);
            // exchange lets only the call that first sets `inside` wait; every later call, and
            // every call on `other`, passes straight through.
            if (hold && !std::exchange(inside, true)) {
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            }
            // Every call ends with this error, so its text shows an install ran to its end rather
            // than being refused.
            return fail(AppError::not_found("No update available"));
        }
    } first, other;
    other.hold = false;
    const updater::UpdaterConfig config;
    Status first_result;
    std::thread running([&] { first_result = first.install(config, {}); });
    {
        std::unique_lock lock(first.m);
        // Waiting until the first install is inside makes the two calls below overlap it.
        first.changed.wait(lock, [&] { return first.inside; });
    }
    // The refusal holds for a different source object too, so the guard spans all sources, not
    // one.
    for (const Held* source : {&first, &other}) {
        auto second = source->install(config, {});
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), AppError::Kind::conflict);
        EXPECT_EQ(second.error().text(), "An update is already being installed");
    }
    {
        // Set under the lock so the waiting predicate cannot miss it.
        std::lock_guard lock(first.m);
        first.release = true;
    }
    first.changed.notify_all();
    running.join();
    EXPECT_EQ(first_result.error().text(), "No update available");
    // Once the first install has ended, both sources run through again, so the guard was let go.
    EXPECT_EQ(first.install(config, {}).error().text(), "No update available");
    EXPECT_EQ(other.install(config, {}).error().text(), "No update available");
}

}  // namespace
}  // namespace qelm::test
