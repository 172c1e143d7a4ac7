// A program started by a test with its standard output and error in pipes:
// lines are read as they come (with a bound on the wait), signals sent, and
// its end awaited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class Process {
 public:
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
  // Waits for the end (SIGKILL after the timeout); the exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout);
  const std::vector<std::string> &lines() const { return lines_; }
  const std::string &err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1, err_fd_ = -1;
  std::string out_buf_, err_;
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
