// The register names every tool prints (driver/rc522_names) against the
// emulator's own register map and the driver's constants: each constant is
// named, at its address, exactly as its identifier is spelled, and every
// address neither map names is a reserved one.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rc522.h"
#include "rc522_names.h"
#include "registers.h"

namespace {

using Named = std::pair<std::uint8_t, const char *>;

// Builds one table row from a single token: #reg turns the identifier into text, so the address
// and the expected spelling cannot drift apart. The namespace is a separate argument to keep it
// out of the string: NAMED(sim::rc::, CommandReg) gives {sim::rc::CommandReg, "CommandReg"}, and
// NAMED(::, CommandReg) takes the driver's constant with the same text.
#define NAMED(ns, reg) \
  Named { ns reg, #reg }

// Every register of the emulator's map (emulator/chip/registers.h).
const std::vector<Named> kEmulatorMap = {
    NAMED(sim::rc::, CommandReg),      NAMED(sim::rc::, ComIEnReg),       NAMED(sim::rc::, DivIEnReg),
    NAMED(sim::rc::, ComIrqReg),       NAMED(sim::rc::, DivIrqReg),       NAMED(sim::rc::, ErrorReg),
    NAMED(sim::rc::, Status1Reg),      NAMED(sim::rc::, Status2Reg),      NAMED(sim::rc::, FIFODataReg),
    NAMED(sim::rc::, FIFOLevelReg),    NAMED(sim::rc::, WaterLevelReg),   NAMED(sim::rc::, ControlReg),
    NAMED(sim::rc::, BitFramingReg),   NAMED(sim::rc::, CollReg),         NAMED(sim::rc::, ModeReg),
    NAMED(sim::rc::, TxModeReg),       NAMED(sim::rc::, RxModeReg),       NAMED(sim::rc::, TxControlReg),
    NAMED(sim::rc::, TxASKReg),        NAMED(sim::rc::, TxSelReg),        NAMED(sim::rc::, RxSelReg),
    NAMED(sim::rc::, RxThresholdReg),  NAMED(sim::rc::, DemodReg),        NAMED(sim::rc::, MfTxReg),
    NAMED(sim::rc::, MfRxReg),         NAMED(sim::rc::, SerialSpeedReg),  NAMED(sim::rc::, CRCResultRegM),
    NAMED(sim::rc::, CRCResultRegL),   NAMED(sim::rc::, ModWidthReg),     NAMED(sim::rc::, RFCfgReg),
    NAMED(sim::rc::, GsNReg),          NAMED(sim::rc::, CWGsPReg),        NAMED(sim::rc::, ModGsPReg),
    NAMED(sim::rc::, TModeReg),        NAMED(sim::rc::, TPrescalerReg),   NAMED(sim::rc::, TReloadRegH),
    NAMED(sim::rc::, TReloadRegL),     NAMED(sim::rc::, TCounterValRegH), NAMED(sim::rc::, TCounterValRegL),
    NAMED(sim::rc::, TestSel1Reg),     NAMED(sim::rc::, TestSel2Reg),     NAMED(sim::rc::, TestPinEnReg),
    NAMED(sim::rc::, TestPinValueReg), NAMED(sim::rc::, TestBusReg),      NAMED(sim::rc::, AutoTestReg),
    NAMED(sim::rc::, VersionReg),      NAMED(sim::rc::, AnalogTestReg),   NAMED(sim::rc::, TestDAC1Reg),
    NAMED(sim::rc::, TestDAC2Reg),     NAMED(sim::rc::, TestADCReg),
};

// Every register the driver names (driver/rc522.h).
const std::vector<Named> kDriverMap = {
    NAMED(::, CommandReg),    NAMED(::, ComIEnReg),       NAMED(::, DivIEnReg),       NAMED(::, ComIrqReg),
    NAMED(::, DivIrqReg),     NAMED(::, ErrorReg),        NAMED(::, Status1Reg),      NAMED(::, Status2Reg),
    NAMED(::, FIFODataReg),   NAMED(::, FIFOLevelReg),    NAMED(::, WaterLevelReg),   NAMED(::, ControlReg),
    NAMED(::, BitFramingReg), NAMED(::, CollReg),         NAMED(::, ModeReg),         NAMED(::, TxModeReg),
    NAMED(::, RxModeReg),     NAMED(::, TxControlReg),    NAMED(::, TxASKReg),        NAMED(::, TxSelReg),
    NAMED(::, RxSelReg),      NAMED(::, RxThresholdReg),  NAMED(::, DemodReg),        NAMED(::, MfTxReg),
    NAMED(::, MfRxReg),       NAMED(::, SerialSpeedReg),  NAMED(::, CRCResultRegM),   NAMED(::, CRCResultRegL),
    NAMED(::, ModWidthReg),   NAMED(::, RFCfgReg),        NAMED(::, GsNReg),          NAMED(::, CWGsPReg),
    NAMED(::, ModGsPReg),     NAMED(::, TModeReg),        NAMED(::, TPrescalerReg),   NAMED(::, TReloadRegH),
    NAMED(::, TReloadRegL),   NAMED(::, TCounterValRegH), NAMED(::, TCounterValRegL), NAMED(::, AutoTestReg),
    NAMED(::, VersionReg),
};

#undef NAMED

// Checks in one direction only, from the rows given to the name table. A constant missing from the
// map passed in goes unnoticed here, so a new register needs a row in its table.
void expect_named_as_spelled(const std::vector<Named> &map) {
  // EXPECT_STREQ compares the characters, not the pointers, and lets the loop go on after a
  // mismatch. The address is cast to int because a std::uint8_t would be streamed as a character.
  for (const auto &[reg, spelled] : map) EXPECT_STREQ(rc522::register_name(reg), spelled) << "address " << int(reg);
}

// The 50 rows of this map also decide which addresses EveryOtherAddressIsReserved skips.
TEST(RegisterNames, EmulatorMapSpelledAsTheNameTable) { expect_named_as_spelled(kEmulatorMap); }

// The driver's map is nine rows shorter, without the TestSel to TestADC group of test registers.
// Its own constants are read, so an address that differs from the emulator's fails here even if
// the spelling is right.
TEST(RegisterNames, DriverConstantsSpelledAsTheNameTable) { expect_named_as_spelled(kDriverMap); }

// An address the emulator's map leaves out is reserved, and named so with its
// address; none outside 6 address bits has a register's name.
TEST(RegisterNames, EveryOtherAddressIsReserved) {
  // Only the addresses matter here; the names at them are compared by the emulator map test.
  std::set<std::uint8_t> mapped;
  for (const auto &entry : kEmulatorMap) mapped.insert(entry.first);
  // An unsigned counter fits the %02X conversion below and cannot wrap at the end of a byte's
  // range.
  for (unsigned reg = 0; reg < rc522::kRegisterCount; ++reg) {
    if (mapped.count(std::uint8_t(reg)) != 0) continue;
    // "Reserved", two hex digits and the terminating zero take 11 of the 16 bytes.
    char expected[16];
    // The digits are upper case and padded to two places, so address 0Fh must read "Reserved0F"
    // and not "ReservedF" or "Reserved0f".
    std::snprintf(expected, sizeof expected, "Reserved%02X", reg);
    EXPECT_STREQ(rc522::register_name(std::uint8_t(reg)), expected);
  }
  // The first address past the map and the largest byte value: a lookup that masked the address
  // down to the map's range instead of checking it would return a register's or a reserved name
  // here.
  EXPECT_STREQ(rc522::register_name(rc522::kRegisterCount), "InvalidReg");
  EXPECT_STREQ(rc522::register_name(0xFF), "InvalidReg");
}

}  // namespace
