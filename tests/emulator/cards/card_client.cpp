// A reader program for the card-file tests: it drives the emulated chip
// through the character device (register reads and writes, as a kernel
// driver's node takes them), activates the one card in the field and runs
// one operation on a Type 2 tag:
//   read PAGE         prints the 16 bytes READ returns, in hexadecimal
//   write PAGE HEX    WRITE of 4 bytes; prints "ack" or "nak X"
//   auth HEX          PWD_AUTH; prints the PACK, or "no answer"
//   counter           READ_CNT 02h; prints the 3 bytes
// Exit status 0 when the card answered, 1 otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rfid_config.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t CommandReg = 0x01, ComIrqReg = 0x04, ErrorReg = 0x06, FIFODataReg = 0x09, FIFOLevelReg = 0x0A,
                       ControlReg = 0x0C, BitFramingReg = 0x0D, ModeReg = 0x11, TxControlReg = 0x14, TxASKReg = 0x15,
                       TModeReg = 0x2A, TPrescalerReg = 0x2B, TReloadRegL = 0x2D;
constexpr std::uint8_t Idle = 0x00, Transceive = 0x0C, StartSend = 0x80, FlushBuffer = 0x80, RxIRq = 0x20,
                       TimerIRq = 0x01;

int fd = -1;

void w(std::uint8_t reg, std::uint8_t v) {
  const std::uint8_t b[2] = {reg, v};
  if (::write(fd, b, 2) != 2) std::exit(1);
}
std::uint8_t r(std::uint8_t reg) {
  std::uint8_t b[2] = {reg, 0};
  if (::read(fd, b, 2) < 0) std::exit(1);
  return b[1];
}

std::uint16_t crc_a(const Bytes &d) {
  std::uint16_t crc = 0x6363;
  for (std::uint8_t byte : d) {
    std::uint8_t b = std::uint8_t(byte ^ (crc & 0xFF));
    b = std::uint8_t(b ^ (b << 4));
    crc = std::uint16_t((crc >> 8) ^ (std::uint16_t(b) << 8) ^ (std::uint16_t(b) << 3) ^ (b >> 4));
  }
  return crc;
}
Bytes with_crc(Bytes d) {
  const std::uint16_t c = crc_a(d);
  d.push_back(std::uint8_t(c));
  d.push_back(std::uint8_t(c >> 8));
  return d;
}

// One Transceive; the FIFO afterwards (empty without an answer) and RxLastBits.
Bytes transceive(const Bytes &data, std::size_t bits, std::uint8_t *last_bits = nullptr) {
  w(CommandReg, Idle);
  w(ComIrqReg, 0x7F);
  w(FIFOLevelReg, FlushBuffer);
  for (std::size_t i = 0; i < (bits + 7) / 8; ++i) w(FIFODataReg, data[i]);
  w(CommandReg, Transceive);
  w(BitFramingReg, std::uint8_t(StartSend | (bits % 8)));
  bool answered = false;
  for (int i = 0; i < 2000 && !answered; ++i) {
    const std::uint8_t irq = r(ComIrqReg);
    if (irq & TimerIRq) break;
    answered = irq & RxIRq;
  }
  w(BitFramingReg, 0);
  if (!answered || r(ErrorReg) & 0x13) return {};
  Bytes fifo(r(FIFOLevelReg));
  for (std::uint8_t &b : fifo) b = r(FIFODataReg);
  if (last_bits) *last_bits = r(ControlReg) & 0x07;
  return fifo;
}

bool activate() {
  if (transceive({0x52}, 7).size() != 2) return false;
  for (std::uint8_t sel : {std::uint8_t(0x93), std::uint8_t(0x95), std::uint8_t(0x97)}) {
    const Bytes cl = transceive({sel, 0x20}, 16);
    if (cl.size() != 5) return false;
    Bytes f = {sel, 0x70};
    f.insert(f.end(), cl.begin(), cl.end());
    const Bytes sak = transceive(with_crc(f), 72);
    if (sak.size() != 3) return false;
    if (!(sak[0] & 0x04)) return true;
  }
  return false;
}

std::string hex(const Bytes &b) {
  std::string s;
  char x[3];
  for (std::uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02X", v);
    s += x;
  }
  return s;
}

Bytes unhex(const std::string &s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A command with CRC_A; the answer without its CRC_A, or the 4-bit code as one byte.
Bytes command(const Bytes &cmd, bool *four_bits) {
  std::uint8_t last = 0;
  const Bytes c = with_crc(cmd);
  Bytes a = transceive(c, c.size() * 8, &last);
  *four_bits = a.size() == 1 && last == 4;
  if (!*four_bits && a.size() >= 2) a.resize(a.size() - 2);
  return a;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  fd = ::open(RFID_CHARDEV, O_RDWR);
  if (fd < 0) return 1;
  w(ModeReg, 0x3D);
  w(TReloadRegL, 0x1E);
  w(TModeReg, 0x8D);
  w(TPrescalerReg, 0x3E);
  w(TxASKReg, 0x40);
  w(TxControlReg, 0x83);
  if (!activate()) {
    std::printf("no card\n");
    return 1;
  }
  const std::string op = argv[1];
  bool four = false;
  if (op == "read" && argc == 3) {
    const Bytes d = command({0x30, std::uint8_t(std::stoul(argv[2], nullptr, 0))}, &four);
    if (four || d.size() != 16) return 1;
    std::printf("%s\n", hex(d).c_str());
  } else if (op == "write" && argc == 4) {
    Bytes cmd = {0xA2, std::uint8_t(std::stoul(argv[2], nullptr, 0))};
    const Bytes data = unhex(argv[3]);
    cmd.insert(cmd.end(), data.begin(), data.end());
    const Bytes a = command(cmd, &four);
    if (!four) return 1;
    if (a[0] == 0x0A) std::printf("ack\n");
    else std::printf("nak %X\n", a[0]);
  } else if (op == "auth" && argc == 3) {
    Bytes cmd = {0x1B};
    const Bytes pwd = unhex(argv[2]);
    cmd.insert(cmd.end(), pwd.begin(), pwd.end());
    const Bytes a = command(cmd, &four);
    std::printf("%s\n", a.empty() ? "no answer" : hex(a).c_str());
  } else if (op == "counter") {
    const Bytes a = command({0x39, 0x02}, &four);
    if (four || a.size() != 3) return 1;
    std::printf("%s\n", hex(a).c_str());
  } else {
    return 2;
  }
  return 0;
}
