// The profile list as the page asks for it (500 profiles, each view counting its mods),
// and the reconciliation of one mods folder holding 1,000 packages, cold (no index yet)
// and warm (everything tracked).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "records/mods/index.hpp"
#include "records/mods/package.hpp"
#include "records/profiles/profile.hpp"
#include "workflows/profiles/manage.hpp"
#include "workflows/views/profile_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelm;

// Each instance gets its own fresh directory from mkdtemp, and the process aborts if it cannot
// make one. The store's app, data and data-home paths all sit under that directory, and the
// destructor deletes the whole tree.
struct Scratch {
    fs::path root;
    profiles::ProfileStore store;

    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "qelm-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        store.paths = DataPaths::build(root / "app", root / "data", root / "data-home");
        store.mock_flag = std::make_shared<std::atomic<bool>>(false);
    }
    ~Scratch() { fs::remove_all(root); }
};

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Builds one package file whose metadata comes from n. For n = 7 that is id "mod-7", version
// "1.7.0" and name "Mod 7", next to a 2048-byte main.lua. The doubled braces are literal braces
// for fmt, and the result is dereferenced without a check.
std::string package(int n) {
    std::string id = fmt::format("mod-{}", n);
    std::string meta = fmt::format(R"({{"id": "{}", "version": "1.{}.0", "name": "Mod {}"}})", id, n, n);
    return *mods::pack_package({{"qelm.mod.json", meta}, {"main.lua", std::string(2048, 'x')}});
}

// Writes 500 profiles, p0000 to p0499, each with created_at 1000 + i. With mods_each = 10 that
// adds 5000 package files, 10 in each profile's mods folder.
void profiles_list(benchmark::State& state) {
    Scratch s;
    const int mods_each = static_cast<int>(state.range(0));
    for (int i = 0; i < 500; ++i) {
        std::string id = fmt::format("p{:04}", i);
        write(s.store.paths.profiles_dir / (id + ".json"),
              fmt::format(R"({{"id": "{}", "name": "Profile {}", "created_at": {}}})", id, i, 1000 + i));
        for (int m = 0; m < mods_each; ++m)
            write(s.store.paths.instances_dir / id / "mods" / fmt::format("mod-{}.qelmm", m), package(m));
    }
    // The first listing indexes every folder; what is measured is the page's listing.
    if (!profiles::list_views(s.store)) state.SkipWithError("listing failed");
    for (auto _ : state) {
        auto views = profiles::list_views(s.store);
        benchmark::DoNotOptimize(views);
    }
    // Each iteration lists 500 profiles, so items per second counts profiles listed.
    state.SetItemsProcessed(state.iterations() * 500);
}

// With cold = 1 the index file is deleted before every timed call, with timing paused, so each
// list_installed starts with no index. With cold = 0 the index from the priming call below stays
// in place.
void reconcile(benchmark::State& state) {
    Scratch s;
    const bool cold = state.range(0) == 1;
    write(s.store.paths.profiles_dir / "p.json", R"({"id": "p"})");
    fs::path dir = s.store.paths.instances_dir / "p" / "mods";
    for (int m = 0; m < 1000; ++m) write(dir / fmt::format("mod-{}.qelmm", m), package(m));
    // This priming call writes the index, so warm iterations find all 1000 packages already
    // tracked.
    if (!mods::list_installed(s.store, "p")) state.SkipWithError("listing failed");
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            fs::remove(dir / std::string(mods::index_file_name));
            state.ResumeTiming();
        }
        auto list = mods::list_installed(s.store, "p");
        // The answer counts only if it holds exactly the 1000 packages written above.
        if (!list || list->size() != 1000) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(profiles_list)->ArgName("mods_each")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(reconcile)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
