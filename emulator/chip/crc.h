// The CRC coprocessor: CRC-16 with the CCITT polynomial x^16 + x^12 + x^5 + 1
// as ISO/IEC 14443-3 uses it (data LSB first), preset chosen by
// ModeReg.CRCPreset, optionally MSB first (ModeReg.MSBFirst).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class CrcUnit {
 public:
  // Preset for ModeReg.CRCPreset 00, 01, 10, 11.
  static std::uint16_t preset_value(std::uint8_t crc_preset_bits);
  // One-shot CRC of a byte string, as the transmitter appends it (TxCRCEn)
  // and the receiver checks it (RxCRCEn).
  static std::uint16_t compute(const std::uint8_t *data, std::size_t len, std::uint8_t crc_preset_bits, bool msb_first);

  void start(std::uint8_t crc_preset_bits, bool msb_first);
  void feed(std::uint8_t byte);
  // Value of CRCResultReg: high byte in 21h, low byte in 22h.
  std::uint16_t result() const;
  void reset();  // CRCResultReg back to FFFFh

 private:
  std::uint16_t state_ = 0xFFFF;
  bool msb_first_ = false;
};

}  // namespace sim
