// The RST line through libgpiod 1 (Debian 12): the chip looked up by name,
// number or path, one line requested as an output.
#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "port.h"
#include "reset_line.h"

namespace rc522d {
namespace {

// Drives one reset line through libgpiod 1. Construction touches no hardware: the first set opens
// the chip and requests the line, and later calls reuse both. A failing step throws PortError with
// errno's text, and the next set resumes with what is still missing.
class GpiodV1Line final : public ResetLine {
 public:
  explicit GpiodV1Line(const ResetPin &pin) : pin_(pin) {}
  ~GpiodV1Line() override {
    if (line_) gpiod_line_release(line_);
    if (chip_) gpiod_chip_close(chip_);
  }
  GpiodV1Line(const GpiodV1Line &) = delete;
  GpiodV1Line &operator=(const GpiodV1Line &) = delete;

  void set(bool high) override {
    if (!line_) request();
    if (gpiod_line_set_value(line_, high ? 1 : 0) < 0) fail(high ? "set high" : "set low");
  }

 private:
  void request() {
    if (!chip_) chip_ = gpiod_chip_open_lookup(pin_.chip.c_str());
    if (!chip_) fail("open");
    gpiod_line *line = gpiod_chip_get_line(chip_, pin_.line);
    if (!line) fail("get line " + std::to_string(pin_.line));
    // The line starts high, before set applies the level it was asked for.
    if (gpiod_line_request_output(line, "rc522d", 1) < 0)
      fail("request line " + std::to_string(pin_.line) + " as output");
    // Kept only after the request succeeded, so line_ being set means the line is held.
    line_ = line;
  }
  [[noreturn]] void fail(const std::string &what) const {
    const int err = errno;
    throw PortError(pin_.chip + ": " + what + ": " + std::strerror(err));
  }

  ResetPin pin_;
  gpiod_chip *chip_ = nullptr;
  gpiod_line *line_ = nullptr;
};

}  // namespace

std::unique_ptr<ResetLine> gpio_reset_line(const ResetPin &pin) { return std::make_unique<GpiodV1Line>(pin); }

}  // namespace rc522d
