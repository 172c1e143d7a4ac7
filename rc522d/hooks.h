// Hooks: a program started for an event with posix_spawn (an argument list,
// never a shell), the event in its arguments' {placeholders} and in RC522D_*
// environment variables.  At most one runs at a time per reader; the others
// wait in a bounded queue, and one that does not fit is dropped.  A hook that
// runs past its timeout gets SIGTERM, and SIGKILL kill_grace later (its
// whole process group).  A hook runs in a process group of its own and gets
// standard input (/dev/null), output and error and no other descriptor; when
// it ends, whatever it left running in its group gets SIGTERM, and SIGKILL
// kill_grace later: a hook cannot leave processes behind (one that must
// outlive it has to leave the group itself, with setsid).  Every start,
// exit, timeout and drop is logged.
#pragma once

#include <sys/types.h>

#include <deque>
#include <optional>

#include <vector>

#include "event.h"

namespace rc522d {

// Time between SIGTERM and SIGKILL of a hook that ran past its timeout.
constexpr Millis kill_grace{2000};

struct HookCounters {
  std::uint64_t started = 0, succeeded = 0, failed = 0, timed_out = 0, dropped = 0, not_started = 0;
};

class HookRunner {
 public:
  HookRunner(std::string reader, std::size_t queue_max, LogSink log);
  ~HookRunner();
  HookRunner(const HookRunner &) = delete;
  HookRunner &operator=(const HookRunner &) = delete;

  void submit(const HookCommand &hook, const Event &event, const std::string &device, Steady::time_point now);
  // Reaps a finished hook, signals one past its time, starts the next.
  void service(Steady::time_point now);
  // When service() must run next (a timeout), if a hook is running.
  std::optional<Steady::time_point> next_deadline() const;
  bool idle() const { return pid_ < 0 && queue_.empty(); }
  // Lets the running hook finish for up to `wait`, then ends it; drops the queue.
  void shutdown(Millis wait);
  const HookCounters &counters() const { return counters_; }

 private:
  struct Job {
    std::string kind;
    std::vector<std::string> argv, env;
    Millis timeout;
  };
  struct Leftover {
    pid_t group;
    Steady::time_point kill_at;
  };
  void start(Job job, Steady::time_point now);
  // The hook's process ended: ends what is left in its group, then reaps it.
  void finish(Steady::time_point now, bool block);
  void reaped(int status, Steady::time_point now);
  void end_leftovers(Steady::time_point now, bool all);

  std::string reader_;
  std::size_t queue_max_;
  LogSink log_;
  std::deque<Job> queue_;
  pid_t pid_ = -1;
  std::string running_kind_;
  Steady::time_point started_{}, deadline_{}, kill_at_{};
  bool termed_ = false;
  std::vector<Leftover> leftovers_;  // groups of ended hooks that still had processes
  HookCounters counters_;
};

}  // namespace rc522d
