// The programs started as a user would, without a reader: device missing,
// not permitted, or of the wrong kind (a regular file, /dev/null).
//
// Arguments after GoogleTest's own (given by tests/tools/CMakeLists.txt or
// settings_build.cmake):
//   --bin=DIR                     directory holding the five programs
//   --spi=PATH --i2c=PATH --dev=PATH   the device paths they were built with
//   --own-paths                   those paths belong to the test (a scratch
//                                 directory): the test creates files there
//   --exec-prefix=WORD            (repeated) words put before the program, e.g.
//                                 qemu-user for a cross build
//   --null-device=PATH            the node the DevNull case links the paths to
//                                 (default /dev/null; a test gives it a regular
//                                 file to check the case's own check)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Config {
  std::string bin, spi, i2c, dev;
  bool own_paths = false;
  std::vector<std::string> exec_prefix;
  std::string null_device = "/dev/null";  // what the DevNull case links the paths to
} config;

struct ProgramRun {
  std::string out, err;
  bool exited = false;  // ended by itself (else it was still running and we stopped it)
  int exit_status = -1;
};

// The words that run a command as nobody (util-linux's setpriv): root opens
// anything, nobody cannot open a node without permission.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// Starts argv (argv[0] looked up in PATH) with its standard output and error
// on the given descriptors.  posix_spawn, not fork: a fork()ed child hangs
// under qemu-user 7.2 on this kind of machine, the cross builds' test runner.
pid_t spawn(const std::vector<std::string> &words, int out_fd, int err_fd, std::vector<int> close_fds = {}) {
  std::vector<char *> argv;
  for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    ADD_FAILURE() << "cannot start " << words[0] << ": " << std::strerror(e);
    return -1;
  }
  return pid;
}

// Starts the program with no arguments and collects its output until it ends
// or has printed `cycles` version lines (bounded by a generous deadline).
ProgramRun run(const std::string &program, int cycles, bool as_nobody = false) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const std::string path = config.bin + "/" + program;
  std::vector<std::string> words = as_nobody ? kAsNobody : std::vector<std::string>{};
  words.insert(words.end(), config.exec_prefix.begin(), config.exec_prefix.end());
  words.push_back(path);
  const pid_t pid = spawn(words, out_pipe[1], err_pipe[1], {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
  if (pid < 0) return {};
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun r;
  // A guard, not a timing check: a program under qemu-user on a loaded machine starts slowly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto versions = [&r] {
    int n = 0;
    for (std::size_t p = r.out.find("Version:"); p != std::string::npos; p = r.out.find("Version:", p + 1)) ++n;
    return n;
  };
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && versions() < cycles && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) (i == 0 ? out_open : err_open) = false;
      else (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  if (!out_open && !err_open) {  // both streams at their end: the program has ended
    waitpid(pid, &status, 0);
    r.exited = true;
  } else if (waitpid(pid, &status, WNOHANG) == pid) {
    r.exited = true;
  } else {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  if (r.exited && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (r.exited) {
    EXPECT_NE(r.exit_status, 127) << "could not start " << path << ": " << r.err;
  }
  return r;
}

void erase_all(std::string &text, const std::string &what) {
  if (what.empty()) return;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p)) text.erase(p, what.size());
}

// Removes whole lines that start with one of `prefixes`.
void erase_lines(std::string &text, const std::vector<std::string> &prefixes) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    bool drop = false;
    for (const std::string &p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (!drop) kept += line;
    start = end;
  }
  text = kept;
}

std::string echo_lines(bool hex, const std::string &read_back) {
  static const char *dec[] = {"15", "61", "30", "0", "141", "62", "64"};
  static const char *hx[] = {"f", "3d", "1e", "0", "8d", "3e", "40"};
  std::string s;
  for (int i = 0; i < 7; ++i) s += std::string("write:") + (hex ? hx[i] : dec[i]) + "---------read:" + read_back + "\n";
  return s;
}

// What a poll program without a chip prints once the transport's own texts
// are taken out: its head, the seven echo lines, then cycles of a failed
// request and the version line (the last one possibly cut short by the stop).
void expect_failing_poll(const ProgramRun &r, std::string clean, const std::string &head, const std::string &version) {
  EXPECT_FALSE(r.exited) << "ended with status " << r.exit_status << ", output:\n" << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(clean.substr(0, head.size()), head) << clean.substr(0, 600);
  clean.erase(0, head.size());
  const std::string cycle = "---PcdRequest:fe\nVersion:" + version + "\n";
  int cycles = 0;
  while (clean.rfind(cycle, 0) == 0) clean.erase(0, cycle.size()), ++cycles;
  EXPECT_GE(cycles, 1);
  EXPECT_EQ(cycle.substr(0, clean.size()), clean) << "unexpected text after " << cycles << " cycles";
}

const std::string SPI_OPEN_FAIL = "spi_init:Failed to open the bus.";
const std::string SPI_READ_FAIL = "ReadRawRC SPI_IOC_MESSAGE send fail";
const std::string SPI_WRITE_FAIL = "WriteRawRC SPI_IOC_MESSAGE send fail";
const std::vector<std::string> I2C_NOISE = {"Unable to send data\n", "i2c_read err \n", "i2c_write err \n"};
const std::vector<std::string> DEV_NOISE = {"read error \n", "i2c_write----addr:0x", "i2c_read----addr:0x"};

// A device state the programs meet at their paths.
enum class Kind { Missing, RegularFile, DevNull, NoPermission };

const char *kind_name(Kind k);
void PrintTo(Kind k, std::ostream *os);

// What keeps `path` from standing in for the null device, or "" when it is
// one: Linux's character device 1:3, whose reads end at once.  The DevNull
// case links the program's paths to it and expects every read to return 0.
// On a machine where /dev/null was replaced by a regular file (renamed over
// or deleted by something running as root, after which every "> /dev/null"
// of a root shell writes its text there), rfid_dev_poll reads that text and
// prints "read error " with text bytes as register values; the case must say
// that the machine is broken, not blame the program.
std::string null_device_problem(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISCHR(st.st_mode)) {
    if (S_ISREG(st.st_mode))
      return path + " is not a character device but a regular file of " + std::to_string(st.st_size) + " bytes";
    return path + " is not a character device";
  }
  if (major(st.st_rdev) != 1 || minor(st.st_rdev) != 3)
    return path + " is the character device " + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev)) + ", not the null device 1:3";
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return path + ": " + std::strerror(errno);
  char byte = 0;
  const ssize_t n = read(fd, &byte, 1);
  close(fd);
  if (n != 0) return path + ": a read returned " + std::to_string(n) + " instead of end of file";
  return "";
}

// The device states run: with paths of the test's own all of them, else only Missing.
std::vector<Kind> kinds() {
  if (config.own_paths) return {Kind::Missing, Kind::RegularFile, Kind::DevNull, Kind::NoPermission};
  return {Kind::Missing};
}

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Missing: return "Missing";
    case Kind::RegularFile: return "RegularFile";
    case Kind::DevNull: return "DevNull";
    case Kind::NoPermission: return "NoPermission";
  }
  return "?";
}

void PrintTo(Kind k, std::ostream *os) { *os << kind_name(k); }

class Programs : public testing::TestWithParam<Kind> {
 protected:
  bool as_nobody = false;
  void SetUp() override {
    if (config.bin.empty()) GTEST_SKIP() << "no --bin=DIR given";
    const bool own = config.own_paths;
    if (own && GetParam() == Kind::DevNull) {
      ASSERT_EQ(null_device_problem(config.null_device), "") << "the DevNull case needs a null device to link to";
    }
    for (const std::string &path : {config.spi, config.i2c, config.dev}) {
      if (!own) {
        if (access(path.c_str(), F_OK) == 0) GTEST_SKIP() << path << " exists on this machine";
        continue;
      }
      unlink(path.c_str());
      switch (GetParam()) {
        case Kind::Missing: break;
        case Kind::DevNull: ASSERT_EQ(symlink(config.null_device.c_str(), path.c_str()), 0) << path; break;
        case Kind::RegularFile:
        case Kind::NoPermission: {
          // A new file, never one reached through a symlink: chmod(path, 0)
          // on a link left at the path would take the permissions from the
          // node behind it (/dev/null).
          const int f = open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY, 0600);
          ASSERT_GE(f, 0) << path << ": " << std::strerror(errno);
          const int mode_set = fchmod(f, GetParam() == Kind::RegularFile ? 0666 : 0);
          close(f);
          ASSERT_EQ(mode_set, 0) << path;
          break;
        }
      }
    }
    if (GetParam() == Kind::NoPermission && geteuid() == 0) {
      // root opens anything: run the programs as nobody instead.
      const std::string bin = config.bin + "/rfid_spi_poll";
      std::vector<std::string> words = kAsNobody;
      words.insert(words.end(), {"test", "-x", bin});
      const pid_t pid = spawn(words, 1, 2);
      int st = 0;
      if (pid < 0 || waitpid(pid, &st, 0) != pid) GTEST_SKIP() << "cannot start setpriv";
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "nobody cannot run " << bin;
      as_nobody = true;
    }
  }
  void TearDown() override {
    if (config.own_paths)
      for (const std::string &path : {config.spi, config.i2c, config.dev}) unlink(path.c_str());
  }
  // The open itself fails (the node is missing or not ours to open).
  bool open_fails() const { return GetParam() == Kind::Missing || GetParam() == Kind::NoPermission; }
};

TEST_P(Programs, I2cPollEndsWith255WhenTheBusCannotBeOpenedAndRunsOnOtherwise) {
  const ProgramRun r = run("rfid_i2c_poll", 2, as_nobody);
  if (open_fails()) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "Unable to open i2c control file\n");
    EXPECT_EQ(r.err, "");
    return;
  }
  // The node opens but is no i2c-dev: every access fails, the probe shows fe.
  const std::string probe =
      "Unable to send data\ni2c_read err \naddr:0x1f, value=0xfe\n"
      "Unable to send data\ni2c_read err \naddr:0x37, value=0xfe\n";
  EXPECT_EQ(r.out.substr(0, probe.size()), probe);
  std::string clean = r.out;
  erase_lines(clean, I2C_NOISE);
  expect_failing_poll(r, clean, "addr:0x1f, value=0xfe\naddr:0x37, value=0xfe\n" + echo_lines(true, "fe"), "fe");
}

TEST_P(Programs, LauncherEndsWith255WhenTheBusCannotBeOpenedOrConfigured) {
  const ProgramRun r = run("rfid_launcher", 1, as_nobody);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, open_fails() ? SPI_OPEN_FAIL : "can't set spi mode");
  EXPECT_EQ(r.err, "");
}

TEST_P(Programs, SpiPollRunsOnWithProbeValuesZeroBehindTheFailureTexts) {
  const ProgramRun r = run("rfid_spi_poll", 2, as_nobody);
  const std::string init_text = open_fails() ? SPI_OPEN_FAIL : "can't set spi mode";
  const std::string head = init_text + SPI_READ_FAIL + "addr:0x1f, value=0x0\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  std::string clean = r.out;
  erase_all(clean, init_text);
  erase_all(clean, SPI_READ_FAIL);
  erase_all(clean, SPI_WRITE_FAIL);
  expect_failing_poll(r, clean, "addr:0x1f, value=0x0\naddr:0x37, value=0x0\n" + echo_lines(false, "0"), "0");
}

TEST_P(Programs, I2cPollLiteRunsOnWithoutProbeLines) {
  const ProgramRun r = run("rfid_i2c_poll_lite", 2, as_nobody);
  const std::string open_line = open_fails() ? "Unable to open i2c control file\n" : "";
  const std::string first_access = "Unable to send data\ni2c_write err \nUnable to send data\ni2c_read err \n";
  EXPECT_EQ(r.out.substr(0, open_line.size() + first_access.size()), open_line + first_access);
  std::string clean = r.out;
  erase_all(clean, open_line);
  erase_lines(clean, I2C_NOISE);
  expect_failing_poll(r, clean, echo_lines(false, "254"), "fe");
}

TEST_P(Programs, DevPollRunsOnTracingEveryAccess) {
  const ProgramRun r = run("rfid_dev_poll", 2, as_nobody);
  // A regular file or /dev/null answers every read with 0 (end of file),
  // which the transport takes for the driver's success code.
  const std::string head = open_fails() ? SPI_OPEN_FAIL + "i2c_write----addr:0x1, value=0xf\nread error \n"
                                        : "i2c_write----addr:0x1, value=0xf\ni2c_read----addr:0x1, value=0x0\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  std::string clean = r.out;
  erase_all(clean, SPI_OPEN_FAIL);
  erase_lines(clean, DEV_NOISE);
  expect_failing_poll(r, clean, echo_lines(false, "0"), "0");
}

INSTANTIATE_TEST_SUITE_P(DeviceAtThePath, Programs, testing::ValuesIn(kinds()),
                         [](const testing::TestParamInfo<Kind> &info) { return std::string(kind_name(info.param)); });

}  // namespace

int main(int argc, char **argv) {
  // Before InitGoogleTest, which makes the parameterised tests from kinds().
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&a](const char *key, std::string &out) {
      const std::string k = key;
      if (a.rfind(k, 0) == 0) out = a.substr(k.size());
    };
    value("--bin=", config.bin);
    value("--spi=", config.spi);
    value("--i2c=", config.i2c);
    value("--dev=", config.dev);
    value("--null-device=", config.null_device);
    if (a == "--own-paths") config.own_paths = true;
    if (a.rfind("--exec-prefix=", 0) == 0) config.exec_prefix.push_back(a.substr(14));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
