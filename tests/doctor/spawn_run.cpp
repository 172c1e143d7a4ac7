/*
 * Runs a command and captures its two output streams separately. The words stored by set_emulator
 * go in front of every command, so they must be set before the first run that needs them. run
 * gives the child the write ends of two pipes, drains both together so that neither can fill up
 * and block the child, then reaps it and converts its wait status.
 */
#include "spawn_run.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
std::vector<std::string> g_emulator;
}

void set_emulator(const std::vector<std::string> &emulator) { g_emulator = emulator; }

RunResult run(const std::vector<std::string> &command) {
  std::vector<std::string> argv = g_emulator;
  argv.insert(argv.end(), command.begin(), command.end());
  RunResult r;
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    r.status = 127;
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    // A guard against a program that never ends, not a timing check.
    if (poll(fds, 2, 120000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (auto &p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        // poll ignores negative descriptors, so a finished pipe is no longer watched.
        p.fd = -1;
        --open_pipes;
      } else {
        (&p == &fds[0] ? r.out : r.err).append(buf, std::size_t(n));
      }
    }
  }
  for (auto &p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
