// What travels over the 13.56 MHz field between the emulated MFRC522 and the
// emulated cards.  The chip model (emulator/chip) produces AirFrames and
// consumes AirReplies; the card models (emulator/cards) implement Field.
//
// Crypto1 is not modelled bit for bit.  A MIFARE Classic authentication
// yields a session value that both ends derive from the key, the UID and the
// two nonces (crypto_session); an enciphered frame carries the session it was
// enciphered under.  A frame whose session does not match the receiver's is
// garbage to it, which is what a real card or chip sees when the two Crypto1
// states differ (wrong key, or the reader cleared MFCrypto1On while the card
// is still authenticated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr std::size_t kAirMaxBytes = 64;  // nothing on this link exceeds the FIFO
constexpr double kEtuUs = 128.0 / 13.56;  // one bit at 106 kbit/s, 9.44 us

struct AirFrame {
  std::uint8_t data[kAirMaxBytes] = {};
  std::size_t bits = 0;       // data bits; a short frame (REQA/WUPA) has 7
  std::uint64_t session = 0;  // 0: plain; else the Crypto1 session it is enciphered under
};

struct AirReply {
  bool answered = false;  // some card modulated the field
  std::uint8_t data[kAirMaxBytes] = {};
  std::size_t bits = 0;       // data bits received (a 4-bit ACK has 4)
  std::uint64_t session = 0;  // 0: plain; else the session the card enciphered it under
  bool collision = false;     // two cards sent different bits
  std::size_t coll_bit = 0;   // 0-based index of the first collided data bit
  bool parity_error = false;
  bool protocol_error = false;  // bad SOF or wrong length in a protocol exchange
  double delay_us = 0;          // frame delay time: end of the PCD frame to the answer's start bit
};

// The RF field and every card in it.
class Field {
 public:
  virtual ~Field() = default;
  // The antenna drivers switched on or off (TxControlReg Tx1RFEn/Tx2RFEn).
  // Switching off powers every card down.
  virtual void set_rf(bool on, double now_us) = 0;
  // One frame from the reader; the answer of the cards in the field, if any.
  virtual AirReply exchange(const AirFrame &frame, double now_us) = 0;
};

// Session value of one MIFARE Classic authentication (never 0).
std::uint64_t crypto_session(const std::uint8_t key[6], const std::uint8_t uid4[4], std::uint32_t nt, std::uint32_t nr);

// On-air duration of a frame of `bits` data bits at 106 kbit/s: start bit,
// one parity bit after each whole byte, end of frame.
double air_time_us(std::size_t bits);

// CRC_A of ISO/IEC 14443-3 (preset 0x6363, reflected 0x8408), as sent: low byte first.
std::uint16_t crc_a(const std::uint8_t *data, std::size_t len);

}  // namespace sim
