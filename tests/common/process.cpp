// Programs started by tests: one way to start them (posix_spawnp, the
// environment's entries replaced by the test's), one way to read their pipes.
#include "process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

// Starts a child program with its standard output and error on two pipes and collects what it
// prints. The constructor spawns the child; the waiting methods then loop over pump, which polls
// both pipes once and moves what arrived into the member strings and the line list. A descriptor
// of -1 marks a pipe that has ended, and status_ stays negative until wait has reaped the child,
// which tells the destructor whether there is still a process to kill. run puts the emulator kept
// in g_emulator before the command and turns a failed start into a result.
extern char **environ;

namespace {

std::vector<std::string> g_emulator;

// The inherited environment with env's entries over it.
std::vector<std::string> environment_with(const std::vector<std::string> &env) {
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // The '=' stays in the name, so that PATH= replaces PATH but not PATHEXT.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &x : env) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  return environment;
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> envs = environment_with(env);
  // posix_spawnp takes mutable pointers, so these point into local copies. Each string vector is
  // complete before its pointers are taken, since growth could move the strings.
  std::vector<char *> a, e;
  std::vector<std::string> args = argv;
  for (auto &s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto &s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int rc = posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its write ends; while it held them, its reads would never reach end of
  // file.
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number itself. The destructor does not run after a throw from
  // here, so the read ends are closed by hand.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  // Any event counts, not just POLLIN: a hang-up must reach read, whose 0 then closes the pipe.
  // poll skips a descriptor of -1.
  if (fds[0].revents) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      out_all_.append(buf, static_cast<std::size_t>(n));
      out_buf_.append(buf, static_cast<std::size_t>(n));
      // "ab\ncd" gives the line "ab" and keeps "cd" for the next read; a last line without a
      // newline shows up in out_all_ but not in lines_.
      for (auto nl = out_buf_.find('\n'); nl != std::string::npos; nl = out_buf_.find('\n')) {
        lines_.push_back(out_buf_.substr(0, nl));
        out_buf_.erase(0, nl + 1);
      }
    } else {
      fds[0].fd = -1;
      close(out_);
      out_ = -1;
    }
  }
  if (fds[1].revents) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n > 0) {
      err_.append(buf, static_cast<std::size_t>(n));
    } else {
      close(err_fd_);
      err_fd_ = -1;
    }
  }
}

const std::vector<std::string> &Process::wait_lines(std::size_t count, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (lines_.size() < count && out_ >= 0 && std::chrono::steady_clock::now() < until)
    pump(std::chrono::milliseconds(20));
  return lines_;
}

bool Process::wait_err(const std::string &text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos && err_fd_ >= 0 && std::chrono::steady_clock::now() < until)
    pump(std::chrono::milliseconds(20));
  return err_.find(text) != std::string::npos;
}

void Process::signal(int sig) { kill(pid_, sig); }

int Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    // The pipes are read while the child runs, as a full pipe would block it before its exit.
    pump(std::chrono::milliseconds(10));
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
  }
  while (out_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(10));
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

Finished run_to_end(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
  Process p(argv);
  int status = p.wait(timeout);
  return {p.lines(), p.err(), status};
}

void set_emulator(const std::vector<std::string> &emulator) { g_emulator = emulator; }

bool set_emulator_option(const std::string &arg) {
  constexpr std::string_view option = "--emulator=";
  if (!arg.starts_with(option) || arg.size() == option.size()) return false;
  std::vector<std::string> emulator;
  std::istringstream list(arg.substr(option.size()));
  // "--emulator=qemu,-L,/sys" gives the three arguments qemu, -L and /sys.
  for (std::string part; std::getline(list, part, ',');) emulator.push_back(part);
  set_emulator(emulator);
  return true;
}

RunResult run(const std::vector<std::string> &command, const std::vector<std::string> &env) {
  std::vector<std::string> argv = g_emulator;
  argv.insert(argv.end(), command.begin(), command.end());
  RunResult r;
  try {
    Process p(argv, env);
    r.status = p.wait(std::chrono::minutes(2));
    r.out = p.out();
    r.err = p.err();
  } catch (const std::runtime_error &e) {
    r.err = e.what();
  }
  return r;
}
