// The preload library in a program, under rc522-sim (this file also holds the
// test program's main, for sim_cli_test.cpp too): the clocks the program
// reads follow its sleeps and bus accesses, time statements and the run's
// length apply, several threads share the desk, a child process, a second
// thread or a descriptor wait makes the clock follow the real one, and
// --real-time hands sleeping and the clocks back to the system.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

std::string g_sim, g_client, g_work;

namespace {

struct ClientCase {
  const char *name;
  std::vector<std::string> sim;  // rc522-sim options
  std::vector<std::string> ops;  // client operations
  std::string out;
  friend void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }
};

bool g_cross = false;          // the programs run under qemu-user
bool g_cross_threads = false;  // ... one that runs guest threads (qemu 8 and later)

class Preload : public ::testing::TestWithParam<ClientCase> {};

TEST_P(Preload, ProgramSeesTheSessionsTime) {
  // qemu-user 7.2 (Debian 12) on the kernels of the CI machines hangs in a
  // guest program that starts a thread or a process; the native and sanitizer
  // builds and a newer qemu-user (--emulator-runs-threads) run these cases.
  auto has = [](const char *op) {
    return std::find(GetParam().ops.begin(), GetParam().ops.end(), op) != GetParam().ops.end();
  };
  if (g_cross && !g_cross_threads && (has("threads") || has("thread-real")))
    GTEST_SKIP() << "a guest thread under qemu-user hangs here";
  if (g_cross && !g_cross_threads && has("child"))
    GTEST_SKIP() << "a guest that starts a process under qemu-user hangs here";
  std::vector<std::string> argv = {g_sim};
  argv.insert(argv.end(), GetParam().sim.begin(), GetParam().sim.end());
  argv.insert(argv.end(), {"--", g_client});
  argv.insert(argv.end(), GetParam().ops.begin(), GetParam().ops.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Preload,
    ::testing::Values(
        // Every clock shows the virtual time: sleeps of each kind, then one
        // access on each bus (SPI 30 us, I2C 420 us, chardev 40 us).
        ClientCase{"clocks_follow_sleeps_and_accesses",
                   {},
                   {"clocks", "nanosleep", "1500", "clocks", "clock-sleep", "250", "usleep", "250", "abs-sleep", "3000",
                    "clocks", "versions", "clocks", "sleep", "2", "clocks"},
                   "0 0 0 0 0\n"
                   "1500000 1500000 1500000 1500000 0\n"
                   "3000000 3000000 3000000 3000000 0\n"
                   "spi 92 i2c 92 chardev 92\n"
                   "3000490 3000490 3000490 3000490 0\n"
                   "5000490 5000490 5000490 5000490 0\n"},
        // A sleep whose remainder argument is its request still lasts the request.
        ClientCase{"request_as_its_own_remainder",
                   {},
                   {"nanosleep-self", "300", "clock-sleep-self", "200", "clocks"},
                   "500000 500000 500000 500000 0\n"},
        // Condition-variable deadlines taken from a clock 100 s ahead of the
        // system's: each wait lasts its 50 ms (not 100 s more), times out, and
        // the virtual clock moves on to its deadline.
        ClientCase{"condition_variable_waits_time_out_on_the_virtual_clock",
                   {},
                   {"nanosleep", "100000", "cv-steady", "50", "cv-system", "50", "clocks"},
                   "timeout\ntimeout\n100100000 100100000 100100000 100100000 0\n"},
        // An absolute sleep into the past returns at once.
        ClientCase{"absolute_sleep_in_the_past",
                   {},
                   {"nanosleep", "20", "abs-sleep", "10", "clocks"},
                   "20000 20000 20000 20000 0\n"},
        // Unplugged: SPI reads 00h, I2C is not acknowledged, the driver's transfer fails;
        // back: the chip answers on every bus again.
        ClientCase{"chip_unplugged_and_back",
                   {"--line", "chip unplugged at 1000 ms", "--line", "chip back at 2000 ms"},
                   {"versions", "nanosleep", "1500", "versions", "nanosleep", "1000", "versions"},
                   "spi 92 i2c 92 chardev 92\nspi 00 i2c ENXIO chardev EIO\nspi 92 i2c 92 chardev 92\n"},
        ClientCase{
            "wiring_stuck_high", {"--line", "chip data-line stuck-high"}, {"versions"}, "spi FF i2c FF chardev FF\n"},
        // The run's length: the program ends with status 0 in the sleep that reaches it.
        ClientCase{"duration_ends_the_program",
                   {"--duration", "2000"},
                   {"print", "a", "nanosleep", "1500", "print", "b", "usleep", "1000", "print", "c"},
                   "a\nb\n"},
        ClientCase{"duration_statement",
                   {"--line", "duration 100"},
                   {"print", "a", "clock-sleep", "99", "print", "b", "clock-sleep", "1", "print", "c"},
                   "a\nb\n"},
        // Four threads sleeping and reading VersionReg at once.
        ClientCase{"threads_share_the_desk", {}, {"threads", "4"}, "400\n"},
        // A child process lives in real time: while it runs the clock follows
        // the real one (so 100 s of 10 ms sleeps do not pass before a 0.2 s
        // child ends); once it has ended, sleeps are virtual again.
        ClientCase{"child_process_keeps_the_clock_real",
                   {},
                   {"child", "100000", "nanosleep", "500", "clock-source"},
                   "child ended\nvirtual\n"},
        // A second thread, likewise; after it has ended, virtual again.
        ClientCase{"second_thread_keeps_the_clock_real",
                   {},
                   {"thread-real", "200", "nanosleep", "500", "clock-source"},
                   "real\nvirtual\n"},
        // A poll or select on no descriptor is a sleep: virtual in a lone program.
        ClientCase{"poll_and_select_without_descriptors_sleep_virtually",
                   {},
                   {"poll-sleep", "1500", "clocks", "select-sleep", "500", "clocks"},
                   "1500000 1500000 1500000 1500000 0\n2000000 2000000 2000000 2000000 0\n"},
        // A wait on a descriptor lasts its real time and the clock moves on with it.
        ClientCase{"descriptor_wait_moves_the_clock_on", {}, {"pipe-wait", "100"}, "followed\n"},
        // Virtual time runs ahead of the kernel's clock; real time is the kernel's.
        ClientCase{"virtual_clock_is_not_the_systems", {}, {"nanosleep", "500", "clock-source"}, "virtual\n"},
        ClientCase{"real_time_clock_is_the_systems", {"--real-time"}, {"nanosleep", "200", "clock-source"}, "system\n"},
        // Real time with a length: the sleeps really sleep until the end comes.
        ClientCase{"real_time_duration_ends_the_program",
                   {"--real-time", "--duration", "300"},
                   {"print", "a", "usleep", "200", "print", "b", "usleep", "200", "print", "c"},
                   "a\nb\n"}),
    [](const ::testing::TestParamInfo<ClientCase> &info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) g_sim = a.substr(6);
    if (a.rfind("--client=", 0) == 0) g_client = a.substr(9);
    if (a.rfind("--work=", 0) == 0) g_work = a.substr(7);
    if (a == "--emulator-runs-threads") g_cross_threads = true;
    if (set_emulator_option(a)) g_cross = true;
  }
  return RUN_ALL_TESTS();
}
