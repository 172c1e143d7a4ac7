// Fuzzes the utility library within each function's documented size
// contract: the harness sizes every buffer exactly as the contract asks (on
// the heap, so AddressSanitizer sees one byte too far) and compares each
// result with a plain reference computation.  mySystem is left out: it
// hands its text to the shell.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

// abort ends the process, which libFuzzer takes as a crash and keeps the input for. The text goes
// to stderr because LLVMFuzzerInitialize sends stdout to /dev/null.
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_util: %s\n", what);
  std::abort();
}

// A heap block of exactly n bytes (never a null pointer, also for n = 0),
// so that AddressSanitizer reports the first byte beyond it.
template <typename T>
struct Block {
  // Members are initialised in the order they are declared below, p and then n, so n is already
  // set when the body fills the block.
  explicit Block(std::size_t size, T fill = T()) : p(new T[size]), n(size) { std::fill(p.get(), p.get() + n, fill); }
  Block(const std::vector<std::uint8_t> &bytes) : Block(bytes.size()) {
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
  }
  T *data() { return p.get(); }
  std::unique_ptr<T[]> p;
  std::size_t n;
};

// Hands out the fuzz input piece by piece.
struct Input {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t pos = 0;
  // Past the end this yields 0 instead of failing, so a short input still gives a full set of
  // parameters.
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  // Takes what byte() has not consumed yet and moves pos to the end, so a target calls byte() for
  // its parameters first.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> v(data + pos, data + size);
    pos = size;
    return v;
  }
};

// The range comes from data[1] and data[2], which lie before pos and so are not part of the
// source. With 10 source bytes, data[1] = 25 gives start 25 % 11 = 3 and data[2] = 20 gives count
// 20 % 8 = 4: bytes 3..6 are copied, and dst has 5 bytes for them and the zero byte.
void fuzz_strcpy(Input &in) {
  std::vector<std::uint8_t> src = in.rest();
  const int n = static_cast<int>(src.size());
  const int start = n ? in.data[1] % (n + 1) : 0;
  const int count = n - start ? (in.data[2] % (n - start + 1)) : 0;
  Block<char> dst(static_cast<std::size_t>(count) + 1, '\x7f');
  Block<std::uint8_t> in_src(src);
  if (myStrcpy(dst.data(), reinterpret_cast<const char *>(in_src.data()), start, count) != 1) fail("myStrcpy result");
  if (std::memcmp(dst.data(), in_src.data() + start, static_cast<std::size_t>(count)) != 0) fail("myStrcpy bytes");
  if (dst.data()[count] != 0) fail("myStrcpy zero byte");
}

void fuzz_uint8cpy(Input &in) {
  const int start = in.byte() % 32;
  std::vector<std::uint8_t> src = in.rest();
  const int count = static_cast<int>(src.size());
  src.push_back(0);  // the text printed after the copied bytes ends here
  // The block ends right after the copied bytes, so a zero byte added there would be out of
  // bounds. The 0xEE fill shows whether the gap before start was changed.
  Block<std::uint8_t> dst(static_cast<std::size_t>(start + count), 0xEE);
  Block<std::uint8_t> in_src(src);
  if (myUint8cpy(dst.data(), in_src.data(), start, count) != 1) fail("myUint8cpy result");
  for (int i = 0; i < start; ++i) {
    if (dst.data()[i] != 0xEE) fail("myUint8cpy wrote before start");
  }
  if (count && std::memcmp(dst.data() + start, src.data(), static_cast<std::size_t>(count)) != 0)
    fail("myUint8cpy bytes");
}

// The check value is the XOR over the bytes from "from" up to but not including "to": 04 and A1
// give A5, and an empty range gives 0.
void fuzz_bcc(Input &input) {
  std::vector<std::uint8_t> buf = input.rest();
  const int n = static_cast<int>(buf.size());
  const int from = n ? input.data[1] % (n + 1) : 0;
  const int to = from + (n - from ? input.data[2] % (n - from + 1) : 0);
  std::uint8_t want = 0;
  for (int i = from; i < to; ++i) want ^= buf[static_cast<std::size_t>(i)];
  Block<std::uint8_t> in(buf);
  if (getUint8BCC(in.data(), from, to) != want) fail("getUint8BCC value");
  // Swapped bounds leave no byte to visit, so the result must be 0; for from == to, want is 0 as
  // well.
  if (getUint8BCC(in.data(), to, from) != (from == to ? want : 0)) fail("getUint8BCC of an empty range");
}

void fuzz_padding(Input &in) {
  const std::uint8_t fill = in.byte();
  std::vector<std::uint8_t> buf = in.rest();
  const std::vector<std::uint8_t> before = buf;
  const int n = static_cast<int>(buf.size());
  const int from = n ? in.data[1] % (n + 1) : 0;
  const int to = from + (n - from ? in.data[2] % (n - from + 1) : 0);
  Block<std::uint8_t> block(buf);
  if (padding_string(block.data(), from, to, fill) != 1) fail("padding_string result");
  for (int i = 0; i < n; ++i) {
    // Bytes outside the range are compared with the copy taken before the call. This catches a
    // fill that runs too far but stays inside the block, where AddressSanitizer sees nothing.
    const std::uint8_t want = (i >= from && i < to) ? fill : before[static_cast<std::size_t>(i)];
    if (block.data()[i] != want) fail("padding_string bytes");
  }
}

void fuzz_ascll2int(Input &in) {
  // Any bytes count as their code minus 48; seven of them stay well within
  // the signed 32-bit range, as the contract asks.
  std::vector<std::uint8_t> text = in.rest();
  // The largest byte, 255, counts as 207, so seven of them give at most 207 * 1111111 = 229999977;
  // seven zero bytes give -53333328.
  if (text.size() > 7) text.resize(7);
  const int n = static_cast<int>(text.size());
  text.push_back(0);
  long long want = 0;
  for (int k = 0; k < n; ++k) want = want * 10 + (static_cast<int>(text[static_cast<std::size_t>(k)]) - 48);
  Block<std::uint8_t> in_text(text);
  // Both positions are inclusive, hence n - 1. Without text the call gets 0 and -1 and must return
  // 0.
  const int got = ascll2int(reinterpret_cast<const char *>(in_text.data()), 0, n - 1);
  if (got != want) fail("ascll2int value");
}

void fuzz_split(Input &in) {
  const char sep = static_cast<char>(in.byte());
  std::vector<std::uint8_t> src = in.rest();
  // Contract: fields of at most 511 bytes, one row more than separators.
  std::vector<std::string> fields(1);
  // Each separator opens a new field, so "a,,b" split at the comma gives "a", "" and "b", and an
  // empty input gives one empty field.
  for (std::uint8_t c : src) {
    if (static_cast<char>(c) == sep) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(c));
    }
  }
  // A field and its zero byte must fit into one row; inputs with a longer field lie outside the
  // contract and are skipped.
  for (const std::string &f : fields) {
    if (f.size() > static_cast<std::size_t>(SPLIT_ROW_SIZE) - 1) return;
  }
  Block<char> rows(fields.size() * SPLIT_ROW_SIZE, '\x7f');
  // No zero byte is appended here: mySplit is told the length, and reading beyond it would leave
  // the block.
  Block<std::uint8_t> in_src(src);
  const int n = mySplit(rows.data(), reinterpret_cast<const char *>(in_src.data()), sep, static_cast<int>(src.size()));
  if (n != static_cast<int>(fields.size())) fail("mySplit row count");
  for (std::size_t r = 0; r < fields.size(); ++r) {
    const char *row = rows.data() + r * SPLIT_ROW_SIZE;
    if (std::memcmp(row, fields[r].data(), fields[r].size()) != 0 || row[fields[r].size()] != 0) fail("mySplit row");
  }
}

void fuzz_encode(Input &in) {
  std::vector<std::uint8_t> src = in.rest();
  // The source is passed as a C string, so a zero byte inside it would end the call's text earlier
  // than the reference's.
  src.erase(std::remove(src.begin(), src.end(), 0), src.end());
  std::string want;
  for (std::uint8_t c : src) {
    // Letters and digits stay, spaces vanish and other bytes become a percent sign with two hex
    // digits: "a b/" gives "ab%2F".
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      want.push_back(static_cast<char>(c));
    } else if (c != ' ') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      want += hex;
    }
  }
  src.push_back(0);
  // One byte grows to at most three, and the - 1 leaves out the zero byte just added: four
  // characters get 3 * 4 + 1 = 13 bytes.
  Block<char> dst(3 * (src.size() - 1) + 1, '\x7f');
  Block<std::uint8_t> in_src(src);
  ascii2encode(reinterpret_cast<const char *>(in_src.data()), dst.data());
  if (std::strlen(dst.data()) != want.size() || want != dst.data()) fail("ascii2encode output");
}

void fuzz_encryption(Input &in) {
  std::uint8_t key_init[12];
  for (std::uint8_t &k : key_init) k = in.byte();
  Block<std::uint8_t> key(std::vector<std::uint8_t>(key_init, key_init + 12));
  const std::vector<std::uint8_t> before = in.rest();
  Block<std::uint8_t> data(before);
  std::uint8_t x = 0;
  // The twelve key bytes fold into a single byte by XOR, and that one byte is applied to all of
  // the data.
  for (std::uint8_t k : key_init) x ^= k;
  const int len = static_cast<int>(before.size());
  encryption(data.data(), key.data(), len);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (data.data()[i] != (before[i] ^ x)) fail("encryption output");
  }
  // XOR with the same byte cancels itself: 41 ^ 5A = 1B, and 1B ^ 5A = 41 again.
  encryption(data.data(), key.data(), len);
  if (!before.empty() && std::memcmp(data.data(), before.data(), before.size()) != 0)
    fail("encryption twice does not restore the data");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // myUint8cpy prints; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("fuzz_util: /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first three bytes are control bytes; -1 tells libFuzzer not to add the input to its
  // corpus.
  if (size < 3) return -1;
  // data[0] picks the target, data[1] and data[2] are read in place by the targets that need a
  // range, and the payload starts at position 3.
  Input in{data, size, 3};
  switch (data[0] % 8) {
    case 0: fuzz_strcpy(in); break;
    case 1: fuzz_uint8cpy(in); break;
    case 2: fuzz_bcc(in); break;
    case 3: fuzz_padding(in); break;
    case 4: fuzz_ascll2int(in); break;
    case 5: fuzz_split(in); break;
    case 6: fuzz_encode(in); break;
    default: fuzz_encryption(in); break;
  }
  return 0;
}
