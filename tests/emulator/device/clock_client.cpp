// A program for the preload library's tests: it sleeps in every way the C
// library offers, reads the clocks, reads VersionReg over each bus, and runs
// threads that do both.  Each argument is one operation; most print one line.
//   clocks              microseconds gone by on CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME
//                       and gettimeofday since the program started, and time() minus the
//                       seconds of gettimeofday (0 when the two agree)
//   nanosleep MS | clock-sleep MS | abs-sleep MS | usleep MS | sleep S
//                       sleep MS milliseconds (abs-sleep: until MS after the start)
//   nanosleep-self MS | clock-sleep-self MS
//                       the same with the request as its own remainder argument
//   cv-steady MS | cv-system MS
//                       wait MS on a condition variable nobody signals (wait_for on the
//                       steady clock, wait_until on the system clock); prints "timeout"
//   versions            VersionReg over spidev, i2c-dev and the character device
//   threads N           N threads, each 100 times: read VersionReg over SPI, sleep 1 ms;
//                       prints how many reads gave 92h
//   clock-source        "virtual" if the C library's monotonic clock has run ahead of
//                       the kernel's by more than 100 ms, else "system"
//   child MS            starts /bin/sh -c 'sleep 0.2' and sleeps 10 ms at a time until it has
//                       ended: "child ended", or "child outlived MS ms" when MS ms passed first
//   poll-sleep MS | select-sleep MS
//                       poll() / select() on no descriptor for MS ms (a sleep)
//   pipe-wait MS        poll() MS ms on a pipe nobody writes to: "followed" when the clock
//                       moved on by MS ms or more meanwhile, else "stood still"
//   thread-real MS      with a second thread alive (waiting on a condition variable), sleeps
//                       MS ms: "real" when the kernel's clock moved on by MS ms or more
//   print TEXT
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <linux/time_types.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfid_config.h"

namespace {

constexpr std::uint8_t kVersionReg = 0x37;

std::int64_t ns_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel's monotonic clock, past the C library.  The system call's
// struct is the kernel's, not the C library's timespec: a 32-bit platform
// built with 64-bit time_t (_TIME_BITS=64, the default on Debian 13's armhf)
// has a timespec that SYS_clock_gettime (32-bit seconds) would fill only half
// of, so there the 64-bit call with its __kernel_timespec is used.
std::int64_t kernel_ns() {
#if defined(SYS_clock_gettime64)
  __kernel_timespec ts{};
  syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &ts);
#else
  timespec ts{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
#endif
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t tod_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return std::int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct Start {
  std::int64_t mono = ns_of(CLOCK_MONOTONIC), real = ns_of(CLOCK_REALTIME), boot = ns_of(CLOCK_BOOTTIME);
  std::int64_t tod = tod_us(), kernel = kernel_ns();
};

const char *errname(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case EREMOTEIO: return "EREMOTEIO";
    case ENOENT: return "ENOENT";
    default: return "E?";
  }
}

std::string spi_version(int fd) {
  std::uint8_t tx[2] = {std::uint8_t(0x80 | kVersionReg << 1), 0}, rx[2] = {};
  spi_ioc_transfer x{};
  x.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  x.len = 2;
  if (ioctl(fd, SPI_IOC_MESSAGE(1), &x) < 0) return errname(errno);
  char b[4];
  std::snprintf(b, sizeof b, "%02X", rx[1]);
  return b;
}

std::string i2c_version(int fd) {
  std::uint8_t reg = kVersionReg, value = 0;
  i2c_msg m[2] = {{RFID_I2C_ADDRESS, 0, 1, &reg}, {RFID_I2C_ADDRESS, I2C_M_RD, 1, &value}};
  i2c_rdwr_ioctl_data d{m, 2};
  if (ioctl(fd, I2C_RDWR, &d) < 0) return errname(errno);
  char b[4];
  std::snprintf(b, sizeof b, "%02X", value);
  return b;
}

std::string dev_version(int fd) {
  std::uint8_t msg[2] = {kVersionReg, 0};
  if (read(fd, msg, 2) < 0) return errname(errno);
  char b[4];
  std::snprintf(b, sizeof b, "%02X", msg[1]);
  return b;
}

int open_or_die(const char *path) {
  const int fd = open(path, O_RDWR);
  if (fd < 0) {
    std::printf("open %s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

void sleep_ms(const std::string &how, long ms, const Start &start) {
  const timespec rel{ms / 1000, (ms % 1000) * 1000000};
  timespec self = rel;
  if (how == "nanosleep") {
    nanosleep(&rel, nullptr);
  } else if (how == "nanosleep-self") {
    nanosleep(&self, &self);
  } else if (how == "clock-sleep") {
    clock_nanosleep(CLOCK_MONOTONIC, 0, &rel, nullptr);
  } else if (how == "clock-sleep-self") {
    clock_nanosleep(CLOCK_MONOTONIC, 0, &self, &self);
  } else if (how == "abs-sleep") {
    const std::int64_t t = start.mono + std::int64_t(ms) * 1000000;
    const timespec abs{time_t(t / 1000000000), long(t % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, nullptr);
  } else if (how == "usleep") {
    usleep(useconds_t(ms * 1000));
  } else {
    sleep(unsigned(ms));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const Start start;
  int spi = -1, i2c = -1, dev = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    auto arg = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (op == "clocks") {
      const std::int64_t tod = tod_us();
      std::printf("%lld %lld %lld %lld %lld\n", (long long)(ns_of(CLOCK_MONOTONIC) - start.mono) / 1000,
                  (long long)(ns_of(CLOCK_REALTIME) - start.real) / 1000,
                  (long long)(ns_of(CLOCK_BOOTTIME) - start.boot) / 1000, (long long)(tod - start.tod),
                  (long long)(time(nullptr) - tod / 1000000));
    } else if (op == "nanosleep" || op == "clock-sleep" || op == "abs-sleep" || op == "usleep" || op == "sleep" ||
               op == "nanosleep-self" || op == "clock-sleep-self") {
      sleep_ms(op, std::strtol(arg().c_str(), nullptr, 0), start);
    } else if (op == "cv-steady" || op == "cv-system") {
      const std::chrono::milliseconds ms(std::strtol(arg().c_str(), nullptr, 0));
      std::mutex m;
      std::condition_variable cv;
      // The wait is meant to time out: nothing else ever takes this mutex.
      // cppcheck-suppress localMutex
      std::unique_lock<std::mutex> lock(m);
      const std::cv_status st =
          op == "cv-steady" ? cv.wait_for(lock, ms) : cv.wait_until(lock, std::chrono::system_clock::now() + ms);
      std::printf("%s\n", st == std::cv_status::timeout ? "timeout" : "woken");
    } else if (op == "versions") {
      if (spi < 0) spi = open_or_die(RFID_SPI_DEVICE);
      if (i2c < 0) i2c = open_or_die(RFID_I2C_DEVICE);
      if (dev < 0) dev = open_or_die(RFID_CHARDEV);
      const std::string a = spi_version(spi), b = i2c_version(i2c), c = dev_version(dev);
      std::printf("spi %s i2c %s chardev %s\n", a.c_str(), b.c_str(), c.c_str());
    } else if (op == "threads") {
      const int n = std::atoi(arg().c_str());
      if (spi < 0) spi = open_or_die(RFID_SPI_DEVICE);
      std::atomic<int> good{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t)
        threads.emplace_back([&] {
          for (int k = 0; k < 100; ++k) {
            if (spi_version(spi) == "92") ++good;
            usleep(1000);
          }
        });
      for (std::thread &t : threads) t.join();
      std::printf("%d\n", good.load());
    } else if (op == "clock-source") {
      const std::int64_t ahead = (ns_of(CLOCK_MONOTONIC) - start.mono) - (kernel_ns() - start.kernel);
      std::printf("%s\n", ahead > 100000000 ? "virtual" : "system");
    } else if (op == "child") {
      const long ms = std::strtol(arg().c_str(), nullptr, 0);
      char sh[] = "/bin/sh", c[] = "-c", cmd[] = "sleep 0.2";
      char *child_argv[] = {sh, c, cmd, nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, sh, nullptr, nullptr, child_argv, environ) != 0) return 2;
      const std::int64_t t0 = ns_of(CLOCK_MONOTONIC);
      bool ended = false;
      while (!ended && ns_of(CLOCK_MONOTONIC) - t0 < std::int64_t(ms) * 1000000) {
        const timespec ten{0, 10000000};
        nanosleep(&ten, nullptr);
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
      }
      if (!ended) waitpid(pid, nullptr, 0);
      if (ended) std::printf("child ended\n");
      else std::printf("child outlived %ld ms\n", ms);
    } else if (op == "poll-sleep") {
      poll(nullptr, 0, int(std::strtol(arg().c_str(), nullptr, 0)));
    } else if (op == "select-sleep") {
      const long ms = std::strtol(arg().c_str(), nullptr, 0);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      select(0, nullptr, nullptr, nullptr, &tv);
    } else if (op == "pipe-wait") {
      const long ms = std::strtol(arg().c_str(), nullptr, 0);
      int fds[2];
      if (pipe(fds) != 0) return 2;
      pollfd p{fds[0], POLLIN, 0};
      const std::int64_t t0 = ns_of(CLOCK_MONOTONIC);
      poll(&p, 1, int(ms));
      const bool followed = ns_of(CLOCK_MONOTONIC) - t0 >= std::int64_t(ms) * 1000000;
      std::printf("%s\n", followed ? "followed" : "stood still");
      close(fds[0]);
      close(fds[1]);
    } else if (op == "thread-real") {
      const long ms = std::strtol(arg().c_str(), nullptr, 0);
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
      });
      const std::int64_t k0 = kernel_ns();
      sleep_ms("nanosleep", ms, start);
      const bool real = kernel_ns() - k0 >= std::int64_t(ms) * 1000000;
      {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_one();
      waiter.join();
      std::printf("%s\n", real ? "real" : "virtual");
    } else if (op == "print") {
      std::printf("%s\n", arg().c_str());
    } else {
      std::printf("unknown operation %s\n", op.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
