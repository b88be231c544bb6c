// Preloaded into a qelm-cli process (LD_PRELOAD) to make the file system misbehave as some do:
// - QELM_TEST_SLOW_MOVE_ASIDE_MS=N: each rename to a name holding ".bad-" (a thing kept aside)
//   first waits N milliseconds, so that another process acts between this one's look at a name
//   and its move; with QELM_TEST_SLOW_MOVE_ASIDE_NOTE=FILE it makes FILE as the wait begins;
// - QELM_TEST_FLOCK_FAILS=NAME: flock on a file called NAME fails with ENOLCK, as on a mount
//   without locks.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static void wait_before_move_aside(const char* to) {
    const char* ms = getenv("QELM_TEST_SLOW_MOVE_ASIDE_MS");
    if (!ms || !to || !strstr(to, ".bad-")) return;
    const char* note = getenv("QELM_TEST_SLOW_MOVE_ASIDE_NOTE");
    if (note) {
        FILE* f = fopen(note, "w");
        if (f) fclose(f);
    }
    long n = atol(ms);
    struct timespec t = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    wait_before_move_aside(to);
    return real(olddir, from, newdir, to, flags);
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    wait_before_move_aside(to);
    return real(olddir, from, newdir, to);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    wait_before_move_aside(to);
    return real(from, to);
}

int flock(int fd, int op) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    const char* name = getenv("QELM_TEST_FLOCK_FAILS");
    if (name && *name) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            const char* base = strrchr(path, '/');
            if (strcmp(base ? base + 1 : path, name) == 0) {
                errno = ENOLCK;
                return -1;
            }
        }
    }
    return real(fd, op);
}
