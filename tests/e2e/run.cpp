#include "run.h"

#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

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
  // posix_spawn, not fork: under qemu-user a fork()ed child of the test
  // sometimes hangs before it reaches exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  posix_spawn_file_actions_addclose(&fa, err[1]);
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const std::string &e : env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string &old) { return old.compare(0, name.size(), name) == 0; });
    envs.push_back(e);
  }
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    r.status = 127;
    return r;
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    // A guard against a program that never ends, not a timing check.
    if (poll(fds, 2, 120000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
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
