// One emulated card: the ISO/IEC 14443-3 type A state machine (iso14443a.cpp)
// and the command layer above it: MIFARE Classic (mifare.cpp, with the Gen1a
// backdoor) or a Type 2 tag: Ultralight, Ultralight EV1, NTAG21x (type2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "air.h"
#include "cards.h"
#include "classic.h"

namespace sim::cards {

// What one card modulates in answer to a frame.
struct Answer {
  std::uint8_t data[kAirMaxBytes] = {};
  std::size_t bits = 0;
  std::uint64_t session = 0;
  bool parity_error = false;
};

enum class State { PowerOff, Idle, Ready, Active, Halt };

class Card {
 public:
  explicit Card(const CardConfig &cfg);

  void power_up();    // field on (or card enters a live field): IDLE
  void power_down();  // field off or card removed: POWER-OFF, everything volatile lost
  // One frame from the reader; true and `out` filled if the card answers.
  bool receive(const AirFrame &frame, Answer &out);

  State state() const { return state_; }
  bool halted_before() const { return halted_; }  // READY*/ACTIVE*: errors lead to HALT
  int cascade_level() const { return level_; }    // 1-3 while READY
  bool authenticated() const { return phase_ == Phase::Authenticated; }
  const std::vector<std::uint8_t> &memory() const { return memory_; }
  const CardConfig &config() const { return cfg_; }
  // What the card keeps across a power cycle, as it stands now.
  CardConfig snapshot() const;
  bool password_authenticated() const { return pwd_auth_; }

 private:
  // Sub-states of ACTIVE for the MIFARE Classic layer.
  enum class Phase {
    None,
    AuthNonceSent,
    Authenticated,
    WriteData,
    ValueOperand,
    BackdoorHalfOpen,   // Gen1a: 40h (7 bits) acknowledged, 43h expected
    BackdoorOpen,       // Gen1a: READ/WRITE of any block without authentication
    BackdoorWriteData,  // Gen1a: WRITE acknowledged, the 16 bytes expected
    CompatWriteData,    // Type 2: COMPATIBILITY_WRITE acknowledged, the 16 bytes expected
  };

  bool activation(const AirFrame &frame, Answer &out);
  bool anticollision(const AirFrame &frame, Answer &out);
  bool select(const AirFrame &frame, Answer &out);
  bool active(const AirFrame &frame, Answer &out);
  bool type2_active(const AirFrame &frame, Answer &out);
  bool type2_nak(std::uint8_t code, Answer &out);
  bool type2_read(std::uint8_t page, Answer &out);
  bool type2_fast_read(std::uint8_t start, std::uint8_t end, Answer &out);
  bool type2_write(std::size_t page, const std::uint8_t *data, Answer &out);
  bool type2_pwd_auth(const std::uint8_t *pwd, Answer &out);
  bool type2_read_protected(std::size_t page) const;
  bool type2_writable(std::size_t page) const;
  std::uint8_t type2_access() const;  // CFG1 ACCESS byte (0 without configuration pages)
  std::size_t type2_auth0() const;    // first protected page (pages: none)
  void count_nfc_read();
  bool backdoor(const AirFrame &frame, Answer &out);
  void load_identity_from_block0();  // Gen1a: UID, BCC, SAK, ATQA as block 0 holds them
  bool authenticated_command(const AirFrame &frame, Answer &out);
  bool start_auth(std::uint8_t code, std::uint8_t block, Answer &out);
  bool auth_reader_answer(const AirFrame &frame, Answer &out);
  bool read(std::uint8_t block, Answer &out);
  bool write_first(std::uint8_t block, Answer &out);
  bool write_data(const AirFrame &frame, Answer &out);
  bool value_first(std::uint8_t code, std::uint8_t block, Answer &out);
  bool value_operand(const AirFrame &frame, Answer &out);
  bool transfer(std::uint8_t block, Answer &out);

  // The general rule: an unexpected frame or an error sends the card to IDLE,
  // or to HALT if it had been halted, without an answer.
  bool fall_back();
  bool nak(bool crc_error, Answer &out);  // answers NAK, then falls back
  bool halt();                            // HLTA accepted: HALT, no answer
  bool ack(Answer &out);
  void put_bytes(const std::uint8_t *data, std::size_t n, bool with_crc, Answer &out);

  const std::uint8_t *cascade_string(int level) const;  // 5 bytes: CLn UID bytes + BCC
  int levels() const { return int(cfg_.uid.size() == 10 ? 3 : cfg_.uid.size() == 7 ? 2 : 1); }
  std::uint16_t atqa() const;
  std::uint8_t sak() const;
  const std::uint8_t *auth_uid() const;
  bool block_exists(std::size_t block) const;
  // Memory access in the authenticated sector under the key used.
  bool data_op_allowed(std::size_t block, classic::DataOp op) const;
  bool sector_accessible(std::size_t block) const;
  std::uint8_t trailer_cond(std::size_t sector, bool *valid) const;
  std::uint32_t next_nonce();

  CardConfig cfg_;
  std::vector<std::uint8_t> memory_;
  std::uint8_t cl_[3][5] = {};  // the cascade levels as sent in anticollision

  State state_ = State::PowerOff;
  bool halted_ = false;
  int level_ = 1;
  long frames_ = 0;

  Phase phase_ = Phase::None;
  classic::Key key_ = classic::Key::A;
  std::size_t auth_sector_ = 0;
  std::uint32_t nt_ = 0;
  std::uint64_t session_ = 0;  // current Crypto1 session (0: none)
  std::uint8_t pending_block_ = 0;
  std::uint8_t pending_code_ = 0;
  bool transfer_valid_ = false;
  std::int32_t transfer_value_ = 0;
  std::uint64_t prng_ = 0;  // splitmix64 state of the nonce generator

  // Type 2 tags.
  bool pwd_auth_ = false;    // AUTHENTICATED by PWD_AUTH (left by HLTA, any error, power-down)
  bool cfg_locked_ = false;  // CFGLCK as it stood at power-up (it takes effect then)
  bool counted_ = false;     // the NFC counter has counted a READ since power-up
  std::uint32_t counters_[3] = {};
  std::uint32_t auth_failures_ = 0;
};

// Frame delay time of ISO/IEC 14443-3 for an answer to `frame`: n = 9 bit
// periods plus 84/fc or 20/fc depending on the logic value of the last bit sent.
double frame_delay_us(const AirFrame &frame);

}  // namespace sim::cards
