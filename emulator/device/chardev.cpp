// Character-device front-end: the emulated kernel driver behind the node.
// read(fd, {reg, x}, 2) reads register reg into byte 1 and returns 0 (the
// contract the programs' driver relies on); write(fd, {reg, value}, 2)
// writes the register and returns 2, like any write().  Other sizes and
// register numbers above 0x3F get EINVAL; a failing access, or one after the
// chip was unplugged, gets EIO.  With no chip from the start (chip none) the
// driver reads 00h, as one bound to an empty SPI bus does.
#include <cerrno>
#include <cstdint>

#include "frontends.h"
#include "trace.h"

namespace sim {

ssize_t chardev_read(Session &s, void *buf, std::size_t count) {
  auto *msg = static_cast<std::uint8_t *>(buf);
  if (count != 2 || msg[0] > 0x3F) return -EINVAL;
  if (!s.begin_access(Bus::Chardev)) {
    trace("chardev: read access %ld fails (EIO)", s.access_count());
    return -EIO;
  }
  if (s.unplugged()) {
    trace("chardev: read access %ld fails, no chip (EIO)", s.access_count());
    return -EIO;
  }
  msg[1] = s.read(msg[0]);
  return 0;
}

ssize_t chardev_write(Session &s, const void *buf, std::size_t count) {
  const auto *msg = static_cast<const std::uint8_t *>(buf);
  if (count != 2 || msg[0] > 0x3F) return -EINVAL;
  if (!s.begin_access(Bus::Chardev)) {
    trace("chardev: write access %ld fails (EIO)", s.access_count());
    return -EIO;
  }
  if (s.unplugged()) {
    trace("chardev: write access %ld fails, no chip (EIO)", s.access_count());
    return -EIO;
  }
  s.write(msg[0], msg[1]);
  return 2;
}

}  // namespace sim
