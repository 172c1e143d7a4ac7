// Runs a command to its end and collects what it printed.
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

// argv[0] is a path.  env: extra NAME=VALUE entries over the inherited ones.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
