// Runs a program and writes the most memory it held: peak_memory REPORT PROGRAM [ARGS...]. The
// program's exit status is this one's; REPORT receives its peak resident memory in KiB.
//
// A test cannot read this from a program it starts itself: a process started from another
// counts the memory of the one it came from as its own until it runs its program, so a test
// holding much would see its own size. Started from this small process, it sees only its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_memory REPORT PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 2;
    std::FILE* report = std::fopen(argv[1], "w");
    if (!report) return 2;
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
