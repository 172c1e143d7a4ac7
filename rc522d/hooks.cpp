// HookRunner: starting, timing out, reaping and queueing one reader's hooks.
#include "hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char **environ;

namespace rc522d {

namespace {
std::string ms_text(Steady::duration d) {
  return std::to_string(std::chrono::duration_cast<Millis>(d).count()) + " ms";
}

std::string shown_argv(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && std::none_of(a.begin(), a.end(), [](char c) {
      return c == ' ' || c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (plain) {
      out += a;
    } else {
      out += '\'';
      for (char c : a) {
        if (c == '\'') out += "'\\''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {  // a tag's text cannot drive the terminal
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += esc;
        } else out += c;
      }
      out += '\'';
    }
  }
  return out;
}
}  // namespace

HookRunner::HookRunner(std::string reader, std::size_t queue_max, LogSink log)
    : reader_(std::move(reader)), queue_max_(queue_max), log_(std::move(log)) {}

HookRunner::~HookRunner() { shutdown(Millis(0)); }

void HookRunner::submit(const HookCommand &hook, const Event &event, const std::string &device,
                        Steady::time_point now) {
  Job job;
  job.kind = std::string(event_name(event.kind));
  for (const auto &arg : hook.exec) job.argv.push_back(expand_placeholders(arg, event, device));
  job.env = event_environment(event, device);
  job.timeout = hook.timeout;
  if (pid_ < 0 && queue_.empty()) {
    start(std::move(job), now);
    return;
  }
  if (queue_.size() >= queue_max_) {
    ++counters_.dropped;
    log_(reader_ + ": hook " + job.kind + " dropped (event " + std::to_string(event.seq) + "): a hook is running and " +
         std::to_string(queue_.size()) + " are waiting, the most the queue keeps");
    return;
  }
  queue_.push_back(std::move(job));
}

void HookRunner::start(Job job, Steady::time_point now) {
  // The environment: the service's own, without RC522D_* entries, plus the event's.
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "RC522D_", 7) != 0) env.emplace_back(*e);
  env.insert(env.end(), job.env.begin(), job.env.end());
  std::vector<char *> argv_p, env_p;
  for (auto &a : job.argv) argv_p.push_back(a.data());
  argv_p.push_back(nullptr);
  for (auto &e : env) env_p.push_back(e.data());
  env_p.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output carries the event lines: a hook's output goes to standard error.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // Nothing else: libmosquitto's socket and socket pair, the spool and the
  // chip's device have no close-on-exec, and a hook (or a child it leaves)
  // must not hold the broker connection or the bus open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE, SIGUSR1}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own process group, so a timeout ends its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawn reports a failed exec only where vfork semantics hold (not
  // under qemu-user, for example): look at the program first, for a clear message.
  int rc = access(argv_p[0], X_OK) == 0 ? 0 : errno;
  if (rc == 0) rc = posix_spawn(&pid, argv_p[0], &actions, &attr, argv_p.data(), env_p.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ++counters_.not_started;
    log_(reader_ + ": hook " + job.kind + ": cannot start " + job.argv[0] + ": " + std::strerror(rc));
    service(now);  // the next one, if any
    return;
  }
  ++counters_.started;
  pid_ = pid;
  running_kind_ = job.kind;
  started_ = now;
  deadline_ = now + job.timeout;
  termed_ = false;
  log_(reader_ + ": hook " + job.kind + " started (pid " + std::to_string(pid) + "): " + shown_argv(job.argv));
}

void HookRunner::reaped(int status, Steady::time_point now) {
  std::string head = reader_ + ": hook " + running_kind_ + " (pid " + std::to_string(pid_) + ")";
  std::string after = " after " + ms_text(now - started_);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0 && !termed_) ++counters_.succeeded;
    else if (!termed_) ++counters_.failed;
    log_(head + " exited with status " + std::to_string(code) + after);
  } else if (WIFSIGNALED(status)) {
    if (!termed_) ++counters_.failed;
    log_(head + " ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")" +
         after);
  }
  pid_ = -1;
}

void HookRunner::finish(Steady::time_point now, bool block) {
  // The hook's process stays a zombie until reaped below, so its process
  // group (named by its pid) cannot be reused while it is signalled here.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno == ECHILD) pid_ = -1;  // not ours to wait for any more
    return;
  }
  if (info.si_pid != pid_) return;  // still running
  kill(-pid_, SIGTERM);
  int status = 0;
  pid_t group = pid_;
  if (waitpid(pid_, &status, 0) != pid_) status = 0;
  reaped(status, now);
  if (kill(-group, 0) == 0) {  // still processes in it after its leader ended
    leftovers_.push_back({group, now + kill_grace});
    log_(reader_ + ": hook " + running_kind_ + " (pid " + std::to_string(group) +
         ") left processes in its group: SIGTERM, SIGKILL in " + ms_text(kill_grace) + " if they stay");
  }
}

void HookRunner::end_leftovers(Steady::time_point now, bool all) {
  for (auto it = leftovers_.begin(); it != leftovers_.end();) {
    if (kill(-it->group, 0) != 0) {  // all gone
      it = leftovers_.erase(it);
    } else if (all || now >= it->kill_at) {
      kill(-it->group, SIGKILL);
      log_(reader_ + ": processes left by a hook (group " + std::to_string(it->group) + ") still running: SIGKILL");
      it = leftovers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HookRunner::service(Steady::time_point now) {
  if (pid_ > 0) {
    finish(now, false);
    if (pid_ < 0) {
      // ended and reaped
    } else if (!termed_ && now >= deadline_) {
      ++counters_.timed_out;
      termed_ = true;
      kill_at_ = now + kill_grace;
      kill(-pid_, SIGTERM);
      log_(reader_ + ": hook " + running_kind_ + " (pid " + std::to_string(pid_) + ") timed out after " +
           ms_text(now - started_) + ": SIGTERM, SIGKILL in " + ms_text(kill_grace));
    } else if (termed_ && now >= kill_at_) {
      kill(-pid_, SIGKILL);
      kill_at_ = now + Millis(100000);  // once
      log_(reader_ + ": hook " + running_kind_ + " (pid " + std::to_string(pid_) + ") still running: SIGKILL");
    }
  }
  end_leftovers(now, false);
  while (pid_ < 0 && !queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    start(std::move(job), now);
  }
}

std::optional<Steady::time_point> HookRunner::next_deadline() const {
  std::optional<Steady::time_point> next;
  if (pid_ >= 0) next = termed_ ? kill_at_ : deadline_;
  for (const auto &l : leftovers_)
    if (!next || l.kill_at < *next) next = l.kill_at;
  return next;
}

void HookRunner::shutdown(Millis wait) {
  if (!queue_.empty()) {
    counters_.dropped += queue_.size();
    log_(reader_ + ": " + std::to_string(queue_.size()) + " waiting hook(s) dropped at exit");
    queue_.clear();
  }
  auto until = Steady::now() + wait;
  while (pid_ > 0 && Steady::now() < until) {
    finish(Steady::now(), false);
    if (pid_ > 0) std::this_thread::sleep_for(Millis(10));
  }
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    termed_ = true;
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      finish(Steady::now(), false);
      if (pid_ > 0) std::this_thread::sleep_for(Millis(10));
    }
  }
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    finish(Steady::now(), true);
    pid_ = -1;
  }
  // What hooks left behind had its SIGTERM; a short grace, then SIGKILL.
  for (int i = 0; i < 20 && !leftovers_.empty(); ++i) {
    end_leftovers(Steady::now(), false);
    if (!leftovers_.empty()) std::this_thread::sleep_for(Millis(10));
  }
  end_leftovers(Steady::now(), true);
}

}  // namespace rc522d
