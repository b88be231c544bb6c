// Several threads of one process ask for a restart at the same moment: restart_many PROGRAM N.
// The started program inherits this process's output, so a caller that reads the output to
// its end sees every start. Each thread's request is held until all N have asked, or for at
// most a moment when they cannot all get that far.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/lib/restart.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: restart_many PROGRAM N\n", stderr);
        return 2;
    }
    const std::filesystem::path program = argv[1];
    const int n = std::atoi(argv[2]);
    std::mutex m;
    std::condition_variable all_in;
    int inside = 0;
    auto before = [&] {
        std::unique_lock lock(m);
        ++inside;
        all_in.notify_all();
        all_in.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside == n; });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { qelm::lib::restart_process(program, {"again"}, before); });
    for (auto& t : threads) t.join();
    return 3;  // never: the first restart ends the process
}
