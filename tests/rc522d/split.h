// The words of a command given to a test as one '|'-separated option
// (--sim=COMMAND, --daemon=COMMAND: a cross build's qemu-user and its options
// first), empty words dropped.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}
