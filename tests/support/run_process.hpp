#pragma once
// Runs a program to its end with a given environment and input, and collects its output.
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

}  // namespace qelm::test
