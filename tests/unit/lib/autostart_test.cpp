/*
 * Checks how the login autostart desktop entry is built and applied. The program path is quoted
 * for Exec under the desktop entry rules and then escaped again as a string value. TryExec is read
 * back through GLib's key-file parser to match the path exactly. The autostart folder is chosen
 * from XDG_CONFIG_HOME or the home directory, and the entry file is written, left alone or
 * removed.
 */
#include "core/lib/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace qelm::lib {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* arg;
        const char* exec;
    } cases[] = {
        {"/usr/bin/qelm-launcher", "/usr/bin/qelm-launcher"},
        {"/opt/Qelm Client/qelm", "\"/opt/Qelm Client/qelm\""},
        {"/a/\"b\"/c", "\"/a/\\\"b\\\"/c\""},
        {"/a/$HOME/`x`", "\"/a/\\$HOME/\\`x\\`\""},
        {"/a\\b", "\"/a\\\\b\""},
        {"/100%/q", "/100%%/q"},
        {"/100% sure/q", "\"/100%% sure/q\""},
        {"/a;b&c|d", "\"/a;b&c|d\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_arg(c.arg), c.exec) << c.arg;
}

TEST(Autostart, EntryValueEscapesBackslashesAgainAfterQuoting) {
    // A backslash in the path is escaped for the quoting, then again as a string value.
    auto text = autostart_entry_text("/odd\\dir/qelm");
    // Trace: "/odd\dir/qelm" becomes "/odd\\dir/qelm" in quotes, and value escaping then doubles
    // each backslash again, giving four in the file. " --minimized" follows the program.
    EXPECT_NE(text.find("\nExec=\"/odd\\\\\\\\dir/qelm\" --minimized\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
    EXPECT_NE(text.find("\nName=Qelm Client\n"), std::string::npos);
    // Newline, tab and backslash become \n, \t and \\.
    EXPECT_EQ(escape_entry_value("a\nb\tc\\"), "a\\nb\\tc\\\\");
}

// Read back as a desktop reads the entry, TryExec names the program's file exactly, whatever
// its path holds, so a launcher removed since starts nothing at login.
TEST(Autostart, TryExecNamesTheProgramsFileAsTheDesktopReadsIt) {
    for (const char* program :
         {"/usr/bin/qelm-launcher", "/opt/Qelm Client/qelm", "/a/\"b\"/$HOME/`x`", "/odd\\dir/q", "/100%/q", "/a\tb"}) {
        SCOPED_TRACE(program);
        const std::string text = autostart_entry_text(program);
        g_autoptr(GKeyFile) entry = g_key_file_new();
        // A parse failure stops this row before TryExec is read.
        ASSERT_TRUE(g_key_file_load_from_data(entry, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
        g_autofree gchar* try_exec = g_key_file_get_string(entry, "Desktop Entry", "TryExec", nullptr);
        // g_key_file_get_string undoes only value escapes, so an exact match means TryExec carries
        // no Exec quoting.
        EXPECT_STREQ(try_exec, program) << text;
    }
}

TEST(Autostart, FolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
    // An absolute XDG_CONFIG_HOME is used as given. Relative, empty and null values fall back to
    // the home directory's .config.
    EXPECT_EQ(autostart_dir("/x/config", "/home/p"), fs::path("/x/config/autostart"));
    EXPECT_EQ(autostart_dir("relative/config", "/home/p"), fs::path("/home/p/.config/autostart"));
    EXPECT_EQ(autostart_dir("", "/home/p"), fs::path("/home/p/.config/autostart"));
    EXPECT_EQ(autostart_dir(nullptr, "/home/p"), fs::path("/home/p/.config/autostart"));
}

TEST(Autostart, ApplyWritesAndRemovesTheEntry) {
    test::TempDir tmp;
    auto entry = tmp / "config/autostart/org.qelm.launcher.desktop";
    // A missing entry file reads as disabled.
    ASSERT_EQ(autostart_enabled(entry), false);

    apply_autostart(entry, "/opt/qelm/qelm-launcher", true);
    ASSERT_EQ(autostart_enabled(entry), true);
    // A plain path appears unquoted in Exec.
    EXPECT_NE(test::TempDir::read(entry).find("Exec=/opt/qelm/qelm-launcher --minimized"), std::string::npos);
    // No leftover ".tmp" file remains after the write.
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

    // Already on: left as it is.
    fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto stamp = fs::last_write_time(entry);
    apply_autostart(entry, "/elsewhere/qelm-launcher", true);
    // Enabling again, even with another program path, leaves the existing file untouched.
    EXPECT_EQ(fs::last_write_time(entry), stamp);

    apply_autostart(entry, "/opt/qelm/qelm-launcher", false);
    EXPECT_EQ(autostart_enabled(entry), false);
    // Disabling when no file exists succeeds and changes nothing.
    apply_autostart(entry, "/opt/qelm/qelm-launcher", false);  // nothing to remove: no failure either
    EXPECT_EQ(autostart_enabled(entry), false);
}

}  // namespace
}  // namespace qelm::lib
