// Reader: polls, health checks, the recovery ladder and the events they give.
#include "reader.h"

#include <algorithm>

namespace rc522d {

namespace {
// How soon a lost reader is tried again: often enough that a re-plugged
// module is back within a second, never more often than health checks run.
Millis retry_interval(Millis health_interval) { return std::min(health_interval, Millis(1000)); }
}  // namespace

Reader::Reader(const ReaderConfig &config, Millis health_interval, std::unique_ptr<ReaderPort> port, EventSink events,
               LogSink log)
    : config_(config),
      health_interval_(health_interval),
      port_(std::move(port)),
      events_(std::move(events)),
      log_(std::move(log)),
      presence_(config.misses, config.rearm) {}

void Reader::emit(EventKind kind, std::optional<Card> card, std::optional<Millis> present, std::string detail,
                  std::optional<nlohmann::ordered_json> ndef) {
  Event e;
  e.kind = kind;
  e.reader = config_.name;
  e.seq = ++seq_;
  e.time = Clock::now();
  e.card = std::move(card);
  e.present = present;
  e.detail = std::move(detail);
  e.losses = counters_.losses;
  e.ndef = std::move(ndef);
  events_(e);
}

void Reader::adopt_presence(const Reader &old) {
  presence_ = old.presence_;
  seq_ = old.seq_;
  counters_ = old.counters_;
  lost_ = old.lost_;  // a reader lost before a reload is not reported lost again
  lost_why_ = old.lost_why_;
}

void Reader::start(Steady::time_point now) {
  next_poll_ = now;
  next_health_ = now + health_interval_;
  if (lost_) {  // carried over a reload: the recovery goes on
    next_recovery_ = now;
    return;
  }
  try {
    port_->open();
    port_->init();
    std::string why = diagnose();
    if (!why.empty()) {
      go_lost(now, why);
      return;
    }
  } catch (const PortError &e) {
    go_lost(now, e.what());
  }
}

Steady::time_point Reader::next_due() const {
  if (lost_) return next_recovery_;
  return next_poll_;  // the health check goes with the first poll due after its time
}

void Reader::run_due(Steady::time_point now) {
  if (lost_) {
    if (now >= next_recovery_) recover(now);
    return;
  }
  if (now >= next_poll_) {
    // The check rides on a poll (its reads in the poll's own system calls),
    // so it runs with the first poll at or after its time.
    const bool check = now >= next_health_;
    if (check) next_health_ = now + health_interval_;
    poll_again_ = false;
    poll(now, check);
    if (poll_again_) return;  // the reader came back during the poll: next_poll_ is now
    // Keep the rhythm; a poll that ran late does not cause a burst of polls.
    next_poll_ += config_.poll_interval;
    if (next_poll_ <= now) next_poll_ = now + config_.poll_interval;
  }
}

std::string Reader::diagnose(std::string first) {
  for (int attempt = first.empty() ? 0 : 1; attempt < 2; ++attempt) {
    std::string why;
    try {
      why = port_->check();
    } catch (const PortError &e) {
      why = e.what();
    }
    if (why.empty()) {
      if (attempt > 0) {
        ++counters_.transient_faults;
        log_(config_.name + ": transient fault, not confirmed by a second check: " + first);
      }
      return {};
    }
    if (attempt == 0) first = why;
  }
  return first;
}

void Reader::go_lost(Steady::time_point now, const std::string &why) {
  lost_ = true;
  lost_why_ = why;
  ++counters_.losses;
  recovery_attempts_ = 0;
  log_(config_.name + ": reader lost: " + why);
  emit(EventKind::reader_lost, std::nullopt, std::nullopt, why);
  recover(now);
}

void Reader::recover(Steady::time_point now) {
  ++recovery_attempts_;
  struct Step {
    const char *what;
    std::uint64_t ReaderCounters::*counter;
  };
  const Step steps[] = {{"re-initialised", &ReaderCounters::recovered_reinit},
                        {"SoftReset", &ReaderCounters::recovered_softreset},
                        {"RST pin pulse", &ReaderCounters::recovered_rst_pin}};
  std::string last;
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 0) {
        try {
          port_->open();
        } catch (const PortError &e) {
          last = e.what();
          break;  // without the bus, the other steps cannot reach the chip
        }
      }
      if (i == 1) port_->soft_reset();
      if (i == 2 && !port_->pulse_reset_pin()) break;
      port_->init();
      last = diagnose();
    } catch (const PortError &e) {
      last = e.what();
    }
    if (last.empty()) {
      ++(counters_.*steps[i].counter);
      lost_ = false;
      log_(config_.name + ": reader back (" + steps[i].what + ")");
      emit(EventKind::reader_back, std::nullopt, std::nullopt, steps[i].what);
      next_poll_ = now;
      poll_again_ = true;
      next_health_ = now + health_interval_;
      return;
    }
  }
  if (recovery_attempts_ == 1 || recovery_attempts_ % 60 == 0)
    log_(config_.name + ": still lost after " + std::to_string(recovery_attempts_) + " attempt(s): " + last);
  next_recovery_ = now + retry_interval(health_interval_);
}

void Reader::poll(Steady::time_point now, bool with_check) {
  ++counters_.polls;
  Scan scan;
  std::string check_why;
  bool suspect = false;
  try {
    scan = with_check ? port_->scan_checked(check_why) : port_->scan();
    suspect = !scan.chip_ok;
  } catch (const PortError &e) {
    suspect = true;
    scan.fault = e.what();
  }
  // The health check made with this poll found the chip changed: a second
  // check decides whether it is lost, and the poll's cards are not believed
  // either way.
  if (!check_why.empty()) {
    const std::string why = diagnose(check_why);
    if (!why.empty()) go_lost(now, why);
    return;
  }
  // A poll that went wrong, or that misses a card thought present, is only
  // believed after the chip has been checked at once: a chip that reset
  // itself (its timer stopped, the antenna off) or went silent must not look
  // like cards leaving, nor keep the reader blind until the next health check.
  if (suspect || presence_.would_miss(scan.cards)) {
    if (suspect) ++counters_.poll_faults;
    std::string why = diagnose();
    if (!why.empty()) {
      go_lost(now, why);
      return;
    }
    if (suspect) {
      ++counters_.transient_faults;
      if (counters_.transient_faults == 1 || counters_.transient_faults % 600 == 0)
        log_(config_.name + ": poll: " + scan.fault + "; the chip's check found nothing wrong (" +
             std::to_string(counters_.transient_faults) + " transient fault(s))");
      return;
    }
  }
  for (auto &change : presence_.poll(now, scan.cards)) {
    std::optional<nlohmann::ordered_json> ndef;
    if (config_.ndef && change.kind == EventKind::arrived) ndef = read_ndef(change.card, now);
    emit(change.kind, std::move(change.card), change.present, {}, std::move(ndef));
  }
  // The HLTA after the events, so that they do not wait for it; a failure
  // here shows in the next poll or check.
  try {
    port_->end_poll();
  } catch (const PortError &) {}
}

nlohmann::ordered_json Reader::read_ndef(const Card &card, Steady::time_point poll_start) {
  // Bounded from the poll's start, so that cards arriving together share
  // the time; whatever goes wrong, the card arrives now, with "ndef":null.
  NdefRead r;
  try {
    r = port_->read_ndef(card, poll_start + ndef_read_time);
  } catch (const PortError &e) {
    r = {std::nullopt, e.what()};
  }
  if (r.records) return std::move(*r.records);
  log_(config_.name + ": " + format_uid(card.uid, UidFormat::lower) + ": no NDEF message: " + r.why);
  return nullptr;
}

}  // namespace rc522d
