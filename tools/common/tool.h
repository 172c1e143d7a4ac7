// Start-up pieces shared by the five programs: output buffering, the probe
// lines, the chip bring-up and the working values every loop keeps.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rc522.h"

// The working values of a loop; main owns them for the life of the process.
struct WorkingValues {
  std::uint8_t card_type[2] = {0, 0};  // ATQA, written by PcdRequest on success
  std::uint8_t serial[4] = {0, 0, 0, 0};  // cascade-level-1 serial, written by PcdAnticoll
  std::uint8_t status = 0;
  std::uint8_t version = 0;
};

// Standard output is line-buffered also into a pipe or a file, so that every
// finished line is out before the process is killed or starts a command.
void tool_line_buffered_stdout();

// The probe: SerialSpeedReg and VersionReg read through the transport's own
// read function (not ReadRawRC), each value printed right after its read.
template <typename ReadFn>
void tool_probe(ReadFn read) {
  const unsigned serial_speed = static_cast<unsigned>(read(SerialSpeedReg));
  std::printf("addr:0x1f, value=0x%x\n", serial_speed);
  const unsigned version = static_cast<unsigned>(read(VersionReg));
  std::printf("addr:0x37, value=0x%x\n", version);
}

// PcdReset (with its seven echo lines) and PcdAntennaOn; results not examined.
void tool_bring_up();

// Reads VersionReg through the driver and prints the version line.
void tool_print_version(WorkingValues &values);
