// Google Benchmark: how fast the emulator answers register accesses, alone and
// behind the real driver and poll loop.
//
//   BM_ChipRead / BM_ChipWrite   one register access on the emulated MFRC522
//   BM_PollCycle/<card>          one cycle of the poll programs' loop
//                                (poll_cycle: request ... read, version line)
//                                over the driver library, its bus
//                                (rc522_bus_read/rc522_bus_write) made of direct
//                                calls into the emulated chip; 30 us of virtual
//                                time per access as rc522-sim charges for SPI
//
// Counters: accesses/s (register accesses per second of CPU time) and, for
// the cycle, accesses/cycle and reads/cycle (cycles in which a block was read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cards.h"
#include "chip.h"
#include "poll_loop.h"
#include "rc522.h"
#include "rc522_bus.h"

namespace {

constexpr double kSpiAccessUs = 30.0;  // rc522-sim's default virtual cost of one SPI access
constexpr double kSecondUs = 1e6;

// The emulated desk behind the replaced transport.
struct Desk {
  sim::CardField field;
  sim::Chip chip{field, sim::ChipOptions{}};
  double now_us = 0;
  long accesses = 0;
};
Desk *desk = nullptr;

// Standard output of the loop goes to /dev/null while a benchmark runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_ChipRead(benchmark::State &state) {
  Desk d;
  double t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.chip.read(VersionReg, t += kSpiAccessUs));
  state.counters["accesses/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChipRead);

void BM_ChipWrite(benchmark::State &state) {
  Desk d;
  double t = 0;
  for (auto _ : state) d.chip.write(TReloadRegL, 0x1E, t += kSpiAccessUs);
  state.counters["accesses/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChipWrite);

void BM_PollCycle(benchmark::State &state, const char *card) {
  auto d = std::make_unique<Desk>();
  if (card) {
    sim::CardConfig cfg;
    std::string error;
    if (!sim::parse_card_config(card, cfg, error)) {
      state.SkipWithError(("card description: " + error).c_str());
      return;
    }
    d->field.set_present(d->field.add(cfg), true, 0);
  }
  desk = d.get();
  PollValues values = poll_values();
  long reads = 0;
  {
    QuietStdout quiet;
    PcdReset();
    PcdAntennaOn();
    const long before = desk->accesses;
    for (auto _ : state) {
      values.status = 0xAA;
      poll_cycle(values);
      if (values.status == STATUS_OK) ++reads;  // the last step run was PcdRead, and it succeeded
    }
    state.counters["accesses/cycle"] = double(desk->accesses - before) / double(state.iterations());
    state.counters["accesses/s"] = benchmark::Counter(double(desk->accesses - before), benchmark::Counter::kIsRate);
    state.counters["reads/cycle"] = double(reads) / double(state.iterations());
  }
  desk = nullptr;
}
BENCHMARK_CAPTURE(BM_PollCycle, no_card, nullptr);
BENCHMARK_CAPTURE(BM_PollCycle, mifare_1k, "mifare-classic-1k:uid=0A1B00FF");

}  // namespace

// ---- the driver's bus: each access goes straight to the emulated chip ----
std::uint8_t rc522_bus_read(std::uint8_t reg) {
  ++desk->accesses;
  return desk->chip.read(reg, desk->now_us += kSpiAccessUs);
}
void rc522_bus_write(std::uint8_t reg, std::uint8_t value) {
  ++desk->accesses;
  desk->chip.write(reg, value, desk->now_us += kSpiAccessUs);
}

// The loop's one-second pause passes in virtual time only.
extern "C" unsigned int sleep(unsigned int seconds) {
  if (desk) desk->now_us += seconds * kSecondUs;
  return 0;
}

BENCHMARK_MAIN();
