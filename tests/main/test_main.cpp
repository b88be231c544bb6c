// The main of every test binary. It ends the way the launcher and qelm-cli do, with `_exit`
// once the results are out: the pools' threads are detached, and a task a test stopped without
// waiting for it (a presence connection still loading its trust store) may still run. A return
// from `main` would run the clean-up at exit (static destructors, OpenSSL's own) under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The leak check would have run at exit; an error ends the process there.
    __lsan_do_leak_check();
#endif
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}
