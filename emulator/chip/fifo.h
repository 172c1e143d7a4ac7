// The 64-byte FIFO buffer between the host interface and the chip's units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class Fifo {
 public:
  static constexpr std::size_t kSize = 64;

  // Stores one byte; false (byte lost) when the FIFO is full.
  bool push(std::uint8_t value);
  // Removes the oldest byte.  Reading an empty FIFO is not described for
  // the chip; this model returns 00h and the level stays 0.
  std::uint8_t pop();
  // FlushBuffer: both pointers back to the start, level 0.
  void flush();
  // The i-th oldest byte, without removing it (i < level()).
  std::uint8_t peek(std::size_t i) const { return data_[(head_ + i) % kSize]; }
  std::size_t level() const { return level_; }
  bool empty() const { return level_ == 0; }
  bool full() const { return level_ == kSize; }

 private:
  std::uint8_t data_[kSize] = {};
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t level_ = 0;
};

}  // namespace sim
