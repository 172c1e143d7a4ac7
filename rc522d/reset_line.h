// The chip's RST pin (NRSTPD) as the reader port drives it: one output line,
// set low and high.  gpio_reset_line() is libgpiod's, in gpio_v1.cpp or
// gpio_v2.cpp (the one that matches the installed libgpiod); tests give a
// double.
#pragma once

#include <memory>

#include "config.h"

namespace rc522d {

class ResetLine {
 public:
  virtual ~ResetLine() = default;
  // Drives the line; the first call requests it as an output (high until
  // then set).  Throws PortError naming the chip and the system's reason.
  virtual void set(bool high) = 0;
};

// The line of pin on its GPIO chip; nothing is opened before the first set().
std::unique_ptr<ResetLine> gpio_reset_line(const ResetPin &pin);

}  // namespace rc522d
