/*
 * Turns the lines of a scenario, read from a string or a file, into the settings, cards and events
 * of one Scenario. A line is cut into words and its first word picks a handler from a table; after
 * "chip" or a bus name the second word picks a further handler. A first word found in no table is
 * taken as a card name with an event. Handlers write into the shared Scenario and report failure
 * as false plus a message, to which the outer loops add the line or its position. Cards must be
 * defined before events name them, and finish_scenario belongs after the last line.
 */
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sstream>
#include <string_view>

#include "bounded_file.h"
#include "recording.h"

namespace sim {

namespace {

// Each row holds a form, its meaning and an example, which is left empty where the form needs a
// file. The parsers below do not read this table, so a new or changed statement has to be entered
// both here and in the parsing code.
constexpr StatementForm kStatements[] = {
    {"card NAME CARD [with FAULT[, FAULT]...]", "a card, e.g. card A mifare-classic-1k:uid=0A1B00FF",
     "card B mifare-classic-4k:uid=04112233445566 with crc-error"},
    {"card NAME dump FILE [with FAULT...]", "a card loaded from a dump (path relative to the scenario file)", ""},
    {"    FAULT: wrong-bcc | parity-error | crc-error | silent-after N", "misbehaviour of the card",
     "card C 1k with wrong-bcc, parity-error silent-after 3"},
    {"NAME enters at cycle N [after frame K]", "the card is put on the reader (K air frames into cycle N)",
     "A enters at cycle 2 after frame 1"},
    {"NAME leaves at cycle N [after frame K]", "the card is taken away", "A leaves at cycle 3"},
    {"NAME enters|leaves at access N", "... just before register access N", "A leaves at access 40"},
    {"NAME enters|leaves at T ms", "... T milliseconds after the program started", "A enters at 1500 ms"},
    {"chip version V", "VersionReg (default 0x92; 0x91 version 1.0, 0x88 a clone)", "chip version 0x88"},
    {"chip random SEED", "no chip model: every register read is a pseudo-random byte", "chip random 7"},
    {"chip none", "no chip: SPI and the character device read 00h, I2C transfers get a NACK", "chip none"},
    {"chip unplugged at T ms", "from T on nothing answers: SPI reads 00h, I2C NACKs, chardev fails (EIO)",
     "chip unplugged at 10 ms"},
    {"chip back at T ms", "a freshly powered chip answers again (power-on register values)", "chip back at 20 ms"},
    {"chip resets at T ms", "the chip resets itself: reset register values, antenna off, cards unpowered",
     "chip resets at 30 ms"},
    {"chip data-line stuck-low|stuck-high", "every register read returns 00h / FFh, whatever the chip holds",
     "chip data-line stuck-high"},
    {"chip data-lines swapped", "values written reach the chip with bits 0 and 1 exchanged", "chip data-lines swapped"},
    {"chip crypto stuck-on [at T ms] [until soft-reset|power-on]",
     "MFCrypto1On stays set and cannot be cleared, until a SoftReset (default) or a power-on reset",
     "chip crypto stuck-on at 5 ms until power-on"},
    {"chip replay FILE", "the registers answer from a recording, which the program must follow", ""},
    {"spi|i2c|chardev device missing|denied", "opening the node fails with ENOENT / EACCES", "i2c device denied"},
    {"bus fails at access N [to M]", "register access N (to M) fails: SPI EIO, I2C NACK, chardev EIO",
     "bus fails at access 3 to 5"},
    {"bus fails from access N", "... and every later one", "bus fails from access 9"},
    {"spi config fails at request K", "the K-th SPI configuration request fails (EIO)",
     "spi config fails at request 2"},
    {"i2c address A", "the chip answers at A instead of the built-in address", "i2c address 0x29"},
    {"i2c nack enxio|eremoteio", "errno of a transfer the chip does not acknowledge (default enxio)",
     "i2c nack eremoteio"},
    {"cost spi|i2c|chardev MICROSECONDS", "virtual time of one bus access (defaults 30, 420, 40)", "cost chardev 55"},
    {"cycles N", "end the program with status 0 after N poll cycles", "cycles 4"},
    {"duration MS", "end the program with status 0 once MS milliseconds have passed", "duration 2000"},
    {"clock virtual|real-time", "virtual time (default), or sleeps that sleep and the system's clock",
     "clock real-time"},
};

// A '#' starts a comment wherever it stands, even inside a word: "dump a#b" yields "dump" and "a".
// There is no quoting, so a file name cannot hold blanks or '#'. Splitting with >> never yields an
// empty word, which lets handlers look at the first character of a word unchecked, and it also
// swallows the '\r' of CRLF lines.
std::vector<std::string> words_of(const std::string &line) {
  std::string text = line.substr(0, line.find('#'));
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Accepts a whole word as a number within lo..hi and leaves out untouched otherwise. Base 0 lets
// the prefix choose the notation: "0x10" is 16, "010" is octal 8 and "10" is ten.
bool number(const std::string &word, long lo, long hi, long &out) {
  if (word.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(word.c_str(), &end, 0);
  // errno catches values too large for long long, and the end pointer catches trailing text such
  // as "5ms". Signs are refused by hand because strtoll would accept them.
  if (errno != 0 || *end != '\0' || word[0] == '-' || word[0] == '+') return false;
  if (v < lo || v > hi) return false;
  // The range check ran on the long long and the bounds are longs, so this conversion cannot lose
  // bits.
  out = long(v);
  return true;
}

// The index may lie past the end of the line, so callers need not check that the argument is
// there; a missing word and a bad one get different messages, both with the allowed range.
bool need_number(const std::vector<std::string> &w, std::size_t i, long lo, long hi, long &out, const char *what,
                 std::string &error) {
  if (i >= w.size()) {
    error =
        std::string("missing ") + what + " (a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
  }
  if (!number(w[i], lo, hi, out)) {
    error = std::string("bad ") + what + " \"" + w[i] + "\": expected a number from " + std::to_string(lo) + " to " +
            std::to_string(hi);
    return false;
  }
  return true;
}

// Leaves bus unset when the word is no bus name, so the result must be checked unless the caller
// already knows the word is one of the three.
bool bus_of(const std::string &word, Bus &bus) {
  if (word == "spi") bus = Bus::Spi;
  else if (word == "i2c") bus = Bus::I2c;
  else if (word == "chardev") bus = Bus::Chardev;
  else return false;
  return true;
}

// The reserved words are the first words in kStatementParsers. That table is searched before the
// card names, so a card called "bus" could be defined but its events would go to the bus parser. A
// new first word has to be added to both lists.
bool valid_name(const std::string &name) {
  if (name.empty()) return false;
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  static const char *const reserved[] = {"card", "chip", "spi",    "i2c",      "chardev",
                                         "bus",  "cost", "cycles", "duration", "clock"};
  for (const char *r : reserved)
    if (name == r) return false;
  return true;
}

// "T ms" at w[i], w[i+1]: a time since the start, in microseconds.
bool need_time(const std::vector<std::string> &w, std::size_t i, double &at_us, std::string &error) {
  // The unit is a separate word and is required: "1500 ms" is stored as 1500000.0 microseconds,
  // while "1500" alone or "1500ms" is refused.
  long ms = 0;
  if (!need_number(w, i, 0, kForever, ms, "time in milliseconds", error)) return false;
  if (i + 1 >= w.size() || w[i + 1] != "ms") {
    error = "expected \"ms\" after the time " + w[i];
    return false;
  }
  at_us = double(ms) * 1000.0;
  return true;
}

// Returns the message rather than a bool; an empty string means that no words are left from index
// i on.
std::string expect_end(const std::vector<std::string> &w, std::size_t i) {
  if (i < w.size()) return "unexpected \"" + w[i] + "\" at the end of the line";
  return "";
}

// Reads from w[i], the word after "with", to the end of the line, so nothing can follow the fault
// list. Faults set before an error stay set in the argument; parse_card passes a card it has not
// stored yet and drops it on failure.
bool parse_faults(const std::vector<std::string> &w, std::size_t i, CardFaults &faults, std::string &error) {
  // Faults may be separated by blanks and/or commas.
  std::vector<std::string> items;
  // Commas are split off first, so a comma may touch a word or stand alone, and repeated commas
  // add no empty items. "wrong-bcc, parity-error silent-after 3" becomes the four items wrong-bcc,
  // parity-error, silent-after and 3.
  for (; i < w.size(); ++i) {
    std::string cur;
    for (char c : w[i]) {
      if (c == ',') {
        if (!cur.empty()) items.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) items.push_back(cur);
  }
  if (items.empty()) {
    error = "\"with\" needs a fault: wrong-bcc, parity-error, crc-error or silent-after N";
    return false;
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::string &f = items[k];
    if (f == "wrong-bcc") faults.wrong_bcc = true;
    else if (f == "parity-error") faults.parity_error = true;
    else if (f == "crc-error") faults.crc_error = true;
    else if (f == "silent-after") {
      long n = 0;
      if (!need_number(items, k + 1, 0, kForever, n, "frame count after silent-after", error)) return false;
      faults.silent_after = n;
      // The count was the item after the keyword, so it is skipped here; otherwise the next round
      // would report it as an unknown fault.
      ++k;
    } else {
      error = "unknown card fault \"" + f + "\" (use wrong-bcc, parity-error, crc-error or silent-after N)";
      return false;
    }
  }
  return true;
}

// Builds the card in a local CardDef and appends it as the last step, so a line that fails leaves
// the card list as it was.
bool parse_card(Scenario &sc, const std::vector<std::string> &w, const std::string &base_dir, std::string &error) {
  if (w.size() < 3) {
    error = "expected \"card NAME CARD\" or \"card NAME dump FILE\"";
    return false;
  }
  const std::string &name = w[1];
  if (!valid_name(name)) {
    error = "bad card name \"" + name + "\": use letters, digits, '-' or '_' (not a keyword)";
    return false;
  }
  for (const CardDef &c : sc.cards)
    if (c.name == name) {
      error = "card \"" + name + "\" is defined twice";
      return false;
    }
  CardDef def;
  def.name = name;
  // From here on i is the index of the first word after the card's description: 3 for "card A 1k",
  // 4 for "card A dump FILE". Whatever stands there must be "with".
  std::size_t i = 2;
  if (w[2] == "dump") {
    if (w.size() < 4) {
      error = "\"dump\" needs a file name";
      return false;
    }
    std::string path = w[3];
    if (!path.empty() && path[0] != '/' && !base_dir.empty()) path = base_dir + "/" + path;
    // A directory gets its own message here. When stat itself fails, for example on a missing
    // file, the path still goes to load_dump, which then reports the problem.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "dump '" + path + "' is a directory; name a dump file (binary, .eml, MCT text or JSON)";
      return false;
    }
    // The dump's messages name the file and what is wrong in it.
    if (!load_dump(path, def.cfg, error)) return false;
    i = 4;
  } else {
    // The description's messages name the part that is wrong.
    if (!parse_card_config(w[2], def.cfg, error)) return false;
    i = 3;
  }
  if (i < w.size()) {
    if (w[i] != "with") {
      error = "unexpected \"" + w[i] + "\" (faults follow the word \"with\")";
      return false;
    }
    if (!parse_faults(w, i + 1, def.cfg.faults, error)) return false;
  }
  // The scenario's name shows in traces, unless the card description gave one (name=...).
  if (def.cfg.name.empty() || def.cfg.name == w[2]) def.cfg.name = name;
  sc.cards.push_back(std::move(def));
  return true;
}

bool parse_event(Scenario &sc, const std::vector<std::string> &w, std::string &error) {
  // The size of the list stands for "not found". The event keeps the card's index and not its
  // name, so cards may be appended later but must not be removed or reordered.
  std::size_t card = sc.cards.size();
  for (std::size_t i = 0; i < sc.cards.size(); ++i)
    if (sc.cards[i].name == w[0]) card = i;
  if (card == sc.cards.size()) {
    error = "\"" + w[0] + "\" is neither a statement nor a card defined above";
    return false;
  }
  CardEvent ev;
  ev.card = card;
  if (w.size() < 2 || (w[1] != "enters" && w[1] != "leaves")) {
    error = "expected \"" + w[0] + " enters ...\" or \"" + w[0] + " leaves ...\"";
    return false;
  }
  ev.enters = w[1] == "enters";
  long unused = 0;
  // A number in the place of "cycle" or "access" marks the time form. The value is thrown away,
  // since need_time reads it again and also checks the unit.
  const bool timed = w.size() >= 4 && number(w[3], 0, kForever, unused);
  if (w.size() < 4 || w[2] != "at" || (w[3] != "cycle" && w[3] != "access" && !timed)) {
    error = "expected \"" + w[0] + " " + w[1] + " at cycle N [after frame K]\", \"... at access N\" or \"... at T ms\"";
    return false;
  }
  // Five words are used by "A enters at cycle 2", "A leaves at access 40" and "A enters at 1500
  // ms" alike. Only "after frame K" takes more, up to index 7, and moves the end to 8.
  std::size_t i = 5;
  if (timed) {
    if (!need_time(w, 3, ev.at_us, error)) return false;
  } else if (w[3] == "cycle") {
    if (!need_number(w, 4, 1, kForever, ev.cycle, "cycle", error)) return false;
    if (w.size() > 5) {
      if (w[5] != "after" || w.size() < 7 || w[6] != "frame") {
        error = "unexpected \"" + w[5] + "\" (expected \"after frame K\")";
        return false;
      }
      if (!need_number(w, 7, 0, kForever, ev.frame, "frame", error)) return false;
      i = 8;
    }
  } else {
    if (!need_number(w, 4, 1, kForever, ev.access, "access number", error)) return false;
  }
  error = expect_end(w, i);
  if (!error.empty()) return false;
  sc.events.push_back(ev);
  return true;
}

// "chip replay FILE": the desk the recording saw, as far as the device layer
// needs it (nodes that did not open, the chip's I2C address, the NACK errno,
// the cycles after which the emulator stopped the recorded program).
bool use_recording(Scenario &sc, const std::string &path, std::string &error) {
  // The recording is loaded into a local, so one that cannot be read leaves the scenario
  // unchanged.
  rec::Recording r;
  if (!rec::load_recording(path, r, error)) return false;
  sc.chip = ChipKind::Replay;
  sc.replay_file = path;
  bool seen[kBusCount] = {};
  for (const rec::OpenEvent &ev : r.opens) {
    // The recorded bus value serves as an index into sc.device, which bus_device indexes with
    // int(Bus), so both numberings have to agree.
    const int b = int(ev.bus);
    // The first open of a bus decides. If it succeeded, later failures on that bus are passed over
    // and the device state keeps its earlier value.
    if (seen[b]) continue;
    seen[b] = true;
    // Any other failure to open (ENXIO, ENODEV) replays as a missing node.
    if (ev.error != 0)
      sc.device[b] = ev.error == EACCES || ev.error == EPERM ? DeviceState::Denied : DeviceState::Missing;
  }
  bool address = false, nack = false;
  for (const rec::Access &a : r.accesses) {
    if (a.bus != rec::Bus::I2c) continue;
    // The address comes from the first I2C access that succeeded, the NACK errno from the first
    // that failed with ENXIO or EREMOTEIO. Both overwrite an earlier "i2c address" or "i2c nack"
    // line, while such a line after "chip replay" overrides the recording.
    if (!address && a.error == 0) {
      sc.i2c_address = a.i2c_address;
      address = true;
    }
    if (!nack && (a.error == ENXIO || a.error == EREMOTEIO)) {
      sc.i2c_nack_errno = a.error;
      nack = true;
    }
  }
  // Zero means that no count was given. An explicit "cycles N" therefore wins on either side of
  // "chip replay": before it the count is kept here, after it parse_cycles overwrites this one.
  if (sc.cycles == 0) sc.cycles = r.cycles;
  return true;
}

// The statements other than "card" and the card events.  Each handler reads
// the arguments of its statement (the words after the ones that chose it)
// into the scenario; it returns false with a message that names the
// offending word.

using Words = std::vector<std::string>;

// The line ends after its first i words; otherwise the error names the next one.
bool ends_at(const Words &w, std::size_t i, std::string &error) {
  // Several handlers store their value before they call this, so after a false return the scenario
  // may already hold the setting from the refused line.
  error = expect_end(w, i);
  return error.empty();
}

bool chip_version(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  long n = 0;
  if (!need_number(w, 2, 0, 255, n, "version byte", error)) return false;
  // The range 0 to 255 was enforced above, so the cast keeps the value whole.
  sc.version = std::uint8_t(n);
  return ends_at(w, 3, error);
}

bool chip_random(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (w.size() < 3) {
    error = "\"chip random\" needs a seed";
    return false;
  }
  char *end = nullptr;
  errno = 0;
  // A seed may use the full unsigned 64-bit range, which number() cannot deliver through a long.
  // The '-' is checked separately because strtoull accepts "-1" and wraps it to a huge value.
  unsigned long long seed = std::strtoull(w[2].c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || w[2][0] == '-') {
    error = "bad seed \"" + w[2] + "\": expected a number";
    return false;
  }
  sc.chip = ChipKind::Random;
  sc.seed = seed;
  return ends_at(w, 3, error);
}

bool chip_replay(Scenario &sc, const Words &w, const std::string &base_dir, std::string &error) {
  if (w.size() < 3) {
    error = "\"chip replay\" needs a recording";
    return false;
  }
  std::string path = w[2];
  // Relative recordings are looked up next to the scenario, by the same rule as card dumps.
  if (path[0] != '/' && !base_dir.empty()) path = base_dir + "/" + path;
  if (!use_recording(sc, path, error)) return false;
  return ends_at(w, 3, error);
}

bool chip_none(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  sc.chip = ChipKind::None;
  return ends_at(w, 2, error);
}

// chip unplugged|back|resets at T ms
bool chip_change(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  ChipEvent ev;
  // kChipStatements sends just "unplugged", "back" and "resets" here, so the last branch needs no
  // test. Another word routed to this handler would silently count as a reset.
  ev.change = w[1] == "unplugged" ? ChipChange::Unplugged : w[1] == "back" ? ChipChange::Back : ChipChange::Resets;
  if (w.size() < 3 || w[2] != "at") {
    error = "expected \"chip " + w[1] + " at T ms\"";
    return false;
  }
  if (!need_time(w, 3, ev.at_us, error)) return false;
  sc.chip_events.push_back(ev);
  return ends_at(w, 5, error);
}

// Both clauses are optional but their order is fixed, "at" before "until". In "chip crypto
// stuck-on at 5 ms until power-on" the index i goes from 3 to 6 to 8, the number of words.
bool chip_crypto(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (w.size() < 3 || w[2] != "stuck-on") {
    error = "expected \"chip crypto stuck-on [at T ms] [until soft-reset|power-on]\"";
    return false;
  }
  std::size_t i = 3;
  ChipEvent ev;
  ev.change = ChipChange::CryptoStuck;
  bool timed = false;
  if (i < w.size() && w[i] == "at") {
    if (!need_time(w, i + 1, ev.at_us, error)) return false;
    timed = true;
    i += 3;
  }
  CryptoFault until = CryptoFault::UntilSoftReset;
  if (i < w.size() && w[i] == "until") {
    if (i + 1 >= w.size() || (w[i + 1] != "soft-reset" && w[i + 1] != "power-on")) {
      error = "expected \"until soft-reset\" or \"until power-on\"";
      return false;
    }
    until = w[i + 1] == "soft-reset" ? CryptoFault::UntilSoftReset : CryptoFault::UntilPowerOn;
    i += 2;
  }
  // The end is checked before anything is stored, so a refused line changes nothing.
  if (!ends_at(w, i, error)) return false;
  // There is one release condition for the whole scenario: with several crypto lines the last one
  // sets it, also for the events already queued. A line without a time sets a flag in place of
  // adding an event.
  sc.crypto_fault = until;
  if (timed) sc.chip_events.push_back(ev);
  else sc.crypto_fault_from_start = true;
  return true;
}

bool chip_data_line(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (w.size() < 3 || (w[2] != "stuck-low" && w[2] != "stuck-high")) {
    error = "expected \"chip data-line stuck-low\" or \"chip data-line stuck-high\"";
    return false;
  }
  // Shares sc.wiring with "data-lines swapped", so stuck and swapped lines cannot be combined and
  // the later statement wins.
  sc.wiring = w[2] == "stuck-low" ? Wiring::StuckLow : Wiring::StuckHigh;
  return ends_at(w, 3, error);
}

bool chip_data_lines(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (w.size() < 3 || w[2] != "swapped") {
    error = "expected \"chip data-lines swapped\"";
    return false;
  }
  sc.wiring = Wiring::Swapped;
  return ends_at(w, 3, error);
}

using Handler = bool (*)(Scenario &sc, const Words &w, const std::string &base_dir, std::string &error);

// A statement chosen by one word (the first, or the second after "chip").
struct StatementParser {
  std::string_view word;
  Handler parse;
};

constexpr StatementParser kChipStatements[] = {
    {"version", chip_version},     {"random", chip_random},         {"replay", chip_replay}, {"none", chip_none},
    {"unplugged", chip_change},    {"back", chip_change},           {"resets", chip_change}, {"crypto", chip_crypto},
    {"data-line", chip_data_line}, {"data-lines", chip_data_lines},
};

// Handlers get the complete word list, so their own arguments start at w[2]. A lone "chip" and an
// unknown second word end in the same message.
bool parse_chip(Scenario &sc, const Words &w, const std::string &base_dir, std::string &error) {
  if (w.size() >= 2)
    for (const StatementParser &p : kChipStatements)
      if (w[1] == p.word) return p.parse(sc, w, base_dir, error);
  error =
      "expected \"chip version V\", \"chip random SEED\", \"chip replay FILE\", \"chip none\", "
      "\"chip unplugged|back|resets at T ms\", \"chip data-line stuck-low|stuck-high\", "
      "\"chip data-lines swapped\" or \"chip crypto stuck-on\"";
  return false;
}

// The statements of one bus (spi, i2c, chardev) and what else that bus has.
bool bus_expected(Bus bus, const Words &w, std::string &error) {
  error = "expected \"" + w[0] + " device missing\" or \"" + w[0] + " device denied\"";
  if (bus == Bus::Spi) error += ", or \"spi config fails at request K\"";
  if (bus == Bus::I2c) error += ", \"i2c address A\" or \"i2c nack enxio|eremoteio\"";
  return false;
}

bool bus_device(Scenario &sc, Bus bus, const Words &w, std::string &error) {
  if (w.size() < 3 || (w[2] != "missing" && w[2] != "denied")) return bus_expected(bus, w, error);
  // Each bus has its own slot, so "i2c device denied" leaves the SPI and chardev nodes as they
  // were.
  sc.device[int(bus)] = w[2] == "missing" ? DeviceState::Missing : DeviceState::Denied;
  return ends_at(w, 3, error);
}

bool spi_config(Scenario &sc, Bus bus, const Words &w, std::string &error) {
  if (w.size() < 5 || w[2] != "fails" || w[3] != "at" || w[4] != "request") return bus_expected(bus, w, error);
  long n = 0;
  if (!need_number(w, 5, 1, kForever, n, "request number", error)) return false;
  // Repeated lines add up: requests 2 and 5 can both fail by writing the statement twice. The list
  // keeps the order and any duplicates as written.
  sc.failing_spi_config.push_back(n);
  return ends_at(w, 6, error);
}

bool i2c_address(Scenario &sc, Bus, const Words &w, std::string &error) {
  long n = 0;
  // I2C addresses are 7 bits wide, hence the limit 0x7F; an address already shifted left for the
  // wire, such as 0x52 for 0x29, would pass but name another device.
  if (!need_number(w, 2, 0, 0x7F, n, "I2C address", error)) return false;
  sc.i2c_address = int(n);
  return ends_at(w, 3, error);
}

bool i2c_nack(Scenario &sc, Bus, const Words &w, std::string &error) {
  if (w.size() < 3 || (w[2] != "enxio" && w[2] != "eremoteio")) {
    error = "expected \"i2c nack enxio\" or \"i2c nack eremoteio\"";
    return false;
  }
  sc.i2c_nack_errno = w[2] == "enxio" ? ENXIO : EREMOTEIO;
  return ends_at(w, 3, error);
}

// A bus statement: the bus it belongs to (all three when `any`), its second word.
struct BusStatementParser {
  // When set, the bus field is ignored and the row serves all three buses; the handler learns the
  // actual one from its bus argument.
  bool any;
  Bus bus;
  std::string_view word;
  bool (*parse)(Scenario &sc, Bus bus, const Words &w, std::string &error);
};

constexpr BusStatementParser kBusStatements[] = {
    {true, Bus::Spi, "device", bus_device},
    {false, Bus::Spi, "config", spi_config},
    {false, Bus::I2c, "address", i2c_address},
    {false, Bus::I2c, "nack", i2c_nack},
};

bool parse_bus_statement(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  Bus bus;
  bus_of(w[0], bus);  // chosen by the table below, so one of the three
  // Both the bus and the word must match, so "spi address 0x29" finds no row and gets the message
  // listing what SPI accepts.
  if (w.size() >= 2)
    for (const BusStatementParser &p : kBusStatements)
      if ((p.any || p.bus == bus) && w[1] == p.word) return p.parse(sc, bus, w, error);
  return bus_expected(bus, w, error);
}

// bus fails at access N [to M] | bus fails from access N
bool parse_bus_faults(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  // Ranges include both ends: "at access 3 to 5" gives first 3 and last 5, "at access 3" gives 3
  // and 3, and "from access 9" runs from 9 to kForever.
  AccessRange r;
  if (w.size() >= 4 && w[1] == "fails" && w[2] == "at" && w[3] == "access") {
    if (!need_number(w, 4, 1, kForever, r.first, "access number", error)) return false;
    r.last = r.first;
    std::size_t end = 5;
    if (w.size() > 5 && w[5] == "to") {
      // Using the first access as the lower bound refuses a reversed range such as "5 to 3".
      if (!need_number(w, 6, r.first, kForever, r.last, "last access number", error)) return false;
      end = 7;
    }
    error = expect_end(w, end);
  } else if (w.size() >= 4 && w[1] == "fails" && w[2] == "from" && w[3] == "access") {
    if (!need_number(w, 4, 1, kForever, r.first, "access number", error)) return false;
    r.last = kForever;
    error = expect_end(w, 5);
  } else {
    error = "expected \"bus fails at access N [to M]\" or \"bus fails from access N\"";
  }
  // Every branch above sets error, so an empty one means the whole line was accepted; only then is
  // the range added to those already there.
  if (error.empty()) sc.failing_accesses.push_back(r);
  return error.empty();
}

bool parse_cost(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  Bus bus;
  if (w.size() < 3 || !bus_of(w[1], bus)) {
    error = "expected \"cost spi|i2c|chardev MICROSECONDS\"";
    return false;
  }
  char *end = nullptr;
  double us = std::strtod(w[2].c_str(), &end);
  // Fractions are allowed, such as 0.5. Written as !(us >= 0.0), the test also refuses NaN, for
  // which each comparison is false, and the upper bound refuses infinity and overflowed values.
  if (*end != '\0' || !(us >= 0.0) || us > 1e9) {
    error = "bad cost \"" + w[2] + "\": expected microseconds, a number from 0 to 1e9";
    return false;
  }
  sc.cost_us[int(bus)] = us;
  return ends_at(w, 3, error);
}

bool parse_cycles(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  // Zero is refused because use_recording reads a count of 0 as not given. need_number writes
  // straight into the scenario, but only once the number has passed.
  if (!need_number(w, 1, 1, kForever, sc.cycles, "cycle count", error)) return false;
  return ends_at(w, 2, error);
}

// duration MS [ms]
bool parse_duration(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (!need_number(w, 1, 1, kForever, sc.duration_ms, "duration in milliseconds", error)) return false;
  // The unit is optional here, unlike in need_time: "duration 2000" ends at index 2 and "duration
  // 2000 ms" at 3.
  return ends_at(w, w.size() > 2 && w[2] == "ms" ? 3 : 2, error);
}

bool parse_clock(Scenario &sc, const Words &w, const std::string &, std::string &error) {
  if (w.size() < 2 || (w[1] != "virtual" && w[1] != "real-time")) {
    error = "expected \"clock virtual\" or \"clock real-time\"";
    return false;
  }
  sc.real_time = w[1] == "real-time";
  return ends_at(w, 2, error);
}

// The statements by their first word; any other first word names a card
// (its events: "NAME enters|leaves ...").
constexpr StatementParser kStatementParsers[] = {
    {"card", parse_card},
    {"chip", parse_chip},
    {"spi", parse_bus_statement},
    {"i2c", parse_bus_statement},
    {"chardev", parse_bus_statement},
    {"bus", parse_bus_faults},
    {"cost", parse_cost},
    {"cycles", parse_cycles},
    {"duration", parse_duration},
    {"clock", parse_clock},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const StatementForm> scenario_statements() { return kStatements; }

// The message is cleared first, so a caller does not see one left from an earlier line. Blank and
// comment-only lines succeed without touching the scenario.
bool parse_scenario_line(Scenario &sc, const std::string &line, const std::string &base_dir, std::string &error) {
  const std::vector<std::string> w = words_of(line);
  error.clear();
  if (w.empty()) return true;
  for (const StatementParser &p : kStatementParsers)
    if (w[0] == p.word) return p.parse(sc, w, base_dir, error);
  return parse_event(sc, w, error);
}

// Stops at the first bad line and quotes it, as a bare text has no file name to point to. Settings
// from the lines before it remain in the scenario.
bool parse_scenario_text(Scenario &sc, const std::string &text, const std::string &base_dir, std::string &error) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!parse_scenario_line(sc, line, base_dir, error)) {
      error = "\"" + line + "\": " + error;
      return false;
    }
  }
  return true;
}

bool parse_scenario_file(Scenario &sc, const std::string &path, std::string &error) {
  // 1 << 20 is 1048576 bytes, the limit handed to the bounded read.
  constexpr std::size_t kMaxScenarioBytes = 1 << 20;  // thousands of statements
  std::string text;
  if (!read_bounded_file(path, kMaxScenarioBytes, text, error)) {
    error = "cannot read scenario file \"" + path + "\": " + error;
    return false;
  }
  std::istringstream in(text);
  // Files named in the scenario are found relative to its own directory: "desk/a.txt" gives "desk"
  // and "a.txt" gives ".". For "/a.txt" the part before the slash is empty, which would read as no
  // base directory, so it becomes "/".
  std::string dir = ".";
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  if (dir.empty()) dir = "/";
  long lineno = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so the number in the message matches what an editor
    // shows.
    ++lineno;
    if (!parse_scenario_line(sc, line, dir, error)) {
      error = path + " line " + std::to_string(lineno) + ": " + error;
      return false;
    }
  }
  return true;
}

// Cards without events start on the reader. With "A leaves at cycle 3" written before "A enters at
// cycle 5", A starts present; written the other way round it starts away. The list is rebuilt on
// each call, so it has to run again if cards or events are added afterwards.
void finish_scenario(Scenario &sc) {
  sc.present_at_start.assign(sc.cards.size(), true);
  std::vector<bool> seen(sc.cards.size(), false);
  // The first event of a card decides: "enters" first means it starts away.
  // Events are kept in the order written; the session orders them by time.
  for (const CardEvent &ev : sc.events) {
    if (seen[ev.card]) continue;
    seen[ev.card] = true;
    sc.present_at_start[ev.card] = !ev.enters;
  }
}

}  // namespace sim
