// The doctor's checks, then what a program does when it starts (PcdReset and
// the antenna, through the driver) and one poll cycle, in one process: run
// under rc522-sim it shows whether the chip the doctor left behind reads a
// card as the programs expect.
#include <cstdio>

#include "doctor.h"
#include "poll_loop.h"
#include "devbus.h"

int main() {
  tool_line_buffered_stdout();
  doctor::Options options = doctor::default_options();
  options.bus = devbus::BusKind::spi;
  const doctor::Report report = doctor::run(options);
  std::printf("doctor: %s\n", report.failed() ? "failed" : "passed");
  try {
    devbus::SpiBus bus(devbus::default_device(devbus::BusKind::spi), devbus::default_spi_settings());
    devbus::Binding binding(bus);
    PollValues values = poll_values();
    tool_bring_up();
    poll_cycle(values);
  } catch (const devbus::Error &e) {
    std::printf("bus: %s\n", e.what());
    return 1;
  }
  return 0;
}
