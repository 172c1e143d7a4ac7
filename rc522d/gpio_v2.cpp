// The RST line through libgpiod 2 (Debian 13): the chip opened by path (a
// name such as "gpiochip0" is taken as /dev/gpiochip0, a bare number N as
// /dev/gpiochipN, as libgpiod 1's lookup did), one line requested as an
// output through line settings, a line config and a request config.
#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "port.h"
#include "reset_line.h"

namespace rc522d {
namespace {

// Drives one reset line through libgpiod 2, with each library object owned by a unique_ptr whose
// Deleter calls the matching free function. Nothing is opened until the first set, which builds
// the request; later calls only change the value. A failing step throws PortError, and the next
// set tries the request again, reusing the chip if it was opened.
template <class T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Chip = std::unique_ptr<gpiod_chip, Deleter<gpiod_chip, gpiod_chip_close>>;
using Settings = std::unique_ptr<gpiod_line_settings, Deleter<gpiod_line_settings, gpiod_line_settings_free>>;
using LineConfig = std::unique_ptr<gpiod_line_config, Deleter<gpiod_line_config, gpiod_line_config_free>>;
using RequestConfig = std::unique_ptr<gpiod_request_config, Deleter<gpiod_request_config, gpiod_request_config_free>>;
using Request = std::unique_ptr<gpiod_line_request, Deleter<gpiod_line_request, gpiod_line_request_release>>;

// The slash test comes first, so a full path never gets a second /dev/ in front. "4" and
// "gpiochip4" both give /dev/gpiochip4.
std::string chip_path(const std::string &chip) {
  if (chip.find('/') != std::string::npos) return chip;
  if (chip.find_first_not_of("0123456789") == std::string::npos) return "/dev/gpiochip" + chip;
  return "/dev/" + chip;
}

class GpiodV2Line final : public ResetLine {
 public:
  explicit GpiodV2Line(const ResetPin &pin) : pin_(pin) {}

  void set(bool high) override {
    if (!request_) request();
    const gpiod_line_value value = high ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
    if (gpiod_line_request_set_value(request_.get(), pin_.line, value) < 0) fail(high ? "set high" : "set low");
  }

 private:
  void request() {
    if (!chip_) chip_.reset(gpiod_chip_open(chip_path(pin_.chip).c_str()));
    if (!chip_) fail("open");
    const std::string line = "line " + std::to_string(pin_.line);
    // These three serve only to describe the request and are freed on leaving the function, also
    // when fail throws.
    Settings settings(gpiod_line_settings_new());
    LineConfig line_config(gpiod_line_config_new());
    RequestConfig request_config(gpiod_request_config_new());
    if (!settings || !line_config || !request_config) fail("request " + line + " as output");
    // The output value is set along with the direction, so the line starts active and does not
    // pulse the other way before set applies its level.
    if (gpiod_line_settings_set_direction(settings.get(), GPIOD_LINE_DIRECTION_OUTPUT) < 0 ||
        gpiod_line_settings_set_output_value(settings.get(), GPIOD_LINE_VALUE_ACTIVE) < 0)
      fail("request " + line + " as output");
    const unsigned int offset = pin_.line;
    if (gpiod_line_config_add_line_settings(line_config.get(), &offset, 1, settings.get()) < 0) fail("get " + line);
    gpiod_request_config_set_consumer(request_config.get(), "rc522d");
    request_.reset(gpiod_chip_request_lines(chip_.get(), request_config.get(), line_config.get()));
    if (!request_) fail("request " + line + " as output");
  }
  [[noreturn]] void fail(const std::string &what) const {
    // Copied first, because building the message could change errno.
    const int err = errno;
    throw PortError(pin_.chip + ": " + what + ": " + std::strerror(err));
  }

  ResetPin pin_;
  Chip chip_;
  // Declared after chip_ and so destroyed before it: the line is released while the chip is still
  // open.
  Request request_;
};

}  // namespace

std::unique_ptr<ResetLine> gpio_reset_line(const ResetPin &pin) { return std::make_unique<GpiodV2Line>(pin); }

}  // namespace rc522d
