// The chip's 16-bit down-counting timer (TModeReg, TPrescalerReg,
// TReloadReg, TCounterValReg).  Times are virtual microseconds.
#pragma once

#include <cstdint>
#include <limits>

namespace sim {

constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr double kFcMHz = 13.56;  // carrier and timer input clock

class Timer {
 public:
  // Period of one timer tick: (2*TPrescaler + 1) / 13.56 MHz, or
  // (2*TPrescaler + 2) / 13.56 MHz with DemodReg.TPrescalEven.
  static double tick_us(std::uint16_t prescaler, bool prescal_even);

  // Loads TReloadVal and starts counting down (also when already running).
  // The prescaler and reload are taken at the start; the model does not
  // follow changes of TModeReg/TPrescalerReg/TReloadReg while it runs.
  void start(double now_us, std::uint16_t reload, double tick_us, bool auto_restart);
  // Stops and holds the current count.
  void stop(double now_us);
  bool running() const { return running_; }
  // Time at which the count passes 0 (TimerIRq); kNever when stopped.
  double expiry() const;
  // Handles the expiry at expiry(): reloads with TAutoRestart, else stops at 0.
  void expire();
  // Moves a restarting timer on by n whole periods (expiries not reported).
  void skip_periods(double n);
  // TCounterValReg at now_us.
  std::uint16_t counter(double now_us) const;
  void reset();

 private:
  bool running_ = false;
  bool auto_restart_ = false;
  double start_us_ = 0;
  double tick_us_ = 1;
  std::uint16_t reload_ = 0;
  std::uint16_t held_ = 0;  // count while stopped
};

}  // namespace sim
