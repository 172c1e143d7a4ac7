// The MFRC522's register names, spelled as rc522.h spells its constants
// (CRCResultRegM for the CRC result's high byte), for every tool that prints
// a register: rc522-doctor --verbose, rc522-sim traces and recordings.
#pragma once

#include <cstdint>

namespace rc522 {

// Number of register addresses (6 address bits).
constexpr std::uint8_t kRegisterCount = 0x40;

// "CommandReg", "Reserved1E", ...; "InvalidReg" for an address of 40h and above.
const char *register_name(std::uint8_t reg);

}  // namespace rc522
