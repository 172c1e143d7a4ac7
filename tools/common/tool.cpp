/*
 * Sets up output and chip, and reads the version; setvbuf must precede other output to stdout.
 */
#include "tool.h"

void tool_line_buffered_stdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void tool_bring_up() {
  PcdReset();
  PcdAntennaOn();
}

void tool_print_version(WorkingValues &values) {
  values.version = ReadRawRC(VersionReg);
  std::printf("Version:%x\n", static_cast<unsigned>(values.version));
}
