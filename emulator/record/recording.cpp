/*
 * Defines the text form of a recording in both directions. format_access() writes one access as a
 * line, and parse_recording() reads a whole file, handing each line by its first word to the
 * comment, event or access parser. The two sides must change together, because redaction parses
 * lines, marks the key bytes with redact_keys() and formats them again. load_recording() adds the
 * size limit and refuses a file with nothing to replay.
 */
#include "recording.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bounded_file.h"
#include "rc522_names.h"

namespace rec {

namespace {

constexpr std::uint8_t kFifoDataReg = 0x09;
constexpr std::uint8_t kPiccAuthentKeyA = 0x60;
constexpr std::uint8_t kPiccAuthentKeyB = 0x61;
// Indexes within a run of FIFO writes: the command is at 0, the block address at 1, and the key's
// six bytes at 2 to 7.
constexpr std::size_t kKeyFirst = 2;
constexpr std::size_t kKeyBytes = 6;
constexpr int kMaxErrno = 4095;
constexpr double kMaxTimeUs = 1e15;  // some 31 years: what "%.1f" of a time may need fits a line

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "0x26" gives 38. The whole
// word must be used up. The test for an empty word matters because strtoll() would read it as 0:
// "i2c:" without an address is refused that way. out is written only on success.
bool number(const std::string &word, long lo, long hi, long &out) {
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(word.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = long(v);
  return true;
}

bool time_of(const std::string &word, double &out) {
  char *end = nullptr;
  out = std::strtod(word.c_str(), &end);
  // A "nan" fails both comparisons and an "inf" the upper one, so neither gets through although
  // strtod() accepts them.
  return !word.empty() && *end == '\0' && out >= 0.0 && out <= kMaxTimeUs;
}

bool bus_of(const std::string &word, Access &a) {
  if (word == "spi") a.bus = Bus::Spi;
  else if (word == "chardev") a.bus = Bus::Chardev;
  else if (word.rfind("i2c:", 0) == 0) {
    long addr = 0;
    // The four characters of "i2c:" are skipped; the limit leaves room for 10-bit addresses.
    if (!number(word.substr(4), 0, 0x3FF, addr)) return false;
    a.bus = Bus::I2c;
    a.i2c_address = std::uint16_t(addr);
  } else {
    return false;
  }
  return true;
}

// Events name the bus by bus_word(), so I2C stands here without the address that bus_of() requires
// in an access line.
bool bus_word_of(const std::string &word, Bus &bus) {
  if (word == "spi") bus = Bus::Spi;
  else if (word == "i2c") bus = Bus::I2c;
  else if (word == "chardev") bus = Bus::Chardev;
  else return false;
  return true;
}

// "N TIME BUS R|W REG NAME VALUE..." into a.
bool parse_access(const std::vector<std::string> &w, Access &a, std::string &error) {
  if (w.size() < 7) {
    error = "an access needs number, time, bus, R or W, register, name and value";
    return false;
  }
  long n = 0;
  // The comma expression sets the message and then yields false; the returns below use the same
  // form.
  if (!number(w[0], 1, 0x7FFFFFFFL, a.number)) return error = "bad access number \"" + w[0] + "\"", false;
  if (!time_of(w[1], a.time_us)) return error = "bad time \"" + w[1] + "\" (microseconds, up to 1e15)", false;
  if (!bus_of(w[2], a)) return error = "bad bus \"" + w[2] + "\" (spi, i2c:ADDRESS or chardev)", false;
  if (w[3] != "R" && w[3] != "W") return error = "expected R or W, not \"" + w[3] + "\"", false;
  a.op = w[3] == "R" ? Op::Read : Op::Write;
  if (!number(w[4], 0, 0xFF, n)) return error = "bad register \"" + w[4] + "\"", false;
  a.reg = std::uint8_t(n);
  // w[5] is the register's name, for the reader only.
  std::size_t i = 6;
  // From here on i is the next unread word. In "1 12.5 chardev R 0x37 VersionReg 0x92 ret 1" the
  // value is word 6, "ret" 7 and its number 8, so i ends at 9, the word count. Anything left over
  // is an error.
  if (w[i] == "fail") {
    if (i + 1 < w.size()) a.error = errno_number(w[i + 1]);
    if (i + 1 >= w.size() || a.error == 0) return error = "\"fail\" needs an errno name such as ENXIO", false;
    i += 2;
  } else if (w[i] == "**") {
    // Redaction hides written key bytes only, so a read with "**" cannot come from it.
    if (a.op != Op::Write) return error = "\"**\" stands only for a written value", false;
    a.redacted = true;
    ++i;
  } else {
    if (!number(w[i], 0, 0xFF, n)) return error = "bad value \"" + w[i] + "\"", false;
    a.value = std::uint8_t(n);
    ++i;
    if (i < w.size() && w[i] == "ret") {
      if (i + 1 >= w.size() || !number(w[i + 1], 0, 0x7FFFFFFFL, a.ret))
        return error = "\"ret\" needs the driver's result", false;
      i += 2;
    }
  }
  if (i < w.size()) return error = "unexpected \"" + w[i] + "\" at the end of the access", false;
  return true;
}

// "= TIME open BUS PATH -> fd N" / "= TIME open BUS PATH fail E" /
// "= TIME spi-config NAME VALUE -> ok" / "... fail E"; other events are kept for the reader only.
void parse_event(const std::vector<std::string> &w, Recording &out) {
  if (w.size() >= 6 && w[2] == "open") {
    OpenEvent ev;
    if (!bus_word_of(w[3], ev.bus)) return;
    ev.path = w[4];
    // A successful open has "->" in this place and leaves the error at its default.
    if (w[5] == "fail" && w.size() >= 7) ev.error = errno_number(w[6]);
    out.opens.push_back(ev);
  } else if (w.size() >= 5 && w[2] == "spi-config") {
    int e = 0;
    for (std::size_t i = 3; i + 1 < w.size(); ++i)
      if (w[i] == "fail") e = errno_number(w[i + 1]);
    // One entry for each request, 0 for success, so that the list keeps the order of the calls.
    out.spi_config_errors.push_back(e);
  }
}

void parse_comment(const std::string &line, Recording &out) {
  // Returns the text after the key, or null when the line does not start with it. The pointer
  // leads into line and is valid only as long as that is unchanged.
  auto value = [&](const char *key) -> const char * {
    const std::size_t n = std::strlen(key);
    return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
  };
  if (const char *v = value("# program: ")) {
    out.program = v;
  } else if (const char *c = value("# cycles: ")) {
    long n = 0;
    if (number(c, 1, 0x7FFFFFFFL, n)) out.cycles = n;
  } else if (const char *s = value("# setting: ")) {
    out.settings.emplace_back(s);
  } else if (const char *e = value("# end: ")) {
    // "exit status N" or "killed by signal N (SIGNAME)".
    const std::vector<std::string> w = words_of(e);
    long code = 0;
    if (w.size() == 3 && w[0] == "exit" && w[1] == "status" && number(w[2], 0, 255, code)) {
      out.end = End::Exit;
      out.end_code = int(code);
    } else if (w.size() >= 4 && w[0] == "killed" && w[2] == "signal" && number(w[3], 1, 127, code)) {
      out.end = End::Signal;
      out.end_code = int(code);
    }
  }
}

}  // namespace

const char *bus_word(Bus bus) {
  switch (bus) {
    case Bus::Spi: return "spi";
    case Bus::I2c: return "i2c";
    case Bus::Chardev: return "chardev";
  }
  return "?";
}

// An error without a name becomes "E" and its number, such as "E4000", which errno_number() reads
// back.
std::string errno_name(int error) {
  if (const char *n = strerrorname_np(error)) return n;
  return "E" + std::to_string(error);
}

int errno_number(const std::string &name) {
  // A digit after the E marks the numeric form.
  if (name.size() > 1 && name[0] == 'E' && name[1] >= '0' && name[1] <= '9') {
    long n = 0;
    return number(name.substr(1), 1, kMaxErrno, n) ? int(n) : 0;
  }
  for (int e = 1; e <= kMaxErrno; ++e)
    if (const char *n = strerrorname_np(e); n && name == n) return e;
  // 0 means unknown; parse_access() rejects a "fail" with such a name.
  return 0;
}

std::string bus_column(const Access &a) {
  if (a.bus != Bus::I2c) return bus_word(a.bus);
  char buf[16];
  std::snprintf(buf, sizeof buf, "i2c:0x%02X", unsigned(a.i2c_address));
  return buf;
}

// An error goes before redaction, and redaction before the value, so a failed access never shows a
// value. The parts are separated by blanks and parse_access() counts words, so a register name
// must be a single word.
std::string describe(const Access &a) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%-8s %c 0x%02X %-15s ", bus_column(a).c_str(), a.op == Op::Read ? 'R' : 'W',
                        unsigned(a.reg), rc522::register_name(a.reg));
  std::string s(buf, std::size_t(n));
  if (a.error != 0) {
    s += "fail " + errno_name(a.error);
  } else if (a.redacted) {
    s += "**";
  } else {
    std::snprintf(buf, sizeof buf, "0x%02X", unsigned(a.value));
    s += buf;
    // Written only when not 0; a line without "ret" therefore reads back as 0.
    if (a.ret != 0) s += " ret " + std::to_string(a.ret);
  }
  return s;
}

std::string format_access(const Access &a) {
  char buf[64];  // a number of up to 19 digits and a time up to kMaxTimeUs
  // The widths are minimums: a longer number shifts the columns, which does no harm as lines are
  // split at white space.
  std::snprintf(buf, sizeof buf, "%6ld %12.1f ", a.number, a.time_us);
  return buf + describe(a);
}

bool parse_access_line(const std::string &line, Access &out, std::string &error) {
  out = Access{};
  const std::vector<std::string> w = words_of(line);
  // Comments, events and blank lines are turned away here, which lets finish_text() use the result
  // as a filter.
  if (w.empty() || w[0][0] == '#' || w[0] == "=") return error = "not an access line", false;
  return parse_access(w, out, error);
}

bool parse_recording(std::istream &in, Recording &out, std::string &error) {
  out = Recording{};
  long lineno = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineno;
    // words_of() drops a carriage return by itself, but parse_comment() takes the raw line, and
    // the program's name or a setting would keep it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    if (w[0][0] == '#') {
      parse_comment(line, out);
      continue;
    }
    if (w[0] == "=") {
      parse_event(w, out);
      continue;
    }
    Access a;
    if (!parse_access(w, a, error)) {
      error = "line " + std::to_string(lineno) + ": " + error;
      return false;
    }
    // Numbers run from 1 without gaps, so a removed, doubled or moved line is noticed: after three
    // accesses, number 5 is refused because 4 was due.
    if (a.number != long(out.accesses.size()) + 1) {
      error = "line " + std::to_string(lineno) + ": access " + std::to_string(a.number) + " where access " +
              std::to_string(out.accesses.size() + 1) + " was due";
      return false;
    }
    out.accesses.push_back(a);
  }
  return true;
}

bool load_recording(const std::string &path, Recording &out, std::string &error) {
  // About 30 bytes an access: hours of polling.
  constexpr std::size_t kMaxRecordingBytes = std::size_t(256) << 20;
  std::string text;
  if (!sim::read_bounded_file(path, kMaxRecordingBytes, text, error)) {
    error = "cannot read the recording \"" + path + "\": " + error;
    return false;
  }
  std::istringstream in(text);
  if (!parse_recording(in, out, error)) {
    error = "recording \"" + path + "\" " + error;
    return false;
  }
  // Nothing to replay against: a program replayed on it would pass whatever it did.
  // A recording of a program whose open failed holds that open and no access.
  if (out.accesses.empty() && out.opens.empty()) {
    error = "recording \"" + path + "\" holds no register access";
    return false;
  }
  return true;
}

// Marks the key bytes in place and returns in how many runs at least one byte was newly hidden. A
// second pass over the same accesses returns 0.
int redact_keys(std::vector<Access> &accesses) {
  int keys = 0;
  auto fifo_write = [&](std::size_t k) {
    // The bounds check also ends the search for the run's end at the last access. A read, or a
    // write to another register, ends a run too.
    return k < accesses.size() && accesses[k].op == Op::Write && accesses[k].reg == kFifoDataReg;
  };
  std::size_t i = 0;
  while (i < accesses.size()) {
    if (!fifo_write(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (fifo_write(end)) ++end;
    // A run of FIFO writes (failed ones included, which show no value) that
    // starts with an authentication command, or whose first write failed so
    // that its command is unknown, long enough to reach the key.
    const Access &first = accesses[i];
    const bool auth =
        first.error != 0 || first.redacted || first.value == kPiccAuthentKeyA || first.value == kPiccAuthentKeyB;
    // At least eight writes, so the loop stays inside the run. A run of 12 starting at i = 20 with
    // value 0x60 has accesses 22 to 27 hidden; the command, the block address and the last four
    // stay readable.
    if (auth && end - i >= kKeyFirst + kKeyBytes) {
      bool any = false;
      for (std::size_t k = i + kKeyFirst; k < i + kKeyFirst + kKeyBytes; ++k) {
        // A failed write shows no value, and one already hidden must not count as a new key.
        if (accesses[k].error != 0 || accesses[k].redacted) continue;
        accesses[k].redacted = true;
        accesses[k].value = 0;
        any = true;
      }
      if (any) ++keys;
    }
    // Goes on behind the whole run, so that each run is judged once, by its first write.
    i = end;
  }
  return keys;
}

}  // namespace rec
