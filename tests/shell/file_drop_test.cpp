/*
 * Tests turning a dropped text/uri-list into local paths. Comments, blank lines, non-file schemes,
 * other hosts and non-URIs are skipped, and percent escapes become raw bytes.
 */
#include "shell/file_drop.hpp"

#include <gtest/gtest.h>

namespace qelm::shell {
namespace {

TEST(FileDrop, UriListsGiveLocalPathsOnly) {
    std::string list =
        "# dropped by a file manager\r\n"
        "file:///home/p/mods/first%20mod.qelmm\r\n"
        "https://example.org/remote.qelmm\r\n"
        "\r\n"
        "file:///tmp/%C3%BCber.qelmm\r\n"
        "file://otherhost/share/x.qelmm\r\n"
        "not a uri\n";
    EXPECT_EQ(local_paths_of_uri_list(list),
              (std::vector<std::string>{"/home/p/mods/first mod.qelmm", "/tmp/\xC3\xBC" "ber.qelmm"}));
    EXPECT_TRUE(local_paths_of_uri_list("").empty());
}

}  // namespace
}  // namespace qelm::shell
