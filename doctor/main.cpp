// rc522-doctor: finds what is wrong with an MFRC522 reader on this board.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "doctor.h"
#include "options.h"
#include "rc522.h"

namespace {

// Options start from the build's defaults, are overwritten by what the command line names, and
// then go to doctor::run, whose report is printed as text or JSON. Usage errors are found before
// run() is called and give status 2. Otherwise the status follows the report, with 1 also standing
// for an exception that reached main.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Fills key as it goes, so a bad digit in the fourth pair leaves three bytes already replaced; the
// caller must drop the key on false, as run_doctor does by exiting.
bool parse_key(const std::string &text, std::array<std::uint8_t, 6> &key) {
  if (text.size() != 12) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      // The high digit comes first: "1F" gives 1, then 1 * 16 + 15 = 31.
      v = v * 16 + static_cast<unsigned>(d);
    }
    key[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

static int run_doctor(int argc, char **argv) {
  // Must come before the parser is set up: --verbose is bound straight to a field of opt, and
  // fields no option touches keep these defaults.
  doctor::Options opt = doctor::default_options();
  CLI::App app{
      "Checks an MFRC522 reader step by step: the device node, the bus, the chip's\n"
      "answers, its digital self test, the antenna and a card in the field.  Each\n"
      "check prints one line: ok, warn or FAIL with what was seen and what to try next\n"
      "(skip when an earlier failure leaves nothing to check).  Exit status 0 when no\n"
      "check failed, 1 when one failed, 2 for bad usage.",
      "rc522-doctor"};
  app.set_version_flag("--version", std::string("rc522-doctor ") + RC522_DOCTOR_VERSION);
  devbus::BusOptionText bus_text;
  std::string key_a, key_b;
  // -1 marks the option as absent. The range check admits 0 to 255 only, so block 0 is still told
  // apart from no block.
  int read_block = -1;
  devbus::add_bus_options(app, bus_text);
  app.add_flag("--verbose,-v", opt.verbose, "show every register access (sector key bytes masked)");
  bool json = false;
  app.add_flag("--json", json, "print the report as one JSON object");
  auto *rb = app.add_option("--read-block", read_block, "also read this block (0-255) of the card in the field")
                 ->check(CLI::Range(0, 255));
  auto *ka = app.add_option("--key-a", key_a,
                            "authenticate the read with this key A (12 hexadecimal digits; "
                            "default: the build's key and key type)")
                 ->needs(rb);
  auto *kb = app.add_option("--key-b", key_b, "authenticate the read with this key B instead")->needs(rb)->excludes(ka);
  ka->excludes(kb);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help and version requests also arrive as a ParseError; exit() prints their text and returns
    // 0. The library's various non-zero codes are all folded into ExitUsage.
    const int code = app.exit(e);
    return code == 0 ? ExitOk : ExitUsage;
  }

  auto usage = [&](const std::string &msg) {
    std::cerr << "rc522-doctor: " << msg << "\nRun with --help for more information.\n";
    return ExitUsage;
  };
  try {
    const devbus::BusChoice choice = devbus::resolve(bus_text);
    opt.bus = choice.bus;
    opt.device = choice.device;
    opt.i2c_address = choice.i2c_address;
    opt.spi_speed_hz = choice.spi_speed_hz;
  } catch (const devbus::UsageError &e) {
    return usage(e.what());
  }
  if (read_block >= 0) opt.read_block = static_cast<unsigned>(read_block);
  if (!key_a.empty() || !key_b.empty()) {
    // The two options exclude each other, so at most one text is filled, and which one it is also
    // selects the authentication code below.
    const std::string &text = key_a.empty() ? key_b : key_a;
    if (!parse_key(text, opt.key))
      return usage(std::string(key_a.empty() ? "--key-b" : "--key-a") + ": expected 12 hexadecimal digits");
    opt.auth_code = key_a.empty() ? PICC_AUTHENT1B : PICC_AUTHENT1A;
    opt.key_from_command_line = true;
  }

  const doctor::Report report = doctor::run(opt);
  if (json) {
    std::cout << doctor::format_json(report, opt.verbose).dump(2) << "\n";
  } else {
    std::cout << doctor::format_text(report, opt.verbose);
  }
  std::cout.flush();
  // Warnings and skips leave the status at 0; only a finding with Status::fail makes it 1.
  return report.failed() ? ExitFailed : ExitOk;
}

int main(int argc, char **argv) {
  try {
    return run_doctor(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "rc522-doctor: " << e.what() << "\n";
    return ExitFailed;
  }
}
