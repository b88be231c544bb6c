#pragma once
// The preloaded library that makes a qelm-cli process's file system misbehave
// (tests/helpers/interpose.c says how), for the test targets that build it.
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
#endif

}  // namespace qelm::test
