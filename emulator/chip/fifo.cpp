/*
 * Ring buffer: the write slot is derived from head_ and level_, so push moves only the level.
 */
#include "fifo.h"

namespace sim {

bool Fifo::push(std::uint8_t value) {
  if (full()) return false;
  data_[(head_ + level_) % kSize] = value;
  ++level_;
  return true;
}

std::uint8_t Fifo::pop() {
  if (empty()) return 0x00;
  const std::uint8_t value = data_[head_];
  head_ = (head_ + 1) % kSize;
  --level_;
  return value;
}

void Fifo::flush() {
  head_ = 0;
  level_ = 0;
}

}  // namespace sim
