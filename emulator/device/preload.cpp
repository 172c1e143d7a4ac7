// librc522sim: loaded into a program with LD_PRELOAD by rc522-sim.  It puts
// the emulated chip behind the program's device paths by interposing the C
// library's file calls, and runs the program on the session's clock: in
// virtual time sleeps return at once and advance the clock, and the clocks the
// program reads (CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME and their
// variants, gettimeofday, time) show their value at the start plus the
// virtual time gone by; in real time (clock real-time) sleeps sleep and the
// clocks are the system's.  While the program is not alone with the desk (a
// second thread, a child process, a descriptor wait: company.cpp) the virtual
// clock follows the real one and sleeps sleep.
//
// It is active only in the process rc522-sim started: the constructor reads
// the RC522_SIM_* variables and removes them and LD_PRELOAD from the
// environment, so commands the program starts (system(), a shell, sudo) run
// without it.  Without RC522_SIM=1 every call passes straight through.
//
// The session and the device objects belong to one Desk, guarded by a mutex
// (a program may call from several threads: libmosquitto's network thread, a
// service's workers).  When the session reports that the run is over, the
// call that found it ends the program with exit(0).
//
// The calls on the device nodes come through the emulator's common
// interposer (interpose.h), which hands them to the Emulated handler below.
//
// Built without _FILE_OFFSET_BITS/_TIME_BITS so that the C library headers
// declare the plain symbols; the 64-bit variants are defined explicitly.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "company.h"
#include "frontends.h"
#include "interpose.h"
#include "scenario.h"
#include "session.h"
#include "trace.h"

namespace {

using sim::interpose::kMaxFd;
using sim::interpose::next;

#define REAL(name, type)                     \
  static const auto real = next<type>(name); \
  if (!real) {                               \
    errno = ENOSYS;                          \
    return -1;                               \
  }

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

// The system's monotonic clock in microseconds (the real-time mode's base).
double real_monotonic_us() {
  static const auto real = next<clock_gettime_fn>("clock_gettime");
  struct timespec ts {};
  if (real) real(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The clocks a program may read, with their value when the program started.
constexpr clockid_t kClocks[] = {CLOCK_REALTIME,        CLOCK_MONOTONIC,        CLOCK_MONOTONIC_RAW,
                                 CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
                                 CLOCK_REALTIME_ALARM,  CLOCK_BOOTTIME_ALARM,   CLOCK_TAI};
constexpr std::size_t kClockCount = sizeof kClocks / sizeof kClocks[0];

// Everything the emulation keeps for one process.
struct Desk {
  explicit Desk(const sim::Scenario &sc) : session(sc, real_monotonic_us) {}
  Desk(const Desk &) = delete;
  Desk &operator=(const Desk &) = delete;

  std::recursive_mutex mutex;  // recursive: tracing writes through the interposed write()
  sim::Session session;
  // The emulated node a descriptor is open on is in sim::interpose::files().
  std::array<sim::I2cFile, kMaxFd> i2c_files{};
  sim::SpiDevice spi;
  sim::I2cBus i2c;
  std::int64_t clock_base_ns[kClockCount] = {};
};

Desk *desk = nullptr;  // created by the constructor, lives until the process ends

using Lock = std::unique_lock<std::recursive_mutex>;

// The run is over: end the program as after its last cycle.  One thread
// calls exit(); another that finds the run over meanwhile waits for the end
// (two threads in exit() at once would be undefined).
void end_if_over(Lock &lock) {
  if (!desk->session.over()) return;
  static std::atomic<bool> ending{false};
  lock.unlock();
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  std::fflush(nullptr);
  std::exit(0);
}

std::optional<sim::Bus> bus_of(int fd) {
  if (!desk) return std::nullopt;
  return sim::interpose::files().bus_of(fd);
}

long finish(long r) {
  if (r < 0) {
    errno = int(-r);
    return -1;
  }
  return r;
}

using open_fn = int (*)(const char *, int, ...);

// Opens the emulated device node of `bus` at `path`.
int open_device(int bus, const char *path, int flags) {
  Lock lock(desk->mutex);
  const sim::DeviceState state = desk->session.scenario().device[bus];
  if (state != sim::DeviceState::Present) {
    const int e = state == sim::DeviceState::Missing ? ENOENT : EACCES;
    sim::trace("== open %s fails: %s", path, std::strerror(e));
    errno = e;
    return -1;
  }
  static const auto real_open = next<open_fn>("open");
  // A real descriptor keeps the numbering and close() as the kernel has them.
  const int fd = real_open ? real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC)) : -1;
  if (fd < 0) return -1;
  if (!sim::interpose::files().claim(fd, sim::Bus(bus))) {
    next<int (*)(int)>("close")(fd);
    errno = EMFILE;
    return -1;
  }
  desk->i2c_files[std::size_t(fd)] = sim::I2cFile{};
  sim::trace("== open %s -> fd %d", path, fd);
  return fd;
}

// The calls on a descriptor the interposer found ours: -2 when another
// thread has closed it meanwhile (the call then goes to the next definition).
long dispatch_ioctl(int fd, unsigned long request, void *arg) {
  Lock lock(desk->mutex);
  const std::optional<sim::Bus> bus = bus_of(fd);  // again, under the lock
  if (!bus) return -2;
  long r = -2;
  switch (*bus) {
    case sim::Bus::Spi: r = finish(sim::spidev_ioctl(desk->session, desk->spi, request, arg)); break;
    case sim::Bus::I2c:
      r = finish(sim::i2cdev_ioctl(desk->session, desk->i2c, desk->i2c_files[std::size_t(fd)], request, arg));
      break;
    case sim::Bus::Chardev:
      errno = ENOTTY;
      r = -1;
      break;
  }
  const int saved = errno;
  end_if_over(lock);
  errno = saved;
  return r;
}

long dispatch_read(int fd, void *buf, size_t count) {
  Lock lock(desk->mutex);
  const std::optional<sim::Bus> bus = bus_of(fd);
  if (!bus) return -2;
  long r = -2;
  sim::Session &s = desk->session;
  switch (*bus) {
    case sim::Bus::Chardev: r = finish(sim::chardev_read(s, buf, count)); break;
    case sim::Bus::I2c: r = finish(sim::i2cdev_read(s, desk->i2c, desk->i2c_files[std::size_t(fd)], buf, count)); break;
    case sim::Bus::Spi: r = finish(sim::spidev_read(s, desk->spi, buf, count)); break;
  }
  const int saved = errno;
  end_if_over(lock);
  errno = saved;
  return r;
}

long dispatch_write(int fd, const void *buf, size_t count) {
  Lock lock(desk->mutex);
  const std::optional<sim::Bus> bus = bus_of(fd);
  if (!bus) return -2;
  long r = -2;
  sim::Session &s = desk->session;
  switch (*bus) {
    case sim::Bus::Chardev: r = finish(sim::chardev_write(s, buf, count)); break;
    case sim::Bus::I2c:
      r = finish(sim::i2cdev_write(s, desk->i2c, desk->i2c_files[std::size_t(fd)], buf, count));
      break;
    case sim::Bus::Spi: r = finish(sim::spidev_write(s, desk->spi, buf, count)); break;
  }
  const int saved = errno;
  end_if_over(lock);
  errno = saved;
  return r;
}

// The device nodes' calls, from the interposer.
class Emulated final : public sim::interpose::Handler {
 public:
  int open(sim::Bus bus, const sim::interpose::OpenCall &call) override {
    return open_device(int(bus), call.path, call.flags);
  }
  int close(sim::Bus, const sim::interpose::CloseCall &call) override {
    {
      Lock lock(desk->mutex);
      sim::interpose::files().release(call.fd);
      sim::trace("== close fd %d", call.fd);
    }
    return call.pass();
  }
  int ioctl(sim::Bus, const sim::interpose::IoctlCall &call) override {
    if (long r = dispatch_ioctl(call.fd, call.request, call.arg); r != -2) return int(r);
    return call.pass();
  }
  ssize_t read(sim::Bus, const sim::interpose::ReadCall &call) override {
    if (long r = dispatch_read(call.fd, call.buf, call.count); r != -2) return r;
    return call.pass();
  }
  ssize_t write(sim::Bus, const sim::interpose::WriteCall &call) override {
    if (long r = dispatch_write(call.fd, call.buf, call.count); r != -2) return r;
    return call.pass();
  }
};

constinit Emulated emulated;  // trivially destroyed: it serves to the end (interpose.h)

// ---- time

// The clocks are the system's (clock real-time).
bool real_time() { return desk && desk->session.real_time(); }

// Sleeps really sleep: in real time, and while the program is not alone with
// the desk (company.h), when its clock follows the real one.
bool sleeps_real() {
  if (!desk) return false;
  const bool alone = sim::company::alone();
  Lock lock(desk->mutex);
  desk->session.follow_real(!alone);
  return desk->session.follows_real();
}

// Index of a clock the session stands in for, or -1.
int clock_index(clockid_t clock) {
  for (std::size_t i = 0; i < kClockCount; ++i)
    if (kClocks[i] == clock) return int(i);
  return -1;
}

// The virtual reading of clock `index`, in nanoseconds.
std::int64_t virtual_ns(int index) {
  Lock lock(desk->mutex);
  return desk->clock_base_ns[index] + std::int64_t(desk->session.now_us() * 1000.0);
}

// A pause of `us` microseconds.  Virtual time: the clock advances, nothing
// sleeps.  Real time: the caller has slept already.  A pause of one second or
// more ends a poll cycle (the programs sleep(1)).
void paused(double us) {
  Lock lock(desk->mutex);
  desk->session.pause(us);
  end_if_over(lock);
}

double us_of(long long sec, long nsec) { return double(sec) * 1e6 + double(nsec) / 1e3; }

// clock_nanosleep in virtual time: the microseconds to wait.
double wait_us(clockid_t clock, int flags, long long sec, long nsec) {
  if (!(flags & TIMER_ABSTIME)) return us_of(sec, nsec);
  const int index = clock_index(clock);
  if (index < 0) return 0;
  const double target_ns = double(sec) * 1e9 + double(nsec);
  const double d = (target_ns - double(virtual_ns(index))) / 1e3;
  return d > 0 ? d : 0;
}

// A deadline on a clock the program reads virtually, moved to the system's
// clock at the same distance: a condition-variable wait lasts as long as the
// program meant (other threads and processes may act meanwhile).
std::int64_t system_deadline_ns(clockid_t clock, std::int64_t deadline_ns) {
  static const auto real = next<clock_gettime_fn>("clock_gettime");
  const int index = clock_index(clock);
  struct timespec now {};
  if (index < 0 || !real || real(clock, &now) != 0) return deadline_ns;
  std::int64_t left = deadline_ns - virtual_ns(index);
  if (left < 0) left = 0;
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + left;
}

// A timed wait that timed out: the virtual clock moves on to its deadline,
// as after a sleep, so that the program sees the time it waited for.
int reach_deadline(int result, clockid_t clock, std::int64_t deadline_ns) {
  const int index = clock_index(clock);
  if (result != ETIMEDOUT || index < 0) return result;
  const std::int64_t left = deadline_ns - virtual_ns(index);
  if (left > 0) paused(double(left) / 1e3);
  return result;
}

constexpr const char *kEnvPrefix = "RC522_SIM_";  // of the device nodes' paths
const char *const kEnvNames[] = {"RC522_SIM", "RC522_SIM_SCENARIO", "RC522_SIM_LINES", "RC522_SIM_TRACE"};

[[noreturn]] void fail(const std::string &message) {
  std::fprintf(stderr, "rc522-sim: %s\n", message.c_str());
  _exit(2);
}

__attribute__((constructor)) void start() {
  const char *active = getenv("RC522_SIM");
  if (!active || std::strcmp(active, "1") != 0) return;
  auto env = [](const char *name) -> std::string {
    const char *v = getenv(name);
    return v ? v : "";
  };
  const std::string file = env("RC522_SIM_SCENARIO");
  const std::string lines = env("RC522_SIM_LINES");
  const std::string trace_path = env("RC522_SIM_TRACE");
  const auto paths = sim::interpose::DevicePaths::from_environment(kEnvPrefix);
  for (const char *name : kEnvNames) unsetenv(name);
  sim::interpose::DevicePaths::forget_environment(kEnvPrefix);
  unsetenv("LD_PRELOAD");

  if (trace_path == "-") {
    sim::trace_to(stdout);  // in order with the program's own lines: the same stream
  } else if (!trace_path.empty() && !sim::trace_open(trace_path.c_str())) {
    fail("cannot write the trace file \"" + trace_path + "\": " + std::strerror(errno));
  }
  sim::Scenario scenario;
  std::string error;
  if (!file.empty() && !sim::parse_scenario_file(scenario, file, error)) fail(error);
  if (!sim::parse_scenario_text(scenario, lines, "", error)) fail(error);
  sim::finish_scenario(scenario);
  static const auto real_gettime = next<clock_gettime_fn>("clock_gettime");
  auto *d = new Desk(scenario);  // lives until the process ends
  for (std::size_t i = 0; i < kClockCount; ++i) {
    struct timespec ts {};
    if (real_gettime && real_gettime(kClocks[i], &ts) == 0)
      d->clock_base_ns[i] = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  desk = d;
  sim::interpose::serve(&emulated, paths);
  // Cards with a card file keep what the program wrote: saved when it exits
  // (returns from main or calls exit, as at the end of the run), not when a
  // signal kills it.  A card file that cannot be written ends the run with
  // status 2, so that a lost card does not pass unnoticed.
  std::atexit([] {
    Lock lock(desk->mutex);
    std::string error;
    if (desk->session.write_card_files(error)) return;
    std::fflush(nullptr);
    std::fprintf(stderr, "rc522-sim: %s\n", error.c_str());
    _exit(2);
  });
}

}  // namespace

bool sim::preload::active() { return desk != nullptr; }

bool sim::preload::clock_is_virtual() { return desk && !sleeps_real(); }

void sim::preload::virtual_pause(double us) {
  if (desk) paused(us);
}

#define EXPORT __attribute__((visibility("default")))

extern "C" {

// ---- sleeps

EXPORT unsigned int sleep(unsigned int seconds) {
  static const auto real = next<unsigned int (*)(unsigned int)>("sleep");
  if (!desk) return real ? real(seconds) : seconds;
  unsigned left = 0;
  if (sleeps_real() && real) left = real(seconds);
  paused(double(seconds - left) * 1e6);
  return left;
}

EXPORT int usleep(useconds_t us) {
  REAL("usleep", int (*)(useconds_t));
  if (!desk) return real(us);
  if (sleeps_real()) {
    const int r = real(us);
    if (r != 0) return r;
  }
  paused(double(us));
  return 0;
}

EXPORT int nanosleep(const struct timespec *req, struct timespec *rem) {
  REAL("nanosleep", int (*)(const struct timespec *, struct timespec *));
  if (!desk || !req) return real(req, rem);
  const double us = us_of(req->tv_sec, req->tv_nsec);  // before *rem is written: req and rem may be one object
  if (sleeps_real()) {
    const int r = real(req, rem);
    if (r != 0) return r;
  } else if (rem) {
    *rem = timespec{};
  }
  paused(us);
  return 0;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
  static const auto real = next<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>("clock_nanosleep");
  if (!desk || !req || real_time()) {
    if (!real) return ENOSYS;
    const double before = real_monotonic_us();
    const int r = real(clock, flags, req, rem);
    if (desk && r == 0) paused(real_monotonic_us() - before);
    return r;
  }
  const double us = wait_us(clock, flags, req->tv_sec, req->tv_nsec);  // req and rem may be one object
  if (sleeps_real()) {
    // The deadline is on the program's clock: sleep the distance to it.
    if (!real) return ENOSYS;
    const auto ns = std::int64_t(us * 1e3);
    const struct timespec rel = {time_t(ns / 1000000000), long(ns % 1000000000)};
    const int r = real(CLOCK_MONOTONIC, 0, &rel, (flags & TIMER_ABSTIME) ? nullptr : rem);
    if (r != 0) return r;
  } else if (rem) {
    *rem = timespec{};
  }
  paused(us);
  return 0;
}

// ---- clocks

EXPORT int clock_gettime(clockid_t clock, struct timespec *ts) __THROW {
  static const auto real = next<clock_gettime_fn>("clock_gettime");
  const int index = clock_index(clock);
  if (!desk || real_time() || index < 0) return real ? real(clock, ts) : -1;
  const std::int64_t ns = virtual_ns(index);
  ts->tv_sec = time_t(ns / 1000000000);
  ts->tv_nsec = long(ns % 1000000000);
  return 0;
}

EXPORT int gettimeofday(struct timeval *tv, void *tz) __THROW {
  static const auto real = next<int (*)(struct timeval *, void *)>("gettimeofday");
  if (!desk || real_time()) return real ? real(tv, tz) : -1;
  const std::int64_t ns = virtual_ns(clock_index(CLOCK_REALTIME));
  tv->tv_sec = time_t(ns / 1000000000);
  tv->tv_usec = suseconds_t(ns % 1000000000 / 1000);
  return 0;
}

EXPORT time_t time(time_t *t) __THROW {
  static const auto real = next<time_t (*)(time_t *)>("time");
  if (!desk || real_time()) return real ? real(t) : time_t(-1);
  const time_t now = time_t(virtual_ns(clock_index(CLOCK_REALTIME)) / 1000000000);
  if (t) *t = now;
  return now;
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// 32-bit programs built with 64-bit time_t call these instead
// (timespec64 and timeval64: interpose.h).

EXPORT int __nanosleep64(const timespec64 *req, timespec64 *rem) {
  REAL("__nanosleep64", int (*)(const timespec64 *, timespec64 *));
  if (!desk || !req) return real(req, rem);
  const double us = us_of(req->tv_sec, req->tv_nsec);  // before *rem is written: req and rem may be one object
  if (sleeps_real()) {
    const int r = real(req, rem);
    if (r != 0) return r;
  } else if (rem) {
    *rem = timespec64{};
  }
  paused(us);
  return 0;
}

EXPORT int __clock_nanosleep_time64(clockid_t clock, int flags, const timespec64 *req, timespec64 *rem) {
  static const auto real = next<int (*)(clockid_t, int, const timespec64 *, timespec64 *)>("__clock_nanosleep_time64");
  if (!desk || !req || real_time()) {
    if (!real) return ENOSYS;
    const double before = real_monotonic_us();
    const int r = real(clock, flags, req, rem);
    if (desk && r == 0) paused(real_monotonic_us() - before);
    return r;
  }
  const double us = wait_us(clock, flags, req->tv_sec, req->tv_nsec);  // req and rem may be one object
  if (sleeps_real()) {
    if (!real) return ENOSYS;
    const auto ns = std::int64_t(us * 1e3);
    const timespec64 rel = {ns / 1000000000, long(ns % 1000000000), 0};
    const int r = real(CLOCK_MONOTONIC, 0, &rel, (flags & TIMER_ABSTIME) ? nullptr : rem);
    if (r != 0) return r;
  } else if (rem) {
    *rem = timespec64{};
  }
  paused(us);
  return 0;
}

EXPORT int __clock_gettime64(clockid_t clock, timespec64 *ts) {
  static const auto real = next<int (*)(clockid_t, timespec64 *)>("__clock_gettime64");
  const int index = clock_index(clock);
  if (!desk || real_time() || index < 0 || !ts) return real ? real(clock, ts) : -1;
  const std::int64_t ns = virtual_ns(index);
  *ts = timespec64{ns / 1000000000, long(ns % 1000000000), 0};
  return 0;
}

EXPORT int __gettimeofday64(timeval64 *tv, void *tz) {
  static const auto real = next<int (*)(timeval64 *, void *)>("__gettimeofday64");
  if (!desk || real_time() || !tv) return real ? real(tv, tz) : -1;
  const std::int64_t ns = virtual_ns(clock_index(CLOCK_REALTIME));
  *tv = timeval64{ns / 1000000000, ns % 1000000000 / 1000};
  return 0;
}

EXPORT long long __time64(long long *t) {
  static const auto real = next<long long (*)(long long *)>("__time64");
  if (!desk || real_time()) return real ? real(t) : -1;
  const long long now = virtual_ns(clock_index(CLOCK_REALTIME)) / 1000000000;
  if (t) *t = now;
  return now;
}
#endif

// ---- timed waits on condition variables (std::condition_variable's wait_for
// and wait_until): the deadline comes from a virtual clock.  The wait lasts
// its length in real time; if it times out, the virtual clock moves on to the
// deadline.  pthread_cond_timedwait is taken to wait on CLOCK_REALTIME, the
// clock of a condition variable made without attributes (std::condition_variable's).

EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *abstime) {
  static const auto real =
      next<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *)>("pthread_cond_clockwait");
  if (!real) return ENOSYS;
  if (!desk || real_time()) return real(cond, mutex, clock, abstime);
  const std::int64_t deadline = std::int64_t(abstime->tv_sec) * 1000000000 + abstime->tv_nsec;
  const std::int64_t ns = system_deadline_ns(clock, deadline);
  const struct timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
  return reach_deadline(real(cond, mutex, clock, &t), clock, deadline);
}

EXPORT int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime) {
  static const auto real =
      next<int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *)>("pthread_cond_timedwait");
  if (!real) return ENOSYS;
  if (!desk || real_time()) return real(cond, mutex, abstime);
  const std::int64_t deadline = std::int64_t(abstime->tv_sec) * 1000000000 + abstime->tv_nsec;
  const std::int64_t ns = system_deadline_ns(CLOCK_REALTIME, deadline);
  const struct timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
  return reach_deadline(real(cond, mutex, &t), CLOCK_REALTIME, deadline);
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
EXPORT int __pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                      const timespec64 *abstime) {
  static const auto real =
      next<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec64 *)>("__pthread_cond_clockwait64");
  if (!real) return ENOSYS;
  if (!desk || real_time() || !abstime) return real(cond, mutex, clock, abstime);
  const std::int64_t deadline = abstime->tv_sec * 1000000000 + abstime->tv_nsec;
  const std::int64_t ns = system_deadline_ns(clock, deadline);
  const timespec64 t = {ns / 1000000000, long(ns % 1000000000), 0};
  return reach_deadline(real(cond, mutex, clock, &t), clock, deadline);
}

EXPORT int __pthread_cond_timedwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec64 *abstime) {
  static const auto real =
      next<int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec64 *)>("__pthread_cond_timedwait64");
  if (!real) return ENOSYS;
  if (!desk || real_time() || !abstime) return real(cond, mutex, abstime);
  const std::int64_t deadline = abstime->tv_sec * 1000000000 + abstime->tv_nsec;
  const std::int64_t ns = system_deadline_ns(CLOCK_REALTIME, deadline);
  const timespec64 t = {ns / 1000000000, long(ns % 1000000000), 0};
  return reach_deadline(real(cond, mutex, &t), CLOCK_REALTIME, deadline);
}
#endif

// The launcher does not sleep after running its command: the command's
// return ends that cycle.
EXPORT int system(const char *command) {
  static const auto real = next<int (*)(const char *)>("system");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const int r = real(command);
  if (desk && command) {
    Lock lock(desk->mutex);
    desk->session.end_cycle();
    end_if_over(lock);
  }
  return r;
}

}  // extern "C"
