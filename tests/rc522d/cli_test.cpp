// rc522d as a program: the example configuration passes --check-config, a
// bad one exits 2 naming file, line and key, SIGHUP reloads (an invalid file
// keeps the old configuration and says why), SIGTERM ends it with status 0;
// --check-config checks the files the [mqtt] table names.
// The readers name device nodes that do not exist, so no chip is needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "process.h"
#include "scratch_dir.h"
#include "split.h"

namespace {

using namespace std::chrono_literals;

// The program's command line (--daemon=A|B|...: qemu-user and its options first in a cross build).
std::vector<std::string> daemon_cmd;

// Works on a copy of daemon_cmd, so each call starts from the same prefix. With
// --daemon=qemu|-L|/root|rc522d and the arguments --config and FILE, argv has six entries.
std::vector<std::string> command(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = daemon_cmd;
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class Cli : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body. With an empty prefix the first option
  // would otherwise be taken as the program to run.
  void SetUp() override { ASSERT_FALSE(daemon_cmd.empty()) << "--daemon=COMMAND names rc522d"; }
  // The stream is a temporary, so the text is flushed and closed before the path is returned and a
  // process started or signalled next reads the whole file. Writing a name again truncates the
  // file; the reload test relies on that.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }
  ScratchDir dir_{"rc522d-cli"};
  static std::string reader(const std::string &name, const std::string &device) {
    return "[[reader]]\nname = \"" + name + "\"\ndevice = \"" + device + "\"\n";
  }
};

TEST_F(Cli, ExampleConfigPassesTheCheck) {
  Finished ex = run_to_end(command({"--example-config"}), 10s);
  ASSERT_EQ(ex.status, 0);
  std::string text;
  // The lines come without their line breaks; without putting them back the text would be one long
  // line and no valid TOML.
  for (const auto &l : ex.lines) text += l + "\n";
  std::string file = write("example.toml", text);
  Finished check = run_to_end(command({"--check-config", file}), 10s);
  EXPECT_EQ(check.status, 0) << check.err;
  ASSERT_EQ(check.lines.size(), 1u);
  // Only the middle of the line is matched, so what comes before ": ok" and after "door(spi " may
  // change without failing the test.
  EXPECT_NE(check.lines[0].find(": ok: 1 reader(s) door(spi "), std::string::npos) << check.lines[0];
}

TEST_F(Cli, BadConfigExitsTwoNamingFileLineAndKey) {
  // The bad bus value is on the third line of the text, hence the ":3:" expected below. The whole
  // of standard error is compared for both options, so neither may print anything more.
  std::string file = write("bad.toml", "[[reader]]\nname = \"a\"\nbus = \"usb\"\n");
  for (const char *option : {"--check-config", "--config"}) {
    Finished f = run_to_end(command({option, file}), 10s);
    EXPECT_EQ(f.status, 2) << option;
    EXPECT_EQ(f.err, "rc522d: " + file + ":3: reader[0].bus: expected \"spi\", \"i2c\" or \"chardev\", got \"usb\"\n");
  }
  Finished usage = run_to_end(command({"--no-such-option"}), 10s);
  EXPECT_EQ(usage.status, 2);
}

TEST_F(Cli, SigtermEndsWithStatusZero) {
  std::string file = write("term.toml", reader("gone", "/nonexistent/spidev9.9"));
  Process p(command({"--config", file}));
  // The first event line shows that the daemon is up. A SIGTERM sent before it has set up its
  // signal handling would kill it by the default action, and the status would not be 0.
  auto lines = p.wait_lines(1, 10s);
  ASSERT_EQ(lines.size(), 1u) << p.err();
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["event"], "reader-lost");
  EXPECT_EQ(j["detail"], "/nonexistent/spidev9.9: open: No such file or directory");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_NE(p.err().find("rc522d: stopping"), std::string::npos) << p.err();
}

TEST_F(Cli, SighupReloadsAndAnInvalidFileKeepsTheOld) {
  std::string file = write("hup.toml", reader("one", "/nonexistent/spidev9.1"));
  Process p(command({"--config", file}));
  // As with SIGTERM, the default action of SIGHUP ends a process, so the daemon must be seen
  // running before the first reload.
  ASSERT_EQ(p.wait_lines(1, 10s).size(), 1u) << p.err();
  // An invalid file: refused, the old configuration stays.
  write("hup.toml", reader("one", "/nonexistent/spidev9.1") + "bogus = 1\n");
  p.signal(SIGHUP);
  // Wait for the refusal before the file is written again; otherwise the daemon might read only
  // the second, valid text and never report the error.
  EXPECT_TRUE(p.wait_err("keeping the configuration in use", 10s)) << p.err();
  EXPECT_NE(p.err().find("reload: " + file + ":4: reader[0].bogus: unknown key"), std::string::npos) << p.err();
  // A valid one with a second reader: that reader starts (and is lost: no device).
  write("hup.toml", reader("one", "/nonexistent/spidev9.1") + reader("two", "/nonexistent/spidev9.2"));
  p.signal(SIGHUP);
  auto lines = p.wait_lines(2, 10s);
  ASSERT_EQ(lines.size(), 2u) << p.err();
  // The second line must come from "two": reader "one" is the same in both files, so the reload
  // must not make it report its loss again.
  auto j = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j["reader"], "two");
  EXPECT_EQ(j["event"], "reader-lost");
  EXPECT_TRUE(p.wait_err("reloaded " + file + ": 2 reader(s)", 10s)) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// systemd's notification protocol: datagrams on the socket NOTIFY_SOCKET names.
TEST_F(Cli, TellsSystemdReadyAndStopping) {
  // The socket is bound before the daemon starts, because a datagram sent to a path that nobody
  // has bound is lost.
  const std::string path = dir_.file("notify.sock");
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // After ten seconds without a datagram recv fails instead of blocking, and next() returns
  // "(nothing)", which then shows up in the failed comparison.
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A datagram socket hands over one message per recv, so each call gives exactly one
  // notification, never two joined or half of one.
  auto next = [&] {
    char buf[512];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  };
  std::string file = write("notify.toml", reader("n", "/nonexistent/spidev9.3"));
  // WATCHDOG_USEC is in microseconds: 200000 is 200 ms, so a keep-alive is due long before the
  // ten-second receive limit.
  Process p(command({"--config", file}), {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"});
  std::string first = next();
  // A prefix test, since a READY=1 message may carry further assignments on the lines after it.
  EXPECT_EQ(first.rfind("READY=1", 0), 0u) << first;
  EXPECT_EQ(next(), "WATCHDOG=1");
  p.signal(SIGTERM);
  std::string msg;
  // Keep-alives sent before the signal took effect may still be queued ahead of STOPPING=1, so up
  // to ten messages are read to get past them.
  for (int i = 0; i < 10 && msg != "STOPPING=1"; ++i) msg = next();
  EXPECT_EQ(msg, "STOPPING=1");
  EXPECT_EQ(p.wait(10s), 0);
  close(s);
  // Closing a bound Unix socket leaves its file behind, so it is removed by name.
  unlink(path.c_str());
}

// --check-config and the files of the [mqtt] table: what the service would
// find at start or at a reload is found by the check (unit's ExecReload).
struct MqttFiles {
  const char *name;
  std::function<void(const std::string &dir)> make;  // the files in DIR
  const char *mqtt;                                  // the [mqtt] table's extra lines (DIR for the folder)
  int status;
  const char *err;  // a line standard error must have (DIR for the folder)
};
void PrintTo(const MqttFiles &m, std::ostream *os) { *os << m.name; }

class CheckMqttFiles : public testing::TestWithParam<MqttFiles> {
 protected:
  void SetUp() override { ASSERT_FALSE(daemon_cmd.empty()) << "--daemon=COMMAND names rc522d"; }
  // The search goes on after the inserted path, not at its start, so a folder whose own path
  // contains "DIR" is not expanded again and the loop ends.
  std::string fill(std::string s) const {
    for (auto at = s.find("DIR"); at != std::string::npos; at = s.find("DIR", at + dir_.size())) s.replace(at, 3, dir_);
    return s;
  }
  ScratchDir scratch_{"rc522d-check"};
  // Must stay below scratch_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  std::string dir_ = scratch_.path();
};

TEST_P(CheckMqttFiles, Check) {
  const MqttFiles &m = GetParam();
  // The files must be in place before the check runs. [mqtt] is the last table written below, so
  // the case's extra lines fall into it.
  m.make(dir_);
  std::string file = dir_ + "/rc522d.toml";
  std::ofstream(file) << "[[reader]]\nname = \"a\"\ndevice = \"/nonexistent/spidev9.9\"\n[mqtt]\n" << fill(m.mqtt);
  Finished f = run_to_end(command({"--check-config", file}), 10s);
  EXPECT_EQ(f.status, m.status) << f.err;
  EXPECT_NE(f.err.find(fill(m.err)), std::string::npos) << f.err;
}

// The mode is set after writing because the umask limits the mode a new file gets; chmod makes it
// exactly the one the warning quotes, such as 0644.
void text_file(const std::string &path, const std::string &text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A file that is missing or unusable gives status 2, while a password that everyone can read is
// only a warning and leaves the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckMqttFiles,
    testing::Values(
        MqttFiles{"PasswordFileMissing", [](const std::string &) {},
                  "username = \"u\"\npassword_file = \"DIR/password\"\n", 2,
                  "rc522d: DIR/password: cannot read the MQTT password: No such file or directory\n"},
        MqttFiles{"PasswordFileIsADirectory", [](const std::string &d) { mkdir((d + "/password").c_str(), 0700); },
                  "username = \"u\"\npassword_file = \"DIR/password\"\n", 2,
                  "rc522d: DIR/password: cannot read the MQTT password: it is a directory\n"},
        MqttFiles{"PasswordEveryoneCanRead", [](const std::string &d) { text_file(d + "/password", "secret\n", 0644); },
                  "username = \"u\"\npassword_file = \"DIR/password\"\n", 0,
                  "rc522d: warning: DIR/password: every user can read the MQTT password (mode 0644); make it owner "
                  "root, group of the service, mode 0640\n"},
        MqttFiles{"TlsCaMissing", [](const std::string &) {}, "tls_ca_file = \"DIR/ca.pem\"\n", 2,
                  "rc522d: DIR/ca.pem: cannot read the MQTT TLS CA file: No such file or directory\n"},
        MqttFiles{"TlsCaNotPem", [](const std::string &d) { text_file(d + "/ca.pem", "not a certificate\n", 0644); },
                  "tls_ca_file = \"DIR/ca.pem\"\n", 2,
                  "rc522d: DIR/ca.pem: cannot use the MQTT TLS CA file: no PEM certificate in it\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// InitGoogleTest takes its own flags out of argv first, and the loop looks through what is left.
// daemon_cmd must be filled before RUN_ALL_TESTS, since both fixtures check it in SetUp.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The option's name with its equals sign is nine characters long, hence substr(9). An option
    // given twice appends to the same command.
    if (a.rfind("--daemon=", 0) == 0)
      for (const auto &part : split(a.substr(9), '|')) daemon_cmd.push_back(part);
  }
  return RUN_ALL_TESTS();
}
