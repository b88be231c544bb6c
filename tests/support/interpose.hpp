#pragma once
// The preloaded library that makes a qelm-cli process's file system misbehave
// (tests/helpers/interpose.c says how), for the test targets that build it.
#include <filesystem>
#include <map>
#include <string>

namespace qelm::test {

#if defined(QELM_TEST_INTERPOSE)
// Preloads it into the processes started with `env`; its settings are added beside.
inline void preload_interposer(std::map<std::string, std::string>& env) {
    env["LD_PRELOAD"] = QELM_TEST_INTERPOSE;
#if defined(QELM_SANITIZED)
    // The sanitizer's runtime is loaded after it, which is fine for a library that allocates nothing.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1:exitcode=86";
#endif
}

// Makes the processes started with `env` wait to open a file called `name` until `go` exists,
// and make `waiting` as their wait begins.
inline void wait_before_open(std::map<std::string, std::string>& env, const std::string& name,
                             const std::filesystem::path& go, const std::filesystem::path& waiting) {
    preload_interposer(env);
    env["QELM_TEST_OPEN_WAIT"] = name + ":" + go.string();
    env["QELM_TEST_OPEN_WAIT_NOTE"] = waiting.string();
}
#endif

}  // namespace qelm::test
