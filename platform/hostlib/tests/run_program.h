// Test support: runs a program of the build as a child process and captures
// what it writes, for the tests that drive the host and its tasks end to end.
#pragma once

#include <string>
#include <vector>

// The path of the program `name` in the build's program folder (TAV_BIN_DIR,
// or the working directory when that is not set).
std::string test_program_path(const std::string& name);

// Runs words[0] with the arguments words[1...] and waits for it to end. Its
// standard input is /dev/null; both output streams go into the file outfile,
// whose whole text is then in *out. `env` changes the child's environment
// only: "NAME=VALUE" sets NAME, a bare "NAME" removes it. Returns the exit
// status, or 128 + the signal number when a signal ended the program.
int run_program(const std::vector<std::string>& words, const std::string& outfile, std::string* out,
                const std::vector<std::string>& env = {});
