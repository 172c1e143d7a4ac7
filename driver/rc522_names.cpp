// The MFRC522's register names by address.  Reserved addresses are named
// "Reserved" and their address in hex, without a suffix, so that they cannot
// be read as a high/low byte like TReloadRegH.
#include "rc522_names.h"

namespace rc522 {

namespace {

constexpr const char *kNames[kRegisterCount] = {
    "Reserved00",     "CommandReg",     "ComIEnReg",     "DivIEnReg",     "ComIrqReg",       "DivIrqReg",
    "ErrorReg",       "Status1Reg",     "Status2Reg",    "FIFODataReg",   "FIFOLevelReg",    "WaterLevelReg",
    "ControlReg",     "BitFramingReg",  "CollReg",       "Reserved0F",    "Reserved10",      "ModeReg",
    "TxModeReg",      "RxModeReg",      "TxControlReg",  "TxASKReg",      "TxSelReg",        "RxSelReg",
    "RxThresholdReg", "DemodReg",       "Reserved1A",    "Reserved1B",    "MfTxReg",         "MfRxReg",
    "Reserved1E",     "SerialSpeedReg", "Reserved20",    "CRCResultRegM", "CRCResultRegL",   "Reserved23",
    "ModWidthReg",    "Reserved25",     "RFCfgReg",      "GsNReg",        "CWGsPReg",        "ModGsPReg",
    "TModeReg",       "TPrescalerReg",  "TReloadRegH",   "TReloadRegL",   "TCounterValRegH", "TCounterValRegL",
    "Reserved30",     "TestSel1Reg",    "TestSel2Reg",   "TestPinEnReg",  "TestPinValueReg", "TestBusReg",
    "AutoTestReg",    "VersionReg",     "AnalogTestReg", "TestDAC1Reg",   "TestDAC2Reg",     "TestADCReg",
    "Reserved3C",     "Reserved3D",     "Reserved3E",    "Reserved3F"};

}  // namespace

const char *register_name(std::uint8_t reg) { return reg < kRegisterCount ? kNames[reg] : "InvalidReg"; }

}  // namespace rc522
