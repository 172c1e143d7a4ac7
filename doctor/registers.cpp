// Register names of the MFRC522 for the --verbose lines.
#include "doctor.h"

namespace doctor {

// Turns a register address into its name by direct lookup in a static table, so the returned
// pointer stays valid and needs no freeing.
const char *register_name(std::uint8_t reg) {
  // The position is the address, so reserved addresses need entries too: with six to a row,
  // AutoTestReg opens the tenth row at 54, which is 0x36. Dropping one would shift every later
  // name and leave a null pointer at the end.
  static constexpr const char *names[64] = {
      "Reserved00",     "CommandReg",     "ComIEnReg",     "DivIEnReg",       "ComIrqReg",      "DivIrqReg",
      "ErrorReg",       "Status1Reg",     "Status2Reg",    "FIFODataReg",     "FIFOLevelReg",   "WaterLevelReg",
      "ControlReg",     "BitFramingReg",  "CollReg",       "Reserved0F",      "Reserved10",     "ModeReg",
      "TxModeReg",      "RxModeReg",      "TxControlReg",  "TxASKReg",        "TxSelReg",       "RxSelReg",
      "RxThresholdReg", "DemodReg",       "Reserved1A",    "Reserved1B",      "MfTxReg",        "MfRxReg",
      "Reserved1E",     "SerialSpeedReg", "Reserved20",    "CRCResultRegM",   "CRCResultRegL",  "Reserved23",
      "ModWidthReg",    "Reserved25",     "RFCfgReg",      "GsNReg",          "CWGsPReg",       "ModGsPReg",
      "TModeReg",       "TPrescalerReg",  "TReloadRegH",   "TReloadRegL",     "TCounterValRegH", "TCounterValRegL",
      "Reserved30",     "TestSel1Reg",    "TestSel2Reg",   "TestPinEnReg",    "TestPinValueReg", "TestBusReg",
      "AutoTestReg",    "VersionReg",     "AnalogTestReg", "TestDAC1Reg",     "TestDAC2Reg",    "TestADCReg",
      "Reserved3C",     "Reserved3D",     "Reserved3E",    "Reserved3F"};
  // A byte can reach 255 but the table ends at 0x3F, so 0x40 and above give "?".
  return reg < 64 ? names[reg] : "?";
}

}  // namespace doctor
