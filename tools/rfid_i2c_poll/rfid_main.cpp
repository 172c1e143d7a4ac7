// rfid_i2c_poll: I2C transport; ends with -1 when the bus cannot be opened;
// probe through i2c_read; poll loop.
#include "i2c-bus.h"
#include "poll_loop.h"

int main() {
  tool_line_buffered_stdout();
  PollValues values = poll_values();
  if (i2c_init() == 0) return -1;
  tool_probe(i2c_read);
  tool_bring_up();
  poll_loop(values);
}
