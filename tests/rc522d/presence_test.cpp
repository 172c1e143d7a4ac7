// Presence: sequences of polls (the cards each one found) and the arrivals
// and departures they must give, one table.
#include <gtest/gtest.h>

#include <sstream>

#include "presence.h"

using namespace rc522d;

namespace {
// The id becomes the first UID byte and the rest is the same for each card, so uid[0] alone tells
// the cards of a table row apart.
Card card(std::uint8_t id) { return Card{{id, 0x11, 0x22, 0x33}, 0x0004, 0x08, "MIFARE Classic 1K"}; }

struct PresenceCase {
  const char *name;
  unsigned misses;
  int rearm_ms;
  std::vector<std::vector<std::uint8_t>> polls;  // card ids found by each poll, 100 ms apart
  const char *events;                            // "+A@poll -A@poll(present ms)"
};

void PrintTo(const PresenceCase &c, std::ostream *os) { *os << c.name; }
class PresenceTable : public testing::TestWithParam<PresenceCase> {};

// Poll i is given the made-up time t0 + i * 100 ms, so no row sleeps and the poll index after "@"
// also gives the time.
TEST_P(PresenceTable, Events) {
  const auto &p = GetParam();
  Presence presence(p.misses, Millis(p.rearm_ms));
  Steady::time_point t0{};
  std::ostringstream got;
  for (std::size_t i = 0; i < p.polls.size(); ++i) {
    std::vector<Card> found;
    for (auto id : p.polls[i]) found.push_back(card(id));
    for (const auto &c : presence.poll(t0 + Millis(100) * i, found)) {
      // tellp() is 0 while nothing is written, which keeps a space from the front of the string.
      // Id 0 prints as A, id 1 as B.
      got << (got.tellp() ? " " : "") << (c.kind == EventKind::arrived ? "+" : "-")
          << static_cast<char>('A' + c.card.uid[0]) << "@" << i;
      // The time runs from the first to the last poll that saw the card, without the misses: seen
      // at polls 0 to 2 and gone at poll 4 gives 200, not 400.
      if (c.present) got << "(" << c.present->count() << ")";
    }
  }
  EXPECT_EQ(got.str(), p.events);
}

// With one miss and a 500 ms rearm, the card leaves at poll 1, and its return at poll 2 gives
// neither an arrival nor a second departure. By poll 9 the rearm time is over and it arrives
// again.
INSTANTIATE_TEST_SUITE_P(
    Table, PresenceTable,
    testing::Values(
        PresenceCase{"RestingCardArrivesOnce", 2, 0, {{0}, {0}, {0}, {0}, {0}}, "+A@0"},
        PresenceCase{"TakenAwayLeavesAfterTwoMisses", 2, 0, {{0}, {0}, {0}, {}, {}, {}}, "+A@0 -A@4(200)"},
        PresenceCase{"OneMissDoesNotFlap", 2, 0, {{0}, {}, {0}, {}, {0}, {0}}, "+A@0"},
        PresenceCase{"OneMissRuleLeavesAtOnce", 1, 0, {{0}, {}, {0}}, "+A@0 -A@1(0) +A@2"},
        PresenceCase{"TwoCardsTwoArrivals", 2, 0, {{0, 1}, {0, 1}, {1}, {1}, {}, {}}, "+A@0 +B@0 -A@3(100) -B@5(300)"},
        PresenceCase{"LeftBetweenPolls", 2, 0, {{0}, {}, {}}, "+A@0 -A@2(0)"},
        PresenceCase{
            "RearmSilencesAQuickReturn", 1, 500, {{0}, {}, {0}, {}, {}, {}, {}, {}, {}, {0}}, "+A@0 -A@1(0) +A@9"},
        PresenceCase{"RearmOverAllowsArrival", 1, 150, {{0}, {}, {}, {0}}, "+A@0 -A@1(0) +A@3"},
        PresenceCase{"NothingNothing", 2, 0, {{}, {}, {}}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Card 2 arrives first, so an order by UID would fail here. would_miss is true as soon as one
// present card is absent from the given list, whatever its order.
TEST(Presence, PresentListsArrivalOrder) {
  Presence presence(2, Millis(0));
  presence.poll(Steady::time_point{}, {card(2)});
  presence.poll(Steady::time_point{} + Millis(100), {card(2), card(1)});
  auto now = presence.present();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].uid[0], 2);
  EXPECT_EQ(now[1].uid[0], 1);
  EXPECT_TRUE(presence.would_miss({card(1)}));
  EXPECT_FALSE(presence.would_miss({card(1), card(2)}));
}
}  // namespace
