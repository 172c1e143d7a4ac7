#include "timer.h"

#include <cmath>

namespace sim {

double Timer::tick_us(std::uint16_t prescaler, bool prescal_even) {
  const double divider = 2.0 * prescaler + (prescal_even ? 2.0 : 1.0);
  return divider / kFcMHz;
}

void Timer::start(double now_us, std::uint16_t reload, double tick_us, bool auto_restart) {
  running_ = true;
  start_us_ = now_us;
  reload_ = reload;
  tick_us_ = tick_us;
  auto_restart_ = auto_restart;
}

void Timer::stop(double now_us) {
  if (!running_) return;
  held_ = counter(now_us);
  running_ = false;
}

// The counter shows TReloadVal, TReloadVal-1, ..., 0, one tick each; the
// tick after the one showing 0 is the underflow that sets TimerIRq.  The
// delay is therefore (TReloadVal + 1) ticks.
double Timer::expiry() const {
  if (!running_) return kNever;
  return start_us_ + (double(reload_) + 1.0) * tick_us_;
}

void Timer::expire() {
  if (!running_) return;
  if (auto_restart_) {
    start_us_ = expiry();
  } else {
    running_ = false;
    held_ = 0;
  }
}

void Timer::skip_periods(double n) {
  if (running_) start_us_ += n * (double(reload_) + 1.0) * tick_us_;
}

std::uint16_t Timer::counter(double now_us) const {
  if (!running_) return held_;
  const double ticks = std::floor((now_us - start_us_) / tick_us_);
  if (ticks <= 0) return reload_;
  if (ticks >= reload_) return 0;
  return std::uint16_t(reload_ - std::uint16_t(ticks));
}

void Timer::reset() { *this = Timer(); }

}  // namespace sim
