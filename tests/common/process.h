// Programs started by tests, with posix_spawn (never fork: a fork()ed child
// hangs under the qemu-user 7.2 that runs the cross builds' tests), their
// standard output and error in pipes.
//
// Process: a program that runs beside the test; lines are read as they come
// (with a bound on the wait), signals sent, its end awaited.
// run / run_to_end: a program run to its end, what it printed collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class Process {
 public:
  // argv[0] is a path or a name looked up in PATH.  env: NAME=VALUE entries
  // over the inherited ones.  Throws std::runtime_error when it cannot start.
  explicit Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Standard output lines that arrived so far, waiting until `count` are there
  // (or the timeout passes).
  const std::vector<std::string> &wait_lines(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until standard error contains `text` (or the timeout passes).
  bool wait_err(const std::string &text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits for the end (SIGKILL after the timeout) and for both pipes to
  // close; the exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout);
  const std::vector<std::string> &lines() const { return lines_; }
  const std::string &out() const { return out_all_; }  // standard output, byte for byte
  const std::string &err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1, err_fd_ = -1;
  std::string out_buf_, out_all_, err_;
  std::vector<std::string> lines_;
  int status_ = -1;
};

// Runs a program to its end and returns its stdout lines, stderr and status.
struct Finished {
  std::vector<std::string> lines;
  std::string err;
  int status;
};
Finished run_to_end(const std::vector<std::string> &argv, std::chrono::milliseconds timeout);

// The same for the programs of a build: run under the emulator given to
// set_emulator (qemu-user and its options in a cross build), ended after two
// minutes at most (a guard against a program that never ends, not a timing
// check); a program that cannot start gives status -1 and the reason in err.
struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal
};
void set_emulator(const std::vector<std::string> &emulator);
// A test program's --emulator=PROGRAM,ARG,... option (CMake passes it in a
// cross build): sets the emulator and says true; any other argument: false.
bool set_emulator_option(const std::string &arg);
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
