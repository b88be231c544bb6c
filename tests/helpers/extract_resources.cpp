// The resources extraction alone, in a process of its own, so that a test can read the peak
// memory of that work and nothing else: extract_resources JAR FOLDER MARKER. On success it
// prints the process's peak resident memory in KiB (VmHWM), read at its end.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "systems/installer/resources.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: extract_resources JAR FOLDER MARKER\n", stderr);
        return 2;
    }
    // The folder that holds the resources stands for the data root.
    qelm::files::add_own_root(std::filesystem::absolute(argv[2]).parent_path());
    auto done = qelm::installer::extract_vanilla_resources(argv[1], argv[2], argv[3]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().debug().c_str());
        return 1;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmHWM:")) continue;
        std::printf("%s\n", line.substr(6).c_str());
        return 0;
    }
    return 3;
}
