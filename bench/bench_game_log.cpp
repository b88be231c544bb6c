// The road of a game's log: the fake game writes 1,000,000 lines of 100 bytes (every 1000th
// holds the token) and exits. "pipeline" runs the launcher's readers and batcher into a
// counting event sink up to the final "game://state"; "reference" drains the same game's
// pipe with a plain read loop. bench/game_log.sh runs both as separate processes and
// compares their wall time and peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "systems/launch/output.hpp"
#include "workflows/launch/exit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelm;

const std::string token = "bench-access-token-0123456789";
constexpr long line_count = 1'000'000;

void write_lines(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    for (long i = 0; i < line_count; ++i) {
        std::string head = fmt::format("line {:07} ", i);
        if (i % 1000 == 999) head += token + " ";
        head.resize(99, 'x');
        out << head << '\n';
    }
}

// Counts what reaches the page and checks its order as it goes.
class CountingSink : public AppHandle {
public:
    void emit(std::string_view event, const json::Value& payload) override { emit_text(event, json::write(payload)); }
    // Counts the lines of each batch and checks their numbers, scanning the text as the page
    // would receive it.
    void emit_text(std::string_view event, std::string text) override {
        if (event == "game://state") {
            ++states;
            return;
        }
        if (states) late_logs = true;
        ++batches;
        long in_batch = 0;
        for (std::size_t at = text.find(R"({"stream":)"); at != std::string::npos;
             at = text.find(R"({"stream":)", at + 1)) {
            ++in_batch;
            std::size_t t = text.find(R"("text":")", at) + 8;
            if (text.compare(t, 5, "line ") != 0) continue;
            long n = std::strtol(text.c_str() + t + 5, nullptr, 10);
            if (n != next) out_of_order = true;
            next = n + 1;
            ++delivered;
        }
        if (in_batch > 400) oversized = true;
        if (text.find(token) != std::string::npos) leaked = true;
    }
    Result<WindowState> main_window_state() override { return WindowState{}; }
    void main_window(WindowOp) override {}
    void exit(int) override {}

    long delivered = 0, next = 0, batches = 0, states = 0;
    bool oversized = false, out_of_order = false, leaked = false, late_logs = false;
};

process::SpawnSpec game(const fs::path& script, const fs::path& file) {
    auto env = process::current_environment();
    env.push_back("FAKE_GAME_OUTPUT=" + file.string());
    return {script, {"--accessToken", token}, fs::current_path(), env, -1};
}

int run_pipeline(const fs::path& script, const fs::path& file) {
    auto sink = std::make_shared<CountingSink>();
    auto buffer = std::make_shared<launch::LogBuffer>();
    auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(game(script, file));
    if (!child) return 2;
    auto [sender, receiver] = launch::log_channel();
    sender.send({launch::Stream::launcher, "Launching bench"});
    std::vector<std::future<void>> readers;
    readers.push_back(launch::spawn_output_reader(child->out().release(), launch::Stream::out, token, sender, {}));
    readers.push_back(launch::spawn_output_reader(child->err().release(), launch::Stream::err, token, sender, {}));
    { launch::LogSender dropped = std::move(sender); }
    auto batcher = launch::spawn_log_batcher(sink, "bench", buffer, std::move(receiver));
    auto status = child->wait();
    for (auto& r : readers) r.wait();
    batcher.wait();
    launch::emit_game_state(*sink, "bench", "bench", launch::GameState::exited,
                            status && status->code ? status->code : std::nullopt, std::nullopt);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("pipeline  %.3f s  peak %ld KiB  lines %ld  batches %ld  ok %d\n", secs, ru.ru_maxrss, sink->delivered,
                sink->batches,
                sink->delivered == line_count && !sink->oversized && !sink->out_of_order && !sink->leaked &&
                    !sink->late_logs && sink->states == 1);
    return sink->delivered == line_count && !sink->oversized && !sink->out_of_order && !sink->leaked ? 0 : 1;
}

int run_reference(const fs::path& script, const fs::path& file) {
    auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(game(script, file));
    if (!child) return 2;
    char buf[8192];
    long newlines = 0;
    // Standard error holds one line, which its pipe keeps until standard output has ended.
    for (process::Fd* pipe : {&child->out(), &child->err()}) {
        for (;;) {
            ssize_t n = ::read(pipe->get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) newlines += buf[i] == '\n';
        }
    }
    (void)child->wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("reference %.3f s  peak %ld KiB  newlines %ld\n", secs, ru.ru_maxrss, newlines);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_game_log pipeline|reference FAKE_GAME LINES_FILE\n");
        return 2;
    }
    fs::path script = argv[2], file = argv[3];
    if (!fs::exists(file)) write_lines(file);
    return std::string_view(argv[1]) == "pipeline" ? run_pipeline(script, file) : run_reference(script, file);
}
