// rfid_spi_poll: SPI transport; init result not tested; probe through spi_read; poll loop.
#include "poll_loop.h"
#include "spi.h"

int main() {
  tool_line_buffered_stdout();
  PollValues values = poll_values();
  spi_init();
  tool_probe(spi_read);
  tool_bring_up();
  poll_loop(values);
}
