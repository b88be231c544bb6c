/*
 * Passes the arguments to the shell and returns its exit code.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { return qelm::shell::run(argc, argv); }
