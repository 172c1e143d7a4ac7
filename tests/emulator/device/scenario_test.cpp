// The scenario language: what the new statements set, and what a bad line is
// told.  The whole grammar's forms are checked against the reference in
// docs/emulator.md by grammar_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"

namespace sim {
namespace {

// Parses one text holding several kinds of statement, then checks the fields they fill;
// finish_scenario runs only near the end, so the checks before it see what parsing alone has
// stored.
TEST(ScenarioTime, StatementsSetTheirFields) {
  Scenario sc;
  std::string error;
  // A failed parse stops the test here and prints the parser's message, since the checks below
  // would mean nothing on a half-filled scenario.
  ASSERT_TRUE(parse_scenario_text(sc,
                                  "card A 1k\n"
                                  "A enters at 1500 ms\n"
                                  "A leaves at 0x9C4 ms\n"
                                  "chip unplugged at 100 ms\n"
                                  "chip back at 200 ms\n"
                                  "chip resets at 300 ms\n"
                                  "chip data-lines swapped\n"
                                  "duration 4000\n"
                                  "clock real-time\n",
                                  "", error))
      << error;
  // The size is asserted, not just expected, because indexing a shorter vector below would be
  // undefined.
  ASSERT_EQ(sc.events.size(), 2u);
  EXPECT_EQ(sc.events[0].at_us, 1500e3);
  EXPECT_TRUE(sc.events[0].enters);
  // Times may be written in hex and are kept in microseconds: 0x9C4 is 2500, so 2500 ms becomes
  // 2500e3.
  EXPECT_EQ(sc.events[1].at_us, 2500e3);
  // An event given by time leaves its cycle at 0.
  EXPECT_EQ(sc.events[1].cycle, 0);
  // Chip events go into a list of their own, apart from the card's enters and leaves, in the order
  // written here.
  ASSERT_EQ(sc.chip_events.size(), 3u);
  EXPECT_EQ(sc.chip_events[0].change, ChipChange::Unplugged);
  EXPECT_EQ(sc.chip_events[1].change, ChipChange::Back);
  EXPECT_EQ(sc.chip_events[2].change, ChipChange::Resets);
  EXPECT_EQ(sc.chip_events[2].at_us, 300e3);
  EXPECT_EQ(sc.wiring, Wiring::Swapped);
  EXPECT_EQ(sc.duration_ms, 4000);
  EXPECT_TRUE(sc.real_time);
  // Presence at the start is checked only after this call: a card whose first event is an arrival
  // has to begin off the desk.
  finish_scenario(sc);
  EXPECT_FALSE(sc.present_at_start[0]);  // its first event is "enters"
}

struct BadLine {
  const char *name;
  const char *text;
  const char *message;  // part of the error
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const BadLine &c, std::ostream *os) { *os << c.name; }
};

class ScenarioBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioBadLine, NamesWhatIsWrong) {
  Scenario sc;
  std::string error;
  EXPECT_FALSE(parse_scenario_text(sc, GetParam().text, "", error));
  // Only a fragment has to match, so the wording around it can change without breaking the case.
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Cases about A's times declare the card first, which leaves the time as the fault to report. The
// name also becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioBadLine,
    ::testing::Values(
        BadLine{"time_without_unit", "card A 1k\nA enters at 1500\n", "expected \"ms\" after the time 1500"},
        BadLine{"time_in_seconds", "card A 1k\nA enters at 2 s\n", "expected \"ms\""},
        BadLine{"negative_time", "chip back at -5 ms\n", "bad time in milliseconds \"-5\""},
        BadLine{"chip_event_without_at", "chip resets 100 ms\n", "expected \"chip resets at T ms\""},
        BadLine{"unknown_wiring_fault", "chip data-line floating\n", "chip data-line stuck-low"},
        BadLine{"swapped_what", "chip data-lines crossed\n", "expected \"chip data-lines swapped\""},
        BadLine{"zero_duration", "duration 0\n", "bad duration in milliseconds \"0\""},
        BadLine{"unknown_clock", "clock fast\n", "expected \"clock virtual\" or \"clock real-time\""},
        BadLine{"trailing_word", "chip unplugged at 5 ms now\n", "unexpected \"now\""},
        BadLine{"crypto_until_what", "chip crypto stuck-on until tomorrow\n", "expected \"until soft-reset\""},
        BadLine{"keyword_as_card_name", "card duration 1k\n", "bad card name \"duration\""}),
    [](const ::testing::TestParamInfo<BadLine> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
