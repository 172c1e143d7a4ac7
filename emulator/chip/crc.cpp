#include "crc.h"

namespace sim {

namespace {

constexpr std::uint16_t kPolyReflected = 0x8408;  // 0x1021 bit-reversed
constexpr std::uint16_t kPresets[4] = {0x0000, 0x6363, 0xA671, 0xFFFF};

std::uint8_t reverse8(std::uint8_t b) {
  b = std::uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = std::uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = std::uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

std::uint16_t reverse16(std::uint16_t v) {
  return std::uint16_t(reverse8(std::uint8_t(v >> 8)) | reverse8(std::uint8_t(v)) << 8);
}

std::uint16_t step(std::uint16_t crc, std::uint8_t byte) {
  crc ^= byte;
  for (int i = 0; i < 8; ++i) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ kPolyReflected) : std::uint16_t(crc >> 1);
  return crc;
}

}  // namespace

std::uint16_t CrcUnit::preset_value(std::uint8_t crc_preset_bits) { return kPresets[crc_preset_bits & 0x03]; }

std::uint16_t CrcUnit::compute(const std::uint8_t *data, std::size_t len, std::uint8_t crc_preset_bits,
                               bool msb_first) {
  CrcUnit unit;
  unit.start(crc_preset_bits, msb_first);
  for (std::size_t i = 0; i < len; ++i) unit.feed(data[i]);
  return unit.result();
}

// MSBFirst: each byte enters the register MSB first and the result is read
// bit-reversed.  The datasheet states only that the calculation runs MSB
// first and the result registers are reversed; this is this model's reading
// of it (the programs never set MSBFirst).
void CrcUnit::start(std::uint8_t crc_preset_bits, bool msb_first) {
  msb_first_ = msb_first;
  state_ = preset_value(crc_preset_bits);
}

void CrcUnit::feed(std::uint8_t byte) { state_ = step(state_, msb_first_ ? reverse8(byte) : byte); }

std::uint16_t CrcUnit::result() const { return msb_first_ ? reverse16(state_) : state_; }

void CrcUnit::reset() { *this = CrcUnit(); }

}  // namespace sim
