// Small byte-string and shell helpers: copying, splitting, check byte,
// filling, decimal parsing, percent-encoding, XOR scrambling, running a
// shell command.
#include "common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

namespace {

constexpr int kSplitFieldMax = SPLIT_ROW_SIZE - 1;  // room for the zero byte
constexpr int kSystemRuns = 3;
constexpr int kKeyBytes = 12;

// A double converted to int, saturated at the limits of int (truncating toward zero inside them).
int SaturatedInt(double value) {
  if (value >= static_cast<double>(INT_MAX) + 1.0) {
    return INT_MAX;
  }
  if (value <= static_cast<double>(INT_MIN) - 1.0) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

int myStrcpy(char *dst, const char *src, int start, int count) {
  if (dst == nullptr || src == nullptr) {
    return 0;
  }
  int i = 0;
  for (; i < count; ++i) {
    dst[i] = src[start + i];
  }
  dst[i] = '\0';
  return 1;
}

int myUint8cpy(std::uint8_t *dst, const std::uint8_t *src, int start, int count) {
  if (dst == nullptr || src == nullptr) {
    return 0;
  }
  int i = 0;
  for (; i < count; ++i) {
    dst[start + i] = src[i];
  }
  std::printf("%s ", reinterpret_cast<const char *>(src + i));
  return 1;
}

std::uint8_t getUint8BCC(const std::uint8_t *data, int from, int to) {
  std::uint8_t bcc = 0;
  for (int i = from; i < to; ++i) {
    bcc ^= data[i];
  }
  return bcc;
}

int padding_string(std::uint8_t *buf, int from, int to, std::uint8_t fill) {
  if (buf == nullptr) {
    return 0;
  }
  for (int i = from; i < to; ++i) {
    buf[i] = fill;
  }
  return 1;
}

int ascll2int(const char *text, int start, int end) {
  if (text == nullptr) {
    return -1;
  }
  int sum = 0;
  int power = end - start;
  for (int k = start; k <= end; ++k) {
    const int digit = static_cast<int>(static_cast<unsigned char>(text[k])) - '0';
    // A zero digit adds nothing, also where 10^power is beyond double (0 * inf would be NaN).
    const double term = digit == 0 ? 0.0 : digit * std::pow(10.0, power);
    sum = SaturatedInt(term + static_cast<double>(sum));
    --power;
  }
  return sum;
}

int mySplit(char *rows, const char *src, char sep, int len) {
  if (rows == nullptr || src == nullptr) {
    return 0;
  }
  int n = 0;
  int field = 0;
  // A field longer than a row keeps its first 511 bytes and still takes one row.
  auto store = [&](int end) {
    int count = end - field;
    if (count > kSplitFieldMax) {
      count = kSplitFieldMax;
    }
    myStrcpy(rows + static_cast<long>(SPLIT_ROW_SIZE) * n, src, field, count);
    ++n;
  };
  for (int i = 0; i < len; ++i) {
    if (src[i] == sep) {
      store(i);
      field = i + 1;
    }
  }
  store(len);
  return n;
}

int mySystem(const char *cmd) {
  for (int run = 0; run < kSystemRuns; ++run) {
    if (cmd == nullptr) {
      return 0;
    }
    const int status = std::system(cmd);
    if (status < 0) {
      std::printf("cmd: %s\t error: %s", cmd, std::strerror(errno));
      return 0;
    }
    if (WIFEXITED(status)) {
      std::printf("cmd: %s\t normal termination, exit status = %d\n", cmd, WEXITSTATUS(status));
      return 1;
    }
    if (WIFSIGNALED(status)) {
      std::printf("cmd: %s\t abnormal termination,signal number =%d\n", cmd, WTERMSIG(status));
      return 0;
    }
    if (WIFSTOPPED(status)) {
      std::printf("cmd: %s\t process stopped, signal number =%d\n", cmd, WSTOPSIG(status));
      return 0;
    }
    // None of exited, signalled or stopped: run the command again.
  }
  return 0;
}

void ascii2encode(const char *src, char *dst) {
  const std::size_t len = std::strlen(src);
  char *out = dst;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (IsAlnum(c)) {
      *out++ = static_cast<char>(c);
    } else if (c != ' ') {
      std::snprintf(out, 4, "%%%02X", static_cast<unsigned>(c));
      out += 3;
    }
  }
  *out = '\0';
}

void encryption(std::uint8_t *data, const std::uint8_t *key, int len) {
  for (int i = 0; i < len; ++i) {
    for (int k = 0; k < kKeyBytes; ++k) {
      data[i] ^= key[k];
    }
  }
}
