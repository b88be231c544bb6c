#pragma once
// Runs a program to its end with a given environment and input, and collects its output.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qelm::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `args` starts with the program's path; only `env` is passed as its environment.
ProcessResult run_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& input = "");

// Starts a program without waiting for it; its output is dropped. The caller ends and reaps it.
pid_t start_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// A program started with its standard input and output on pipes that the caller writes, reads,
// closes and reaps; its standard error goes to the file `err`, made or emptied (dropped by
// default).
struct PipedProcess {
    pid_t pid = -1;
    int in = -1;  // the program's standard input
    int out = -1;  // its standard output
};
PipedProcess start_piped(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& err = "/dev/null");

}  // namespace qelm::test
