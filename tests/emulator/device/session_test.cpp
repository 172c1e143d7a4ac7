// The session in-process: time-based scenario statements, the chip going and
// coming back, wiring faults, the run's end, the real-time mode and the clock
// that follows the real one, on a clock the test sets, and sessions that
// share nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk_host.h"

namespace sim::test {
namespace {

// What the host sees at one moment: VersionReg, TxControlReg before the probe
// turns the antenna on, and the first ATQA byte of a REQA (-1: none).
struct Seen {
  double at_ms;
  int version;
  int tx_control;
  int atqa;
};

struct TimeCase {
  const char *name;
  std::vector<std::string> lines;
  std::vector<Seen> seen;
  friend void PrintTo(const TimeCase &c, std::ostream *os) { *os << c.name; }
};

class TimeStatements : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeStatements, HostSeesTheDeskChangeOnTime) {
  Session s(scenario_of(GetParam().lines));
  Host host(s);
  for (const Seen &want : GetParam().seen) {
    host.pause_until_ms(want.at_ms);
    Seen got{want.at_ms, host.read(rc::VersionReg), host.read(rc::TxControlReg), 0};
    got.atqa = host.reqa_and_halt();
    EXPECT_EQ(got.version, want.version) << "at " << want.at_ms << " ms";
    EXPECT_EQ(got.tx_control, want.tx_control) << "at " << want.at_ms << " ms";
    EXPECT_EQ(got.atqa, want.atqa) << "at " << want.at_ms << " ms";
  }
}

constexpr const char *k1k = "card A mifare-classic-1k:uid=11223344";
constexpr const char *k1k7 = "card B mifare-classic-1k:uid=04112233445566";
constexpr const char *k1k10 = "card C mifare-classic-1k:uid=04112233445566778899";

INSTANTIATE_TEST_SUITE_P(Desk, TimeStatements,
                         ::testing::Values(
                             // The card answers once, is halted, and stays quiet while it keeps its power.
                             TimeCase{"card_rests", {k1k}, {{0, 0x92, 0x80, 0x04}, {500, 0x92, 0x83, -1}}},
                             TimeCase{"card_enters_at_time",
                                      {k1k, "A enters at 1500 ms"},
                                      {{1000, 0x92, 0x80, -1}, {2000, 0x92, 0x83, 0x04}}},
                             // Leaving powers the card down; coming back it answers REQA again.
                             TimeCase{"card_leaves_and_returns",
                                      {k1k, "A leaves at 1000 ms", "A enters at 2000 ms"},
                                      {{500, 0x92, 0x80, 0x04}, {1500, 0x92, 0x83, -1}, {2500, 0x92, 0x83, 0x04}}},
                             // Unplugged: SPI reads 00h and there is no field; back: a fresh chip, antenna off.
                             TimeCase{"chip_unplugged_and_back",
                                      {k1k, "chip unplugged at 1000 ms", "chip back at 2000 ms"},
                                      {{500, 0x92, 0x80, 0x04}, {1500, 0x00, 0x00, -1}, {2500, 0x92, 0x80, 0x04}}},
                             // The chip resets itself: reset values, the field drops, the halted card wakes up.
                             TimeCase{"chip_resets",
                                      {k1k, "chip resets at 1000 ms"},
                                      {{500, 0x92, 0x80, 0x04}, {800, 0x92, 0x83, -1}, {1500, 0x92, 0x80, 0x04}}},
                             TimeCase{"no_chip_until_back",
                                      {k1k, "chip none", "chip back at 700 ms"},
                                      {{0, 0x00, 0x00, -1}, {1000, 0x92, 0x80, 0x04}}},
                             // Several cards with 7- and 10-byte UIDs: their ATQAs superpose (04h | 44h | 84h).
                             TimeCase{"cards_of_every_uid_size_enter_at_times",
                                      {k1k, k1k7, k1k10, "B enters at 1000 ms", "C enters at 2000 ms"},
                                      {{0, 0x92, 0x80, 0x04}, {1500, 0x92, 0x83, 0x44}, {2500, 0x92, 0x83, 0x84}}},
                             TimeCase{"two_cards_at_once", {k1k, k1k7}, {{0, 0x92, 0x80, 0x44}}},
                             // Time and cycle statements on one card: cycle 2 starts at the first 1 s pause.
                             TimeCase{"time_and_cycle_events_mix",
                                      {k1k, "A leaves at cycle 2", "A enters at 2500 ms"},
                                      {{500, 0x92, 0x80, 0x04}, {1600, 0x92, 0x83, -1}, {3000, 0x92, 0x83, 0x04}}}),
                         [](const ::testing::TestParamInfo<TimeCase> &info) { return std::string(info.param.name); });

// Wiring faults at bus level: a write/read-back of a scratch register.
struct WiringCase {
  const char *name;
  const char *line;
  int version;
  int back_55;  // ModWidthReg read back after writing 55h
  int back_aa;  // ... after writing AAh
  friend void PrintTo(const WiringCase &c, std::ostream *os) { *os << c.name; }
};

class WiringFaults : public ::testing::TestWithParam<WiringCase> {};

TEST_P(WiringFaults, ReadBackShowsTheFault) {
  Session s(scenario_of({GetParam().line}));
  Host host(s);
  EXPECT_EQ(host.read(rc::VersionReg), GetParam().version);
  host.write(rc::ModWidthReg, 0x55);
  EXPECT_EQ(host.read(rc::ModWidthReg), GetParam().back_55);
  host.write(rc::ModWidthReg, 0xAA);
  EXPECT_EQ(host.read(rc::ModWidthReg), GetParam().back_aa);
}

INSTANTIATE_TEST_SUITE_P(Desk, WiringFaults,
                         ::testing::Values(WiringCase{"sound", "chip version 0x92", 0x92, 0x55, 0xAA},
                                           WiringCase{"stuck_low", "chip data-line stuck-low", 0x00, 0x00, 0x00},
                                           WiringCase{"stuck_high", "chip data-line stuck-high", 0xFF, 0xFF, 0xFF},
                                           WiringCase{"swapped", "chip data-lines swapped", 0x92, 0x56, 0xA9}),
                         [](const ::testing::TestParamInfo<WiringCase> &info) { return std::string(info.param.name); });

// "The crypto unit stays on": MFCrypto1On (Status2Reg bit 3) at the start,
// after the host clears it, after a SoftReset, and at 1500 ms.
struct CryptoCase {
  const char *name;
  std::vector<std::string> lines;
  int at_start, after_clear, after_soft_reset, at_1500_ms;
  friend void PrintTo(const CryptoCase &c, std::ostream *os) { *os << c.name; }
};

class CryptoStuck : public ::testing::TestWithParam<CryptoCase> {};

TEST_P(CryptoStuck, Mfcrypto1OnStaysUntilItsReset) {
  Session s(scenario_of(GetParam().lines));
  Host host(s);
  auto crypto_on = [&] { return (host.read(rc::Status2Reg) >> 3) & 1; };
  EXPECT_EQ(crypto_on(), GetParam().at_start);
  host.pause_until_ms(600);
  host.write(rc::Status2Reg, 0x00);
  EXPECT_EQ(crypto_on(), GetParam().after_clear);
  host.write(rc::CommandReg, 0x0F);  // SoftReset
  host.pause_until_ms(700);
  EXPECT_EQ(crypto_on(), GetParam().after_soft_reset);
  host.pause_until_ms(1500);
  EXPECT_EQ(crypto_on(), GetParam().at_1500_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Desk, CryptoStuck,
    ::testing::Values(
        CryptoCase{"sound_chip", {}, 0, 0, 0, 0}, CryptoCase{"until_soft_reset", {"chip crypto stuck-on"}, 1, 1, 0, 0},
        CryptoCase{"until_power_on", {"chip crypto stuck-on until power-on", "chip resets at 1000 ms"}, 1, 1, 1, 0},
        CryptoCase{"from_a_time", {"chip crypto stuck-on at 500 ms until power-on"}, 0, 1, 1, 1}),
    [](const ::testing::TestParamInfo<CryptoCase> &info) { return std::string(info.param.name); });

// The run's end: reported by the session, never acted on by it.
TEST(SessionEnd, DurationEndsTheRunAtItsTime) {
  Session s(scenario_of({"duration 2500"}));
  s.pause(2000e3);
  EXPECT_FALSE(s.over());
  s.pause(1000e3);
  EXPECT_TRUE(s.over());
  EXPECT_DOUBLE_EQ(s.now_us(), 2500e3);  // the clock stops at the end, not after the pause
}

TEST(SessionEnd, BusAccessesReachTheDuration) {
  Session s(scenario_of({"duration 1", "cost spi 300"}));
  Host host(s);
  host.read(rc::VersionReg);
  host.read(rc::VersionReg);
  host.read(rc::VersionReg);
  EXPECT_FALSE(s.over());  // 900 us
  host.read(rc::VersionReg);
  EXPECT_TRUE(s.over());
}

TEST(SessionEnd, LastCycleEndsTheRun) {
  Session s(scenario_of({"cycles 2"}));
  s.pause(999e3);  // shorter than a poll cycle's sleep
  s.pause(1e6);
  EXPECT_EQ(s.cycle(), 2);
  EXPECT_FALSE(s.over());
  s.end_cycle();
  EXPECT_TRUE(s.over());
}

// Real time: the clock is the one the session was given; pauses do not move
// it.  The test's clock moves 10 us at every reading, so that frames on the
// air take time.
double g_fake_clock_us = 0;
double fake_clock() { return g_fake_clock_us += 10; }

TEST(RealTime, EventsFollowTheGivenClock) {
  g_fake_clock_us = 5e6;  // the clock's value when the session starts is its zero
  Session s(scenario_of({k1k, "A enters at 1500 ms", "clock real-time", "duration 3000"}), fake_clock);
  Host host(s);
  s.pause(10e6);
  EXPECT_LT(s.now_us(), 1000);
  EXPECT_EQ(host.reqa_and_halt(), -1);
  g_fake_clock_us = 5e6 + 1600e3;
  EXPECT_EQ(host.reqa_and_halt(), 0x04);
  EXPECT_FALSE(s.over());
  g_fake_clock_us = 5e6 + 3000e3;
  s.pause(100e3);
  EXPECT_TRUE(s.over());
}

// Following the real clock (a child or a thread lives beside the program):
// the reading goes on from the virtual one at the real rate, sleeps add
// nothing, bus accesses cost nothing, the scenario's times are reached in
// real time; back to virtual, it goes on from the reading reached.  The
// test's real clock moves 10 us at every look, as real time passes while the
// chip is polled.
double g_steady_us = 0;
double steady_clock() { return g_steady_us += 10; }

TEST(FollowReal, GoesOnFromTheVirtualReadingAndBack) {
  g_steady_us = 7e6;
  Session s(scenario_of({k1k, "A enters at 2500 ms", "duration 4000"}), steady_clock);
  Host host(s);
  s.pause(2000e3);
  const double before = s.now_us();
  EXPECT_GE(before, 2000e3);
  s.follow_real(true);
  EXPECT_TRUE(s.follows_real());
  EXPECT_NEAR(s.now_us(), before, 50);                      // no jump when it starts
  s.pause(10e6);                                            // the caller slept for real: nothing added
  for (int i = 0; i < 100; ++i) host.read(rc::VersionReg);  // nor by bus accesses (30 us each virtually)
  EXPECT_LT(s.now_us(), before + 100 * 30);                 // less than their virtual cost
  EXPECT_EQ(host.reqa_and_halt(), -1);                      // 2500 ms not reached in real time yet
  g_steady_us += 600e3;
  EXPECT_NEAR(s.now_us(), before + 600e3, 20e3);
  EXPECT_EQ(host.reqa_and_halt(), 0x04);  // reached after 600 ms of real time
  s.follow_real(false);
  EXPECT_FALSE(s.follows_real());
  const double reached = s.now_us();
  g_steady_us += 5e6;  // real time no longer counts
  EXPECT_EQ(s.now_us(), reached);
  s.pause(500e3);
  EXPECT_EQ(s.now_us(), reached + 500e3);  // virtual again, from the reading reached
  EXPECT_FALSE(s.over());
  s.pause(1000e3);
  EXPECT_TRUE(s.over());
}

// Sessions keep all their state: two in one process, one after the other and
// side by side, start alike and do not see each other's writes.
TEST(SessionLifetime, CreatedAndDestroyedInOneProcess) {
  const Scenario sc = scenario_of({k1k, "A leaves at 1000 ms"});
  for (int round = 0; round < 2; ++round) {
    Session s(sc);
    Host host(s);
    EXPECT_EQ(host.read(rc::ModWidthReg), 0x26) << "round " << round;  // reset value
    EXPECT_EQ(s.access_count(), 1) << "round " << round;
    host.write(rc::ModWidthReg, 0x55);
    EXPECT_EQ(host.reqa_and_halt(), 0x04) << "round " << round;
    host.pause_until_ms(1500);
    EXPECT_EQ(host.reqa_and_halt(), -1) << "round " << round;
  }
  Session a(sc), b(sc);
  Host(a).write(rc::ModWidthReg, 0x55);
  EXPECT_EQ(Host(b).read(rc::ModWidthReg), 0x26);
  EXPECT_EQ(Host(a).read(rc::ModWidthReg), 0x55);
}

}  // namespace
}  // namespace sim::test
