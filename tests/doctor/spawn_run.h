// Runs a command to its end and collects what it printed.  Started with
// posix_spawn rather than fork: a fork()ed child of a program running under
// qemu-user can hang before it reaches exec.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  std::string out;   // standard output, byte for byte
  std::string err;   // standard error
  int status = -1;   // exit status, or 128 + signal
};

// Programs of a cross build run under this emulator (qemu-user and its options).
void set_emulator(const std::vector<std::string> &emulator);

// argv[0] is a path.
RunResult run(const std::vector<std::string> &argv);
