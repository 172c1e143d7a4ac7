// Which cards are on one reader: a card is present while it keeps answering
// and has left after `misses` polls in a row without it.  A UID that left
// less than `rearm` ago is followed silently when it comes back (no second
// arrived/left pair for a card flickering at the edge of the field).
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "event.h"

namespace rc522d {

struct PresenceChange {
  EventKind kind;  // arrived or left
  Card card;
  std::optional<Millis> present;  // left
};

class Presence {
 public:
  Presence(unsigned misses, Millis rearm) : misses_(misses), rearm_(rearm) {}

  // One poll that reached the chip, with every card it found.
  std::vector<PresenceChange> poll(Steady::time_point now, const std::vector<Card> &found);
  // True when a card believed present is not among `found` (the caller may
  // check the reader before counting that as a miss).
  bool would_miss(const std::vector<Card> &found) const;
  // The cards present now (arrived and not left), in arrival order.
  std::vector<Card> present() const;

 private:
  struct Entry {
    Card card;
    Steady::time_point since, last_seen;
    unsigned missed = 0;
    bool muted = false;  // came back within the re-arm time: no events
    std::uint64_t order = 0;
  };
  unsigned misses_;
  Millis rearm_;
  std::uint64_t next_order_ = 0;
  std::map<std::vector<std::uint8_t>, Entry> cards_;
  std::map<std::vector<std::uint8_t>, Steady::time_point> left_at_;
};

}  // namespace rc522d
