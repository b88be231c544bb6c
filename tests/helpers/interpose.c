// Preloaded into a qelm-cli process (LD_PRELOAD) to make the file system misbehave as some do:
// - QELM_TEST_SLOW_MOVE_ASIDE_MS=N: each rename to a name holding ".bad-" (a thing kept aside)
//   first waits N milliseconds, so that another process acts between this one's look at a name
//   and its move; with QELM_TEST_SLOW_MOVE_ASIDE_NOTE=FILE it makes FILE as the wait begins;
// - QELM_TEST_FLOCK_FAILS=NAME: flock on a file called NAME fails with ENOLCK, as on a mount
//   without locks;
// - QELM_TEST_OPEN_WAIT=NAME:PATH: an open of a file called NAME first waits until PATH exists
//   (two minutes at most), so a test decides when this process opens a lock file and takes its
//   lock; with QELM_TEST_OPEN_WAIT_NOTE=FILE it makes FILE as the wait begins;
// - QELM_TEST_RENAME_FAILS=TEXT:ERRNO: each rename to a name holding TEXT fails with the error
//   number ERRNO and renames nothing, as across file systems (EXDEV) or on a busy folder;
// - QELM_TEST_RENAME_STOP=WHEN:TEXT:FILE: a rename to a name holding TEXT makes FILE and
//   stops for good "before" or "after" it renames (WHEN), so a test can kill the process there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

// Makes the file a variable names, if any.
static void note(const char* variable) {
    const char* file = getenv(variable);
    if (!file) return;
    FILE* f = fopen(file, "w");
    if (f) fclose(f);
}

static void wait_before_move_aside(const char* to) {
    const char* ms = getenv("QELM_TEST_SLOW_MOVE_ASIDE_MS");
    if (!ms || !to || !strstr(to, ".bad-")) return;
    note("QELM_TEST_SLOW_MOVE_ASIDE_NOTE");
    long n = atol(ms);
    struct timespec t = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The error number a rename to `to` is to fail with, or 0.
static int rename_failure(const char* to) {
    const char* given = getenv("QELM_TEST_RENAME_FAILS");
    const char* colon = given ? strrchr(given, ':') : NULL;
    if (!colon || !to) return 0;
    char text[256];
    size_t n = (size_t)(colon - given);
    if (n == 0 || n >= sizeof text) return 0;
    memcpy(text, given, n);
    text[n] = '\0';
    return strstr(to, text) ? atoi(colon + 1) : 0;
}

// Stops the process for good at a rename to `to` when QELM_TEST_RENAME_STOP names it and `when`.
static void stop_at_rename(const char* to, const char* when) {
    const char* given = getenv("QELM_TEST_RENAME_STOP");
    const char* first = given ? strchr(given, ':') : NULL;
    const char* second = first ? strchr(first + 1, ':') : NULL;
    if (!second || !to) return;
    if ((size_t)(first - given) != strlen(when) || strncmp(given, when, strlen(when)) != 0) return;
    char text[256];
    size_t n = (size_t)(second - first - 1);
    if (n == 0 || n >= sizeof text) return;
    memcpy(text, first + 1, n);
    text[n] = '\0';
    if (!strstr(to, text)) return;
    FILE* f = fopen(second + 1, "w");
    if (f) fclose(f);
    for (;;) pause();
}

// The real rename, between this library's own steps; -1 with errno set where it fails.
#define AROUND_RENAME(to, call)               \
    do {                                      \
        wait_before_move_aside(to);           \
        int failure = rename_failure(to);     \
        if (failure) {                        \
            errno = failure;                  \
            return -1;                        \
        }                                     \
        stop_at_rename(to, "before");         \
        int done = (call);                    \
        if (done == 0) stop_at_rename(to, "after"); \
        return done;                          \
    } while (0)

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    AROUND_RENAME(to, real(olddir, from, newdir, to, flags));
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    AROUND_RENAME(to, real(olddir, from, newdir, to));
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    AROUND_RENAME(to, real(from, to));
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

static void wait_before_open(const char* path) {
    const char* given = getenv("QELM_TEST_OPEN_WAIT");
    const char* colon = given ? strchr(given, ':') : NULL;
    if (!colon || !path) return;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strlen(base) != (size_t)(colon - given) || strncmp(base, given, (size_t)(colon - given)) != 0) return;
    const char* until = colon + 1;
    if (access(until, F_OK) == 0) return;
    note("QELM_TEST_OPEN_WAIT_NOTE");
    for (int i = 0; i < 12000 && access(until, F_OK) != 0; ++i) {
        struct timespec t = {0, 10 * 1000000L};
        nanosleep(&t, NULL);
    }
}

// The mode an open that may make a file was given, from the arguments after `flags`.
#define MODE_GIVEN(mode, flags)                          \
    mode_t mode = 0;                                     \
    if ((flags) & (O_CREAT | O_TMPFILE)) {               \
        va_list args;                                    \
        va_start(args, flags);                           \
        mode = va_arg(args, mode_t);                     \
        va_end(args);                                    \
    }

// openat and openat64, whichever the program was built to call.
#define WAITING_OPENAT(name)                                                           \
    int name(int dir, const char* path, int flags, ...) {                               \
        static int (*real)(int, const char*, int, ...);                                 \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        MODE_GIVEN(mode, flags)                                                         \
        wait_before_open(path);                                                         \
        return real(dir, path, flags, mode);                                            \
    }

WAITING_OPENAT(openat)
WAITING_OPENAT(openat64)

// open and open64 likewise.
#define WAITING_OPEN(name)                                                        \
    int name(const char* path, int flags, ...) {                                   \
        static int (*real)(const char*, int, ...);                                 \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        MODE_GIVEN(mode, flags)                                                    \
        wait_before_open(path);                                                    \
        return real(path, flags, mode);                                            \
    }

WAITING_OPEN(open)
WAITING_OPEN(open64)
