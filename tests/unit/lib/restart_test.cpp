#include "core/lib/restart.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm::lib {
namespace {

namespace fs = std::filesystem;

// However many threads ask at once, one new launcher starts; a start that fails says on
// standard error, once, which file and why, and the process still ends with status 0.
TEST(Restart, EightCallersAtOnceStartOneLauncherOrSayOnceWhyNot) {
    test::TempDir d;
    fs::path program = d.write("launcher", "#!/bin/sh\necho \"started $*\"\n");
    ::chmod(program.c_str(), 0755);
    fs::path plain = d.write("plain", "#!/bin/sh\necho started\n");
    // A launcher file someone still writes, as an update that had not closed it left it.
    fs::path busy = d.write("busy", "#!/bin/sh\necho started\n");
    ::chmod(busy.c_str(), 0755);
    int writing = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writing, 0);
    struct Row {
        const char* what;
        fs::path program;
        const char* out;
        std::string err;
    } rows[] = {
        {"startable", program, "started again\n", ""},
        {"missing", d / "missing", "",
         "[restart] could not start " + (d / "missing").string() + ": No such file or directory\n"},
        {"not executable", plain, "", "[restart] could not start " + plain.string() + ": Permission denied\n"},
        {"open for writing", busy, "", "[restart] could not start " + busy.string() + ": Text file busy\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = test::run_process({QELM_RESTART_MANY, row.program.string(), "8"}, {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
    ::close(writing);
}

}  // namespace
}  // namespace qelm::lib
