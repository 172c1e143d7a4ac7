// Readable names for parameterised tests, in test listings and failure messages.
//
// A case struct with a `name` member prints as that name (PrintTo below, found
// by argument-dependent lookup: this header's unnamed namespace is the
// including file's).  Other case types give a PrintTo of their own.
// ReadableName makes the test name from the printed case: letters and digits
// kept, a minus sign (a '-' before a digit that follows no letter or digit,
// as in "=-1", not the hyphen of "classic-1k") spelt "minus", every other run of
// characters one underscore, at most 80 characters.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace {

template <typename T>
concept NamedCase = requires(const T &c) {
  std::string_view(c.name);
};

template <NamedCase T>
void PrintTo(const T &c, std::ostream *os) {
  *os << c.name;
}

struct ReadableName {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T> &info) const {
    const std::string printed = testing::PrintToString(info.param);
    std::string name;
    for (std::size_t i = 0; i < printed.size() && name.size() < 80; ++i) {
      const auto ch = static_cast<unsigned char>(printed[i]);
      if (std::isalnum(ch)) {
        name += static_cast<char>(ch);
      } else if (ch == '-' && i + 1 < printed.size() && std::isdigit(static_cast<unsigned char>(printed[i + 1])) &&
                 (i == 0 || !std::isalnum(static_cast<unsigned char>(printed[i - 1])))) {
        if (!name.empty() && name.back() != '_') name += '_';
        name += "minus";
      } else if (!name.empty() && name.back() != '_') {
        name += '_';
      }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "Case" + std::to_string(info.index) : name;
  }
};

}  // namespace
