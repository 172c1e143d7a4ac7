/*
 * Runs a scenario against the host's register traffic. Front-ends call begin_access() first, which
 * counts the access, moves the virtual clock and, outside a replay, applies the events now due;
 * read() and write() then go to the current register source. Air frames come back through
 * DeskField::exchange() to after_frame(), which fires events placed inside a cycle, while pause()
 * and end_cycle() lead from one cycle to the next. Times come from now_us(), whose reading may be
 * virtual, real, or a virtual one continued in real time.
 */
#include "session.h"

#include <algorithm>

#include "mix.h"
#include "rc522_names.h"
#include "replay.h"
#include "trace.h"

namespace sim {

void DeskField::set_rf(bool on, double now_us) { cards.set_rf(on, now_us); }

AirReply DeskField::exchange(const AirFrame &frame, double now_us) {
  AirReply reply = cards.exchange(frame, now_us);
  // Counted only after the cards have replied, so a card that leaves after frame k still answers
  // frame k.
  session_.after_frame(now_us);
  return reply;
}

namespace {

// The chip model behind the bus.
class ChipSource : public RegisterSource {
 public:
  ChipSource(Field &field, const ChipOptions &options) : chip_(field, options) {}
  std::uint8_t read(std::uint8_t reg, double &now_us) override { return chip_.read(reg, now_us); }
  void write(std::uint8_t reg, std::uint8_t value, double &now_us) override { chip_.write(reg, value, now_us); }
  void power_on_reset(double now_us) override { chip_.power_on_reset(now_us); }
  void set_crypto_fault(CryptoFault fault, double now_us) override { chip_.set_crypto_fault(fault, now_us); }

 private:
  Chip chip_;
};

// No chip model: a fixed pseudo-random sequence for a seed, one step per
// read; writes go nowhere.
class RandomSource : public RegisterSource {
 public:
  explicit RandomSource(std::uint64_t seed) : state_(seed) {}
  std::uint8_t read(std::uint8_t, double &) override { return std::uint8_t(splitmix64(state_)); }
  void write(std::uint8_t, std::uint8_t, double &) override {}

 private:
  std::uint64_t state_;
};

// A recording answers the reads and checks every access (emulator/record).
class ReplaySource : public RegisterSource {
 public:
  explicit ReplaySource(std::unique_ptr<rec::Replayer> replayer) : replayer_(std::move(replayer)) {}
  std::uint8_t read(std::uint8_t reg, double &now_us) override { return replayer_->read(reg, now_us); }
  void write(std::uint8_t reg, std::uint8_t value, double &now_us) override { replayer_->write(reg, value, now_us); }
  rec::Replayer &replayer() { return *replayer_; }

 private:
  std::unique_ptr<rec::Replayer> replayer_;
};

// Bits 0 and 1 exchanged (the crossed data lines of Wiring::Swapped).
constexpr std::uint8_t swap_bits_0_1(std::uint8_t v) {
  // For example 0Dh keeps 0Ch from the upper six bits, its bit 0 moves to bit 1, and 0Eh results.
  return std::uint8_t((v & 0xFCu) | ((v & 0x01u) << 1) | ((v & 0x02u) >> 1));
}

const char *change_name(ChipChange c) {
  switch (c) {
    case ChipChange::Unplugged: return "unplugged";
    case ChipChange::Back: return "back";
    case ChipChange::Resets: return "resets";
    case ChipChange::CryptoStuck: return "crypto unit stuck on";
  }
  return "?";
}

}  // namespace

Session::Session(const Scenario &scenario, ClockSource real_clock)
    : sc_(scenario), real_clock_(real_clock), field_(*this) {
  // The loop below indexes present_at_start by card, so a scenario that was never finished is
  // completed here first.
  if (sc_.present_at_start.size() != sc_.cards.size()) finish_scenario(sc_);
  if (sc_.real_time && real_clock_) real_start_us_ = real_clock_();
  if (!real_clock_) sc_.real_time = false;  // nothing to measure real time with
  for (const CardDef &def : sc_.cards) card_index_.push_back(field_.cards.add(def.cfg));
  for (std::size_t i = 0; i < sc_.events.size(); ++i) {
    const CardEvent &ev = sc_.events[i];
    // Access and timed events get sorted lists of their own. Cycle events stay in sc_.events,
    // where start_cycle() and after_frame() scan for them.
    if (ev.access > 0) access_events_.push_back(ev);
    if (ev.at_us >= 0) timeline_.push_back({ev.at_us, true, i});
  }
  for (std::size_t i = 0; i < sc_.chip_events.size(); ++i) timeline_.push_back({sc_.chip_events[i].at_us, false, i});
  std::stable_sort(access_events_.begin(), access_events_.end(),
                   [](const CardEvent &a, const CardEvent &b) { return a.access < b.access; });
  // The sort must be stable: events at the same instant keep the order written, and card events,
  // pushed first, go before chip events.
  std::stable_sort(timeline_.begin(), timeline_.end(),
                   [](const Timed &a, const Timed &b) { return a.at_us < b.at_us; });
  if (sc_.chip != ChipKind::None) source_ = make_source();
  if (source_ && sc_.crypto_fault_from_start) source_->set_crypto_fault(sc_.crypto_fault, 0);
  trace("== cycle 1");
  for (std::size_t i = 0; i < sc_.cards.size(); ++i)
    if (sc_.present_at_start[i]) field_.cards.set_present(card_index_[i], true, clock_us_);
  run_timeline(0);  // events at 0 ms
  start_cycle();
}

Session::~Session() = default;

std::unique_ptr<RegisterSource> Session::make_source() {
  if (sc_.chip == ChipKind::Random) return std::make_unique<RandomSource>(sc_.seed);
  if (sc_.chip == ChipKind::Replay) {
    auto source = std::make_unique<ReplaySource>(rec::start_replay(sc_.replay_file));
    // A borrowed pointer into source_. It stays valid because apply() returns early in a replay
    // and so never resets or replaces the source.
    replay_ = &source->replayer();
    return source;
  }
  // ChipKind::None also ends up here when "chip back" plugs in a chip, and gets the model.
  ChipOptions options;
  options.version = sc_.version;
  return std::make_unique<ChipSource>(field_, options);
}

double Session::now_us() {
  if (sc_.real_time) return std::max(clock_us_, real_clock_() - real_start_us_);
  // With clock_us_ at 5000, the anchor at 100000 and the real clock at 102000, the reading is
  // 7000. The lower bound of 0 keeps it from falling behind clock_us_.
  if (following_) return clock_us_ + std::max(0.0, real_clock_() - anchor_real_us_);
  return clock_us_;
}

void Session::apply(const CardEvent &ev, double now_us) {
  field_.cards.set_present(card_index_[ev.card], ev.enters, now_us);  // the field traces it
}

void Session::apply(const ChipEvent &ev, double now_us) {
  trace("== chip %s at %.3f ms", change_name(ev.change), ev.at_us / 1000.0);
  if (replay_) return;  // a recording answers as it was recorded
  switch (ev.change) {
    case ChipChange::Unplugged:
      source_.reset();
      unplugged_ = true;
      field_.cards.set_rf(false, now_us);  // no chip, no field
      break;
    case ChipChange::Back:
      // A chip still plugged in is left alone and keeps its registers; only an empty bus gets a
      // new source.
      if (!source_) {
        source_ = make_source();
        if (sc_.crypto_fault != CryptoFault::None && sc_.crypto_fault_from_start)
          source_->set_crypto_fault(sc_.crypto_fault, now_us);
      }
      unplugged_ = false;
      break;
    case ChipChange::Resets:
      if (source_) source_->power_on_reset(now_us);  // the antenna goes off: the cards lose power
      break;
    case ChipChange::CryptoStuck:
      if (source_) source_->set_crypto_fault(sc_.crypto_fault, now_us);
      break;
  }
}

void Session::run_timeline(double now_us) {
  while (next_timed_ < timeline_.size() && timeline_[next_timed_].at_us <= now_us) {
    const Timed &t = timeline_[next_timed_++];
    // Events carry their own scheduled time, not the caller's: one due at 12 ms is dated 12 ms
    // even if a 50 ms pause uncovers it.
    if (t.card) apply(sc_.events[t.index], t.at_us);
    else apply(sc_.chip_events[t.index], t.at_us);
  }
}

void Session::check_duration(double now_us) {
  if (over_ || sc_.duration_ms <= 0 || now_us < double(sc_.duration_ms) * 1000.0) return;
  over_ = true;
  trace("== stop at %ld ms", sc_.duration_ms);
}

void Session::start_cycle() {
  frame_ = 0;
  for (const CardEvent &ev : sc_.events)
    if (ev.cycle == cycle_ && ev.frame == 0) apply(ev, clock_us_);
}

void Session::after_frame(double now_us) {
  // Incremented before the comparison, so the first air frame is number 1 and events with frame 0,
  // already applied by start_cycle(), do not fire again.
  ++frame_;
  for (const CardEvent &ev : sc_.events)
    if (ev.cycle == cycle_ && ev.frame == frame_) apply(ev, now_us);
}

void Session::set_clock(double us) {
  clock_us_ = us;
  // The new reading already includes the real time elapsed so far; with the old anchor now_us()
  // would add it twice.
  if (following_) anchor_real_us_ = real_clock_();  // the real time since is counted from here
}

void Session::follow_real(bool on) {
  if (sc_.real_time || !real_clock_ || on == following_) return;
  if (on) {
    anchor_real_us_ = real_clock_();
  } else {
    // Must run before following_ is cleared, since now_us() adds the real time only while it is
    // set.
    clock_us_ = now_us();
  }
  following_ = on;
}

void Session::pause(double us) {
  if (over_) return;
  if (!follows_real()) {
    double target = clock_us_ + us;
    // The clock stops exactly at the limit: at 900 ms with a duration of 1000 ms, a pause of 500
    // ms ends at 1000 ms. If access costs have already carried it past the limit, the max below
    // keeps it from going back.
    if (sc_.duration_ms > 0) target = std::min(target, double(sc_.duration_ms) * 1000.0);
    clock_us_ = std::max(clock_us_, target);
  }
  const double now = now_us();
  run_timeline(now);
  check_duration(now);
  // The length asked for decides, not the clipped one, but a run that has just reached its
  // duration starts no further cycle.
  if (!over_ && us >= 1e6) end_cycle();
}

void Session::end_cycle() {
  if (over_) return;
  // With cycles = 3 the third call ends the run and cycle_ stays at 3.
  if (sc_.cycles > 0 && cycle_ >= sc_.cycles) {
    trace("== stop after cycle %ld", cycle_);
    over_ = true;
    return;
  }
  ++cycle_;
  trace("== cycle %ld", cycle_);
  start_cycle();
}

bool Session::begin_access(Bus bus) {
  ++access_;
  if (!follows_real()) clock_us_ += sc_.cost_us[int(bus)];
  // The recording alone decides whether the access succeeds; the scenario's events and failing
  // ranges are not consulted here.
  if (replay_) return replay_->begin(bus, clock_us_);  // time follows the recording
  const double now = now_us();
  run_timeline(now);
  check_duration(now);
  // Runs before the failure check, so a card event tied to an access takes effect even if that
  // access then fails.
  while (next_access_event_ < access_events_.size() && access_events_[next_access_event_].access <= access_)
    apply(access_events_[next_access_event_++], now);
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
  double now = now_us();
  std::uint8_t v = source_ ? source_->read(reg, now) : 0x00;
  if (replay_) set_clock(now);
  if (sc_.wiring == Wiring::StuckLow) v = 0x00;
  // Wiring is applied after the source has answered, so a line held high gives FFh even on an
  // empty bus.
  if (sc_.wiring == Wiring::StuckHigh) v = 0xFF;
  if (trace_enabled()) trace("R %s -> 0x%02X", rc522::register_name(reg), v);
  return v;
}

void Session::write(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t arrives = sc_.wiring == Wiring::Swapped ? swap_bits_0_1(value) : value;
  if (trace_enabled()) {
    if (arrives != value) trace("W %s 0x%02X (arrives as 0x%02X)", rc522::register_name(reg), value, arrives);
    else trace("W %s 0x%02X", rc522::register_name(reg), value);
  }
  double now = now_us();
  if (source_) source_->write(reg, arrives, now);
  if (replay_) set_clock(now);
}

}  // namespace sim
