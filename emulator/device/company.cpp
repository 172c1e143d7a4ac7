// The calls of librc522sim that tell whether the program is alone with the
// desk (company.h): thread and process creation, and the descriptor waits.
//
// A thread counts from pthread_create until its start routine returns (or
// pthread_exit or a cancellation unwinds it).  A child counts from fork() or
// posix_spawn() until it has ended, reaped or not: waitid(..., WNOWAIT) looks
// without reaping, so the program's own waitpid() still finds its status.
// A poll, select or epoll wait with a timeout counts while it waits; one that
// watches no descriptor is a sleep and, in a lone program, takes virtual time.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "company.h"
#include "interpose.h"

namespace {

using sim::interpose::next;

std::atomic<int> threads{0};  // started by the program and not ended
std::atomic<int> waits{0};    // descriptor waits under way
std::mutex children_mutex;
std::vector<pid_t> children;  // started and, when last looked at, still running

void add_child(pid_t pid) {
  const std::lock_guard lock(children_mutex);
  children.push_back(pid);
}

// Drops the children that have ended; true if one still runs.
bool child_running() {
  const std::lock_guard lock(children_mutex);
  std::erase_if(children, [](pid_t pid) {
    siginfo_t info{};
    const int r = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return r != 0 || info.si_pid != 0;  // ended (a zombie), or reaped already (ECHILD)
  });
  return !children.empty();
}

struct Start {
  void *(*routine)(void *);
  void *arg;
};

struct ThreadCount {
  ThreadCount() = default;
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &operator=(const ThreadCount &) = delete;
  ~ThreadCount() { threads.fetch_sub(1); }
};

void *start_thread(void *p) {
  const std::unique_ptr<Start> start(static_cast<Start *>(p));
  const ThreadCount count;  // a destructor: pthread_exit and cancellation unwind through it
  return start->routine(start->arg);
}

struct Wait {
  Wait() {
    waits.fetch_add(1);
    sim::preload::clock_is_virtual();  // the clock follows the real one from here
  }
  Wait(const Wait &) = delete;
  Wait &operator=(const Wait &) = delete;
  ~Wait() { waits.fetch_sub(1); }
};

bool no_sets(const fd_set *r, const fd_set *w, const fd_set *e) { return !r && !w && !e; }

// A wait on no descriptor is a sleep.  With a signal mask (ppoll, pselect),
// the mask holds while the virtual time passes, so a signal that it lets
// through is delivered then, as in the real call.
int masked_pause(double us, const sigset_t *mask) {
  sigset_t before;
  if (mask) pthread_sigmask(SIG_SETMASK, mask, &before);
  sim::preload::virtual_pause(us);
  if (mask) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return 0;
}

}  // namespace

bool sim::company::alone() { return threads.load() == 0 && waits.load() == 0 && !child_running(); }

#define EXPORT __attribute__((visibility("default")))

extern "C" {

EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
  static const auto real =
      next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
  if (!real) return ENOSYS;
  if (!sim::preload::active()) return real(thread, attr, routine, arg);
  auto start = std::make_unique<Start>(Start{routine, arg});
  threads.fetch_add(1);  // before the thread runs: no sleep of the caller's slips through virtually
  const int r = real(thread, attr, start_thread, start.get());
  if (r == 0) {
    (void)start.release();  // start_thread owns it now
  } else {
    threads.fetch_sub(1);
  }
  return r;
}

EXPORT pid_t fork() {
  static const auto real = next<pid_t (*)()>("fork");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const pid_t pid = real();
  if (!sim::preload::active()) return pid;
  if (pid > 0) {
    add_child(pid);
  } else if (pid == 0) {  // the child: one thread, no children of its own yet
    threads.store(0);
    waits.store(0);
    const std::lock_guard lock(children_mutex);
    children.clear();
  }
  return pid;
}

using spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                         char *const[], char *const[]);

EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  static const auto real = next<spawn_fn>("posix_spawn");
  if (!real) return ENOSYS;
  pid_t child = -1;
  const int r = real(&child, path, actions, attr, argv, envp);
  if (r == 0 && sim::preload::active()) add_child(child);
  if (pid) *pid = child;
  return r;
}

EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  static const auto real = next<spawn_fn>("posix_spawnp");
  if (!real) return ENOSYS;
  pid_t child = -1;
  const int r = real(&child, file, actions, attr, argv, envp);
  if (r == 0 && sim::preload::active()) add_child(child);
  if (pid) *pid = child;
  return r;
}

EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  static const auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || timeout_ms == 0) return real(fds, n, timeout_ms);
  if (n == 0 && timeout_ms > 0 && sim::preload::clock_is_virtual()) {
    sim::preload::virtual_pause(double(timeout_ms) * 1e3);
    return 0;
  }
  const Wait wait;
  return real(fds, n, timeout_ms);
}

EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  static const auto real = next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0))
    return real(fds, n, timeout, mask);
  if (n == 0 && timeout && sim::preload::clock_is_virtual())
    return masked_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_nsec) / 1e3, mask);
  const Wait wait;
  return real(fds, n, timeout, mask);
}

EXPORT int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  static const auto real = next<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0))
    return real(n, r, w, e, timeout);
  if ((n == 0 || no_sets(r, w, e)) && timeout && sim::preload::clock_is_virtual()) {
    sim::preload::virtual_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_usec));
    *timeout = timeval{};  // Linux leaves the time not slept
    return 0;
  }
  const Wait wait;
  return real(n, r, w, e, timeout);
}

EXPORT int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask) {
  static const auto real =
      next<int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *)>("pselect");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0))
    return real(n, r, w, e, timeout, mask);
  if ((n == 0 || no_sets(r, w, e)) && timeout && sim::preload::clock_is_virtual())
    return masked_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_nsec) / 1e3, mask);
  const Wait wait;
  return real(n, r, w, e, timeout, mask);
}

EXPORT int epoll_wait(int epfd, struct epoll_event *events, int max, int timeout_ms) {
  static const auto real = next<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || timeout_ms == 0) return real(epfd, events, max, timeout_ms);
  const Wait wait;
  return real(epfd, events, max, timeout_ms);
}

EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int max, int timeout_ms, const sigset_t *mask) {
  static const auto real = next<int (*)(int, struct epoll_event *, int, int, const sigset_t *)>("epoll_pwait");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || timeout_ms == 0) return real(epfd, events, max, timeout_ms, mask);
  const Wait wait;
  return real(epfd, events, max, timeout_ms, mask);
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// 32-bit programs built with 64-bit time_t call these instead
// (timespec64 and timeval64: interpose.h).

EXPORT int __ppoll64(struct pollfd *fds, nfds_t n, const timespec64 *timeout, const sigset_t *mask) {
  static const auto real = next<int (*)(struct pollfd *, nfds_t, const timespec64 *, const sigset_t *)>("__ppoll64");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0))
    return real(fds, n, timeout, mask);
  if (n == 0 && timeout && sim::preload::clock_is_virtual())
    return masked_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_nsec) / 1e3, mask);
  const Wait wait;
  return real(fds, n, timeout, mask);
}

EXPORT int __select64(int n, fd_set *r, fd_set *w, fd_set *e, timeval64 *timeout) {
  static const auto real = next<int (*)(int, fd_set *, fd_set *, fd_set *, timeval64 *)>("__select64");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0))
    return real(n, r, w, e, timeout);
  if ((n == 0 || no_sets(r, w, e)) && timeout && sim::preload::clock_is_virtual()) {
    sim::preload::virtual_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_usec));
    *timeout = timeval64{};
    return 0;
  }
  const Wait wait;
  return real(n, r, w, e, timeout);
}

EXPORT int __pselect64(int n, fd_set *r, fd_set *w, fd_set *e, const timespec64 *timeout, const sigset_t *mask) {
  static const auto real =
      next<int (*)(int, fd_set *, fd_set *, fd_set *, const timespec64 *, const sigset_t *)>("__pselect64");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!sim::preload::active() || (timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0))
    return real(n, r, w, e, timeout, mask);
  if ((n == 0 || no_sets(r, w, e)) && timeout && sim::preload::clock_is_virtual())
    return masked_pause(double(timeout->tv_sec) * 1e6 + double(timeout->tv_nsec) / 1e3, mask);
  const Wait wait;
  return real(n, r, w, e, timeout, mask);
}
#endif

}  // extern "C"
