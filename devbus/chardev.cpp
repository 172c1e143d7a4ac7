// The kernel driver's character device: two-byte read() and write() messages.
#include <cerrno>

#include <unistd.h>

#include "devbus.h"

namespace devbus {
namespace {
constexpr std::size_t DevMsgLen = 2;  // register, value
}

ChardevBus::ChardevBus(std::string path) : Bus(BusKind::chardev, std::move(path)) {}

// The driver answers a read with the value in byte 1 and a result of 0 (as
// the programs expect) or of the two bytes; any other count is reported as
// EIO, since a read that moved a part of the message has no meaning here.
std::uint8_t ChardevBus::do_read(std::uint8_t reg) {
  std::uint8_t msg[DevMsgLen] = {reg, 0};
  count_system_calls(1);
  const ssize_t n = ::read(fd(), msg, DevMsgLen);
  if (n < 0) fail("read", errno);
  if (n != 0 && n != static_cast<ssize_t>(DevMsgLen)) fail("read", EIO);
  return msg[1];
}

// A write that takes fewer than both bytes is reported as EIO.
void ChardevBus::do_write(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t msg[DevMsgLen] = {reg, value};
  count_system_calls(1);
  const ssize_t n = ::write(fd(), msg, DevMsgLen);
  if (n < 0) fail("write", errno);
  if (n != static_cast<ssize_t>(DevMsgLen)) fail("write", EIO);
}

}  // namespace devbus
