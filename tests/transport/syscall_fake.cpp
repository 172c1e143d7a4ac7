/*
 * Replaces open, ioctl, read, write, close and malloc at link time and diverts calls on one chosen
 * path or on FAKE_FD to a fake device. reset names the path and must run before the code under
 * test opens it; the diverted open then returns FAKE_FD, by which later calls are recognised.
 * Diverted calls other than malloc are appended to the shared Device's list, and its handlers
 * supply the answers for ioctl, read and write. Calls on other paths and ordinary handles pass
 * through to the __real_ functions.
 */
#include "syscall_fake.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fake {

namespace {
// One state for the entire process, without a lock, so the code under test and its checks are
// expected to run on one thread.
Device g_device;
}

Device &device() { return g_device; }

Device &reset(const std::string &path) {
  // Assigning a fresh Device also clears open_errno and a pending malloc failure. The object stays
  // in place, so references from device() remain valid.
  g_device = Device{};
  g_device.path = path;
  return g_device;
}

// Returns copies in call order, which stay usable after calls is cleared.
std::vector<Call> Device::of(Op op) const {
  std::vector<Call> out;
  for (const Call &c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

}  // namespace fake

using fake::Call;
using fake::FAKE_FD;
using fake::Op;

extern "C" {
// The linker's --wrap option binds these names to the original functions.
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
int __real_close(int fd);
void *__real_malloc(size_t size);

namespace {

// An empty path matches nothing, so opens made before the first reset are real.
bool intercepts_path(const char *path) { return !fake::device().path.empty() && fake::device().path == path; }

int fake_open(const char *path, int flags) {
  Call c;
  c.op = Op::Open;
  c.path = path;
  c.flags = flags;
  // A failed open is recorded too, with -1 as its handle.
  c.fd = fake::device().open_errno ? -1 : FAKE_FD;
  fake::device().calls.push_back(c);
  if (fake::device().open_errno) {
    errno = fake::device().open_errno;
    return -1;
  }
  return FAKE_FD;
}

int fake_ioctl(int fd, unsigned long request, void *arg) {
  Call c;
  c.op = Op::Ioctl;
  c.fd = fd;
  c.request = request;
  // Recorded before the handler runs, so refused requests count as well.
  fake::device().calls.push_back(c);
  if (!fake::device().on_ioctl) {
    errno = ENOTTY;
    return -1;
  }
  return fake::device().on_ioctl(request, arg);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

int __wrap_open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (intercepts_path(path)) return fake_open(path, flags);
  return __real_open(path, flags, mode);
}

// Builds with 64-bit file offsets call open64 where the source says open, so both names need the
// same diversion.
int __wrap_open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (intercepts_path(path)) return fake_open(path, flags);
  return __real_open64(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  // A negative handle is recorded, so a test can see the attempt, and then goes to the kernel,
  // which sets the real errno.
  if (fd == FAKE_FD || fd < 0) {
    if (fd == FAKE_FD) return fake_ioctl(fd, request, arg);
    Call c;
    c.op = Op::Ioctl;
    c.fd = fd;
    c.request = request;
    fake::device().calls.push_back(c);
  }
  return __real_ioctl(fd, request, arg);
}

// glibc routes ioctl to __ioctl_time64 only where time_t was widened on a
// 32-bit platform; glibc 2.41 defines __USE_TIME_BITS64 on 64-bit ones too.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
int __real___ioctl_time64(int fd, unsigned long request, ...);
int __wrap___ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (fd == FAKE_FD) return fake_ioctl(fd, request, arg);
  if (fd < 0) {
    Call c;
    c.op = Op::Ioctl;
    c.fd = fd;
    c.request = request;
    fake::device().calls.push_back(c);
  }
  return __real___ioctl_time64(fd, request, arg);
}
#endif

ssize_t __wrap_read(int fd, void *buf, size_t count) {
  if (fd != FAKE_FD && fd >= 0) return __real_read(fd, buf, count);
  Call c;
  c.op = Op::Read;
  c.fd = fd;
  c.count = count;
  // The buffer is copied before the handler can overwrite it.
  const auto *p = static_cast<const std::uint8_t *>(buf);
  c.bytes.assign(p, p + count);
  fake::device().calls.push_back(c);
  if (fd < 0 || !fake::device().on_read) return __real_read(fd, buf, count);
  return fake::device().on_read(buf, count);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count) {
  if (fd != FAKE_FD && fd >= 0) return __real_write(fd, buf, count);
  Call c;
  c.op = Op::Write;
  c.fd = fd;
  c.count = count;
  const auto *p = static_cast<const std::uint8_t *>(buf);
  c.bytes.assign(p, p + count);
  fake::device().calls.push_back(c);
  if (fd < 0 || !fake::device().on_write) return __real_write(fd, buf, count);
  return fake::device().on_write(buf, count);
}

int __wrap_close(int fd) {
  // FAKE_FD is no descriptor of the kernel's, so its close ends here. Other handles, negative ones
  // included, are closed for real and leave no record.
  if (fd != FAKE_FD) return __real_close(fd);
  Call c;
  c.op = Op::Close;
  c.fd = fd;
  fake::device().calls.push_back(c);
  return 0;
}

void *__wrap_malloc(size_t size) {
  if (fake::device().fail_next_malloc) {
    // Cleared before returning, so exactly one allocation fails.
    fake::device().fail_next_malloc = false;
    return nullptr;
  }
  return __real_malloc(size);
}

}  // extern "C"
