// rfid_i2c_poll_lite: I2C transport (lite variant); init result not tested; no probe; poll loop.
#include "i2c-bus.h"
#include "poll_loop.h"

int main() {
  tool_line_buffered_stdout();
  PollValues values = poll_values();
  i2c_init();
  tool_bring_up();
  poll_loop(values);
}
