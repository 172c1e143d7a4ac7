// Presence: which cards a reader has, from one poll to the next, with misses and re-arming.
#include "presence.h"

#include <algorithm>

namespace rc522d {

namespace {
bool found_uid(const std::vector<Card> &found, const std::vector<std::uint8_t> &uid) {
  return std::any_of(found.begin(), found.end(), [&](const Card &c) { return c.uid == uid; });
}
}  // namespace

bool Presence::would_miss(const std::vector<Card> &found) const {
  return std::any_of(cards_.begin(), cards_.end(), [&](const auto &kv) { return !found_uid(found, kv.first); });
}

std::vector<PresenceChange> Presence::poll(Steady::time_point now, const std::vector<Card> &found) {
  std::vector<PresenceChange> changes;
  // Cards that were present: seen again, or one more miss.
  std::vector<std::pair<std::uint64_t, PresenceChange>> lefts;
  for (auto it = cards_.begin(); it != cards_.end();) {
    Entry &e = it->second;
    if (found_uid(found, it->first)) {
      e.missed = 0;
      e.last_seen = now;
      ++it;
      continue;
    }
    if (++e.missed < misses_) {
      ++it;
      continue;
    }
    if (!e.muted)
      lefts.push_back({e.order, {EventKind::left, e.card, std::chrono::duration_cast<Millis>(e.last_seen - e.since)}});
    if (!e.muted) left_at_[it->first] = now;
    it = cards_.erase(it);
  }
  std::sort(lefts.begin(), lefts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &l : lefts) changes.push_back(std::move(l.second));

  // Forget departures older than the re-arm time.
  for (auto it = left_at_.begin(); it != left_at_.end();)
    it = (now - it->second >= rearm_) ? left_at_.erase(it) : std::next(it);

  // New cards, in the order the poll found them.
  for (const Card &c : found) {
    if (cards_.count(c.uid)) continue;
    Entry e{c, now, now, 0, left_at_.count(c.uid) > 0, next_order_++};
    if (!e.muted) changes.push_back({EventKind::arrived, c, std::nullopt});
    cards_.emplace(c.uid, std::move(e));
  }
  return changes;
}

std::vector<Card> Presence::present() const {
  std::vector<const Entry *> list;
  for (const auto &kv : cards_)
    if (!kv.second.muted) list.push_back(&kv.second);
  std::sort(list.begin(), list.end(), [](const Entry *a, const Entry *b) { return a->order < b->order; });
  std::vector<Card> out;
  for (const Entry *e : list) out.push_back(e->card);
  return out;
}

}  // namespace rc522d
