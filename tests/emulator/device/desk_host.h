// A host for Session tests: register accesses over the emulated SPI bus (one
// begin_access per access, as the spidev front-end makes them) and the few
// exchanges the tests need to see a card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "air.h"
#include "registers.h"
#include "scenario.h"
#include "session.h"

namespace sim::test {

inline Scenario scenario_of(const std::vector<std::string> &lines) {
  Scenario sc;
  std::string text, error;
  for (const std::string &l : lines) text += l + "\n";
  EXPECT_TRUE(parse_scenario_text(sc, text, "", error)) << error;
  finish_scenario(sc);
  return sc;
}

class Host {
 public:
  explicit Host(Session &s) : s_(s) {}

  std::uint8_t read(std::uint8_t reg) {
    s_.begin_access(Bus::Spi);
    return s_.read(reg);
  }
  void write(std::uint8_t reg, std::uint8_t value) {
    s_.begin_access(Bus::Spi);
    s_.write(reg, value);
  }
  // Pauses until `ms` after the start (virtual time).
  void pause_until_ms(double ms) {
    const double d = ms * 1000.0 - s_.now_us();
    if (d > 0) s_.pause(d);
  }

  // Sends `bytes` (the last byte cut to last_bits) with the antenna on and
  // returns the answer's bytes; empty when no card answered.
  std::vector<std::uint8_t> transceive(const std::vector<std::uint8_t> &bytes, unsigned last_bits = 0) {
    write(rc::TxControlReg, 0x83);
    write(rc::CommandReg, rc::Idle);
    write(rc::ComIrqReg, 0x7F);
    write(rc::FIFOLevelReg, 0x80);
    for (std::uint8_t b : bytes) write(rc::FIFODataReg, b);
    write(rc::CommandReg, 0x0C);  // Transceive
    write(rc::BitFramingReg, std::uint8_t(0x80 | last_bits));
    std::vector<std::uint8_t> answer;
    for (int i = 0; i < 40; ++i) {       // 40 SPI accesses: 1.2 ms, far beyond any frame delay here
      if (read(rc::ComIrqReg) & 0x20) {  // RxIRq
        const std::uint8_t n = read(rc::FIFOLevelReg);
        for (std::uint8_t k = 0; k < n; ++k) answer.push_back(read(rc::FIFODataReg));
        break;
      }
    }
    write(rc::CommandReg, rc::Idle);
    return answer;
  }
  // REQA: the first ATQA byte, or -1 without an answer.  A single card that
  // answers is then selected through its cascade levels and halted, so it
  // answers REQA again only after losing power.
  int reqa_and_halt() {
    const std::vector<std::uint8_t> atqa = transceive({0x26}, 7);
    if (atqa.empty()) return -1;
    for (std::uint8_t sel = 0x93; sel <= 0x97; sel = std::uint8_t(sel + 2)) {
      const std::vector<std::uint8_t> cl = transceive({sel, 0x20});
      if (cl.size() != 5 || (read(rc::ErrorReg) & 0x08)) return atqa[0];  // CollErr: several cards
      std::vector<std::uint8_t> select = {sel, 0x70, cl[0], cl[1], cl[2], cl[3], cl[4]};
      const std::vector<std::uint8_t> sak = transceive(with_crc(select));
      if (sak.empty()) return atqa[0];
      if (!(sak[0] & 0x04)) break;  // UID complete
    }
    transceive(with_crc({0x50, 0x00}));  // HLTA: no answer
    return atqa[0];
  }

  static std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> b) {
    const std::uint16_t crc = crc_a(b.data(), b.size());
    b.push_back(std::uint8_t(crc));
    b.push_back(std::uint8_t(crc >> 8));
    return b;
  }

 private:
  Session &s_;
};

}  // namespace sim::test
