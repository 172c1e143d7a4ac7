// Byte strings for the NDEF tests, written as hex with spaces ("d1 01 0c").
#pragma once

#include <string>
#include <string_view>

#include "ndef.h"

namespace {

inline ndef::Bytes B(std::string_view spaced) {
  std::string hex;
  for (char c : spaced)
    if (c != ' ' && c != '|') hex += c;
  return ndef::parse_hex(hex);
}

inline ndef::Bytes ascii(std::string_view s) { return {s.begin(), s.end()}; }

inline ndef::Bytes cat(ndef::Bytes a, const ndef::Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace
