// rfid_launcher: SPI transport; ends with -1 when the bus cannot be opened or
// configured; probe through spi_read; card-triggered launcher loop.
#include "launcher_loop.h"
#include "spi.h"

int main() {
  tool_line_buffered_stdout();
  LauncherValues values;
  if (spi_init() == 0) return -1;
  tool_probe(spi_read);
  tool_bring_up();
  launcher_loop(values);
}
