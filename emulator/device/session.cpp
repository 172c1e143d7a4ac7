#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "replay.h"
#include "trace.h"

namespace sim {

void DeskField::set_rf(bool on, double now_us) { cards.set_rf(on, now_us); }

AirReply DeskField::exchange(const AirFrame &frame, double now_us) {
  AirReply reply = cards.exchange(frame, now_us);
  session_.after_frame(now_us);
  return reply;
}

Session::Session(const Scenario &scenario) : sc_(scenario), rng_(scenario.seed), field_(*this) {
  if (sc_.present_at_start.size() != sc_.cards.size()) finish_scenario(sc_);
  for (const CardDef &def : sc_.cards) card_index_.push_back(field_.cards.add(def.cfg));
  for (const CardEvent &ev : sc_.events)
    if (ev.access > 0) access_events_.push_back(ev);
  std::stable_sort(access_events_.begin(), access_events_.end(),
                   [](const CardEvent &a, const CardEvent &b) { return a.access < b.access; });
  if (sc_.chip == ChipKind::Model) {
    ChipOptions options;
    options.version = sc_.version;
    chip_ = std::make_unique<Chip>(field_, options);
  } else if (sc_.chip == ChipKind::Replay) {
    replay_ = rec::start_replay(sc_.replay_file);
  }
  trace("== cycle 1");
  for (std::size_t i = 0; i < sc_.cards.size(); ++i)
    if (sc_.present_at_start[i]) field_.cards.set_present(card_index_[i], true, clock_us_);
  start_cycle();
}

Session::~Session() = default;

void Session::apply(const CardEvent &ev, double now_us) {
  field_.cards.set_present(card_index_[ev.card], ev.enters, now_us);  // the field traces it
}

void Session::start_cycle() {
  frame_ = 0;
  for (const CardEvent &ev : sc_.events)
    if (ev.access == 0 && ev.cycle == cycle_ && ev.frame == 0) apply(ev, clock_us_);
}

void Session::after_frame(double now_us) {
  ++frame_;
  for (const CardEvent &ev : sc_.events)
    if (ev.access == 0 && ev.cycle == cycle_ && ev.frame == frame_) apply(ev, now_us);
}

void Session::end_cycle() {
  if (sc_.cycles > 0 && cycle_ >= sc_.cycles) {
    trace("== stop after cycle %ld", cycle_);
    std::fflush(nullptr);
    std::exit(0);
  }
  ++cycle_;
  trace("== cycle %ld", cycle_);
  start_cycle();
}

bool Session::begin_access(Bus bus) {
  ++access_;
  clock_us_ += sc_.cost_us[int(bus)];
  if (replay_) return replay_->begin(rec::Bus(int(bus)), clock_us_);
  while (next_access_event_ < access_events_.size() &&
         access_events_[next_access_event_].access <= access_)
    apply(access_events_[next_access_event_++], clock_us_);
  for (const AccessRange &r : sc_.failing_accesses)
    if (access_ >= r.first && access_ <= r.last) return false;
  return true;
}

bool Session::begin_spi_config() {
  ++spi_config_;
  if (replay_) return replay_->spi_config(spi_config_);
  for (long k : sc_.failing_spi_config)
    if (k == spi_config_) return false;
  return true;
}

std::uint8_t Session::read(std::uint8_t reg) {
  std::uint8_t v = 0;
  if (sc_.chip == ChipKind::Model) {
    v = chip_->read(reg, clock_us_);
  } else if (replay_) {
    v = replay_->read(reg, clock_us_);
  } else if (sc_.chip == ChipKind::Random) {
    // splitmix64: a fixed sequence for a seed, one step per read.
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = std::uint8_t(z ^ (z >> 31));
  }
  if (trace_enabled()) trace("R %s -> 0x%02X", register_name(reg), v);
  return v;
}

void Session::write(std::uint8_t reg, std::uint8_t value) {
  if (trace_enabled()) trace("W %s 0x%02X", register_name(reg), value);
  if (sc_.chip == ChipKind::Model) chip_->write(reg, value, clock_us_);
  if (replay_) replay_->write(reg, value, clock_us_);
}

}  // namespace sim
