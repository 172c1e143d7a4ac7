/*
 * Computes a session number, a frame duration and a CRC_A purely from the arguments, so both ends
 * of the simulated link get equal results from equal inputs.
 */
#include "air.h"

#include "mix.h"

namespace sim {

std::uint64_t crypto_session(const std::uint8_t key[6], const std::uint8_t uid4[4], std::uint32_t nt,
                             std::uint32_t nr) {
  // A keyed mix (splitmix64 rounds); stands in for the Crypto1 state after
  // the three-pass authentication.  Only equality matters.
  std::uint64_t x = 0;
  for (int i = 0; i < 6; ++i) x = (x << 8) | key[i];
  x ^= std::uint64_t(load_be32(uid4)) << 32;
  x ^= (std::uint64_t(nt) << 16) ^ std::uint64_t(nr) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 3; ++i) {
    std::uint64_t state = x;
    x = splitmix64(state);
  }
  // 0 marks a plain frame in AirFrame::session, so a mix that comes out as 0 becomes 1.
  return x ? x : 1;
}

// A 7-bit frame has no parity bit: 1 + 7 + 0 + 1 = 9 bit times, about 85 us.
double air_time_us(std::size_t bits) {
  const std::size_t parity = bits / 8;
  return double(1 + bits + parity + 1) * kEtuUs;
}

std::uint16_t crc_a(const std::uint8_t *data, std::size_t len) {
  std::uint16_t crc = 0x6363;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t b = data[i] ^ std::uint8_t(crc & 0xFF);
    b = std::uint8_t(b ^ (b << 4));
    crc = std::uint16_t((crc >> 8) ^ (std::uint16_t(b) << 8) ^ (std::uint16_t(b) << 3) ^ (b >> 4));
  }
  return crc;
}

}  // namespace sim
