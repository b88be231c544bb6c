// One answer gathered in memory by the HTTP client, in a process of its own, so that a test can
// read the peak memory of that work and nothing else: gather_answer URL. On success it prints
// the body's length and the process's peak resident memory in KiB (VmHWM), read at its end.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/http.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: gather_answer URL\n", stderr);
        return 2;
    }
    auto client = qelm::http::Client::create({.https_only = false});
    if (!client) return 1;
    auto answer = (*client)->send({.url = argv[1]});
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().message.c_str());
        return 1;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmHWM:")) continue;
        std::printf("%zu %s\n", answer->body.size(), line.substr(6).c_str());
        return 0;
    }
    return 3;
}
