// The card protocol on the emulated desk over each bus: every card found
// and halted, found again by the next scan's WUPA, silent to REQA while
// halted, found by a scan right after an HLTA sent without waiting, an
// idle WUPA of 7 register accesses and, the chip restarting the Transceive
// that timed out when Transceive is written over it, 5 for the next one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "case_names.h"
#include "process.h"

namespace {

std::string g_sim, g_client;

struct Desk {
  std::string name;
  std::string bus;
  std::vector<std::string> sim;
  std::string expected;  // the client's output
};

const Desk kDesks[] = {
    {"NoCardSpi", "spi", {}, "scan 0\nagain 0\nreqa no answer\ndeferred 0\nidle-wupa 7\nidle-again 5\n"},
    {"NoCardI2c", "i2c", {}, "scan 0\nagain 0\nreqa no answer\ndeferred 0\nidle-wupa 7\nidle-again 5\n"},
    {"NoCardChardev", "chardev", {}, "scan 0\nagain 0\nreqa no answer\ndeferred 0\nidle-wupa 7\nidle-again 5\n"},
    {"FourByteSpi",
     "spi",
     {"--card", "1k:uid=0A1B00FF"},
     "scan 1 0a1b00ff\nagain 1 0a1b00ff\nreqa no answer\ndeferred 1 0a1b00ff\n"},
    {"SevenByteI2c",
     "i2c",
     {"--card", "1k:uid=04112233445566"},
     "scan 1 04112233445566\nagain 1 04112233445566\nreqa no answer\ndeferred 1 04112233445566\n"},
    {"TenByteChardev",
     "chardev",
     {"--card", "4k:uid=04112233445566778899"},
     "scan 1 04112233445566778899\nagain 1 04112233445566778899\nreqa no answer\ndeferred 1 04112233445566778899\n"},
    {"ThreeCardsSpi",
     "spi",
     {"--card", "1k:uid=0A1B00FF", "--card", "1k:uid=0A1B00FE", "--card", "4k:uid=11223344556677"},
     "scan 3 11223344556677 0a1b00fe 0a1b00ff\nagain 3 11223344556677 0a1b00fe 0a1b00ff\nreqa no answer\n"
     "deferred 3 11223344556677 0a1b00fe 0a1b00ff\n"},
};

class PiccOnTheDesk : public testing::TestWithParam<Desk> {};

TEST_P(PiccOnTheDesk, FindsHaltsAndFindsAgain) {
  const Desk &d = GetParam();
  std::vector<std::string> argv = {g_sim};
  argv.insert(argv.end(), d.sim.begin(), d.sim.end());
  argv.insert(argv.end(), {"--", g_client, d.bus});
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, d.expected);
}

INSTANTIATE_TEST_SUITE_P(Desks, PiccOnTheDesk, testing::ValuesIn(kDesks), ReadableName());

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) g_sim = a.substr(6);
    if (a.rfind("--client=", 0) == 0) g_client = a.substr(9);
    set_emulator_option(a);
  }
  if (!GTEST_FLAG_GET(list_tests) && (g_sim.empty() || g_client.empty())) {
    std::fprintf(stderr, "picc_sim_test: needs --sim=PATH --client=PATH\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
