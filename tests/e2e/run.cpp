/*
 * Starts a program with both output streams redirected into pipes, drains the pipes until each
 * reports end of file, then reaps the child and converts its wait status. The emulator prefix is
 * shared state, so set_emulator has to be called before the runs it should affect. Output is
 * collected before waitpid because a child blocked on a full pipe would never exit.
 */
#include "run.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
std::vector<std::string> g_emulator;
}

void set_emulator(const std::vector<std::string> &emulator) { g_emulator = emulator; }

RunResult run(const std::vector<std::string> &command, const std::vector<std::string> &env) {
  std::vector<std::string> argv = g_emulator;
  argv.insert(argv.end(), command.begin(), command.end());
  RunResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  // The environment: the inherited one with env's entries over it.
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so an override of PATH= replaces PATH=/bin but leaves PATHEXT=x
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &x : env) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char *> args, envp;
  // These pointers refer into argv and environment, so neither vector may change before the spawn.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn, not fork: a fork()ed child hangs under qemu-user 7.2 on this
  // kind of machine, where the cross builds' tests run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; status stays -1 here, which no finished child
  // can produce.
  if (spawned != 0) {
    r.err = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return r;
  }
  // While the parent holds a write end, read would never report end of file.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    // A guard against a program that never ends, not a timing check.
    if (poll(fds, 2, 120000) <= 0) {
      // The limit restarts with each poll, so it measures silence, not total run time. SIGKILL
      // gives status 128 + 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can arrive without POLLIN, and the read that returns 0 is still needed to count
      // the pipe as closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
