/*
 * Walks a cursor, pos_, through the recorded accesses and holds the program to them in order.
 * begin() checks only the bus and leaves the cursor in place, so that read() or write() can match
 * the rest of the same access and step past it. start_replay() connects this to the process and
 * has program_ends() run at exit.
 */
#include "replay.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "rc522_names.h"

namespace rec {

Replayer::Replayer(Recording recording, std::string name, Stop stop)
    : rec_(std::move(recording)), name_(std::move(name)), stop_(std::move(stop)) {}

void Replayer::diverge(const std::string &expected, const std::string &got) {
  stop_("replay of " + name_ + " diverges at access " + std::to_string(pos_ + 1) + ":\n  expected: " + expected +
            "\n  got:      " + got,
        kDivergenceStatus);
  // Callers use the access pointer right after a null check that ends here, so control must not
  // come back.
  throw std::logic_error("Replayer: the Stop handler returned");
}

std::string Replayer::got(Op op, std::uint8_t reg, std::uint8_t value) const {
  Access a;
  a.bus = bus_;
  a.i2c_address = i2c_address_;
  a.op = op;
  a.reg = reg;
  a.value = value;
  std::string s = describe(a);
  // Cuts at the last space: "spi R 0x1F SerialSpeedReg 0x00" becomes "spi R 0x1F SerialSpeedReg (a
  // read)".
  if (op == Op::Read) s = s.substr(0, s.rfind(' ')) + " (a read)";  // no value to show
  return s;
}

const Access *Replayer::expect() {
  if (pos_ < rec_.accesses.size()) return &rec_.accesses[pos_];
  return nullptr;
}

bool Replayer::begin(Bus bus, double &now_us) {
  const Access *a = expect();
  if (!a) {
    // Only a recorded exit proves that the program was finished here; after End::Signal or
    // End::Unknown, running past the last access stops it with status 0.
    if (rec_.end == End::Exit)
      diverge("the program ends (exit status " + std::to_string(rec_.end_code) + ")",
              std::string("another access on ") + bus_word(bus));
    stop_("end of the recording " + name_ + " after access " + std::to_string(pos_) + ": the program is stopped", 0);
    throw std::logic_error("Replayer: the Stop handler returned");
  }
  if (a->bus != bus) diverge(describe(*a), std::string("an access on ") + bus_word(bus));
  bus_ = bus;
  i2c_address_ = a->i2c_address;          // the front-end only reaches the chip at the recorded address
  now_us = std::max(now_us, a->time_us);  // never back: sleeps of the program advanced it too
  // A failed access is used up here, because read() and write() treat one as a divergence.
  if (a->error != 0) {
    ++pos_;
    return false;
  }
  return true;
}

std::uint8_t Replayer::read(std::uint8_t reg, double &now_us) {
  const Access *a = expect();
  if (!a) diverge("no access (the recording ends)", got(Op::Read, reg, 0));
  if (a->bus != bus_ || a->op != Op::Read || a->reg != reg || a->error != 0)
    diverge(describe(*a), got(Op::Read, reg, 0));
  now_us = std::max(now_us, a->time_us);  // never back: sleeps of the program advanced it too
  ++pos_;
  return a->value;
}

void Replayer::write(std::uint8_t reg, std::uint8_t value, double &now_us) {
  const Access *a = expect();
  if (!a) diverge("no access (the recording ends)", got(Op::Write, reg, value));
  if (a->bus != bus_ || a->op != Op::Write || a->reg != reg || a->error != 0 || (!a->redacted && a->value != value))
    diverge(describe(*a), got(Op::Write, reg, value));
  now_us = std::max(now_us, a->time_us);  // never back: sleeps of the program advanced it too
  ++pos_;
}

bool Replayer::spi_config(long k) const {
  // Requests beyond the recorded ones succeed: with two results, k = 2 uses index 1 and k = 3
  // returns true.
  if (k < 1 || std::size_t(k) > rec_.spi_config_errors.size()) return true;
  return rec_.spi_config_errors[std::size_t(k - 1)] == 0;
}

void Replayer::program_ends() {
  if (const Access *a = expect()) diverge(describe(*a), "the program ends");
}

namespace {

// An atexit handler takes no arguments and cannot capture, so it finds the replayer here.
Replayer *replaying = nullptr;

[[noreturn]] void stop_program(const std::string &message, int status) {
  std::fflush(nullptr);  // the program's output so far
  std::fprintf(stderr, "rc522-sim: %s\n", message.c_str());
  // Skips the exit handlers, so a stop does not lead into program_ends(), but also the stdio
  // flush, hence the fflush above.
  _exit(status);
}

}  // namespace

std::unique_ptr<Replayer> start_replay(const std::string &path) {
  Recording r;
  std::string error;
  if (!load_recording(path, r, error)) stop_program(error, 2);
  auto replayer = std::make_unique<Replayer>(std::move(r), path, stop_program);
  replaying = replayer.get();  // the session, and with it the replayer, lives until the process ends
  std::atexit([] {
    if (replaying) replaying->program_ends();
  });
  return replayer;
}

}  // namespace rec
