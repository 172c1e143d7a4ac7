// Checks shared by the emulator's parser fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cards.h"

namespace fuzz {

[[noreturn]] inline void fail(const char *target, const char *what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// What every successfully parsed card must look like.
inline void check_card(const char *target, const sim::CardConfig &c) {
  const std::size_t m = c.memory.size();
  // The memory of its kind: 64 bytes for an Ultralight up to 4096 for a 4K, the NTAGs' and EV1s' in between.
  if (m != 0 && m != sim::card_memory_bytes(c.type)) fail(target, "card memory of another size than its kind's");
  const std::size_t u = c.uid.size();
  if (u != 0 && u != 4 && u != 7 && u != 10) fail(target, "UID of an impossible length");
  if (c.atqa < -1 || c.atqa > 0xFFFF) fail(target, "ATQA outside two bytes");
  if (c.sak < -1 || c.sak > 0xFF) fail(target, "SAK outside one byte");
}

// A parser that refuses its input says why.
inline void check_refusal(const char *target, const std::string &error) {
  if (error.empty()) fail(target, "input refused without a message");
}

}  // namespace fuzz
