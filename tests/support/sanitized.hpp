#pragma once
// A build under sanitizers (QELM_SANITIZE): their shadow memory counts in every process's resident
// size, so a bound on a process's peak memory says nothing there. Skips the rest of the test.
#include <gtest/gtest.h>

#if defined(QELM_SANITIZED)
#define QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS() \
    GTEST_SKIP() << "a bound on peak memory: the sanitizers' shadow memory counts in the resident size"
#else
#define QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS() static_cast<void>(0)
#endif
