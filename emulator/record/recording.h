// A recording of a program's register traffic: one register access a line,
// in a text format a person can read and diff (docs/recordings.md).
//
//   # rc522-sim recording 1                      header: comment lines
//   # program: rfid_spi_poll
//   # cycles: 3                                  (made on the emulator with --cycles)
//   = 0.0 open spi /dev/spidev1.0 -> fd 3        an event: not a register access
//   = 0.1 spi-config SPI_IOC_WR_MODE 0x0 -> ok
//        1        12.4 spi      R 0x1F SerialSpeedReg  0xEB
//        2        30.0 i2c:0x28 W 0x01 CommandReg      0x0F
//        3        61.2 i2c:0x28 R 0x37 VersionReg      fail ENXIO
//        4        80.0 chardev  R 0x37 VersionReg      0x92 ret 2
//       17       901.5 spi      W 0x09 FIFODataReg     **        (a redacted write)
//   # end: exit status 0
//
// An access line: number (from 1), microseconds since the program started,
// bus (i2c with the 7-bit address), R or W, register, its name, then the
// value read or written, "fail ERRNO" when the bus call failed, or "**" for a
// written value that was removed (it matches any value on replay).  A
// character-device read whose driver returned something other than 0 carries
// "ret N".
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "bus.h"

namespace rec {

using Bus = sim::Bus;  // the emulator's one bus enum
using Op = sim::Op;

const char *bus_word(Bus bus);  // "spi", "i2c", "chardev"

struct Access {
  long number = 0;
  double time_us = 0;
  Bus bus = Bus::Spi;
  std::uint16_t i2c_address = 0;
  Op op = Op::Read;
  std::uint8_t reg = 0;
  std::uint8_t value = 0;
  bool redacted = false;  // a written value shown as "**"
  int error = 0;          // errno of a failed bus call, 0 if it succeeded
  long ret = 0;           // character-device read: the driver's result when not 0
};

struct OpenEvent {
  Bus bus = Bus::Spi;
  std::string path;
  int error = 0;  // 0: opened
};

enum class End { Unknown, Exit, Signal };

struct Recording {
  std::string program;                // "# program:" of the header
  long cycles = 0;                    // "# cycles:": the emulator stopped the program after them
  std::vector<std::string> settings;  // "# setting: NAME=VALUE" lines, in order
  std::vector<Access> accesses;
  std::vector<OpenEvent> opens;
  std::vector<int> spi_config_errors;  // one per SPI configuration request, 0 = ok
  End end = End::Unknown;
  int end_code = 0;  // exit status or signal number
};

// "ENXIO" for ENXIO; "E123" for a number without a name.  errno_number is the inverse (0 if unknown).
std::string errno_name(int error);
int errno_number(const std::string &name);

// The bus column: "spi", "i2c:0x28", "chardev".
std::string bus_column(const Access &a);
// The part of an access line after number and time: "spi R 0x1F SerialSpeedReg 0xEB".
std::string describe(const Access &a);
// A whole access line, without the line end.
std::string format_access(const Access &a);

// Parses one access line (not a comment or event); false with what is wrong.
bool parse_access_line(const std::string &line, Access &out, std::string &error);

// Parses a recording; on failure false with "line N: what is wrong".
bool parse_recording(std::istream &in, Recording &out, std::string &error);
// Reads a file; messages name the file.
bool load_recording(const std::string &path, Recording &out, std::string &error);

// Replaces the six sector-key bytes of every authentication by "**": the
// 3rd to 8th of a run of FIFODataReg writes that starts with 0x60 or 0x61
// (command, block, six key bytes, four UID bytes), or whose first write
// failed.  Over-redacting another frame costs nothing (** matches any value
// on replay); leaving a key byte would.  Returns how many keys it removed.
int redact_keys(std::vector<Access> &accesses);

}  // namespace rec
