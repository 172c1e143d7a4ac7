// Fuzzes the scenario parser (rc522-sim's scenario files and shorthands):
// parse_scenario_text over the input, then finish_scenario, then a short run
// of a Session on what was parsed (register accesses over each bus and
// pauses through the scenario's timeline).  Inputs that name a dump or a
// recording are skipped (those parsers have their own targets, and a fuzzed
// path could name any file of the machine).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_emulator_parsers.h"
#include "scenario.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("dump") != std::string::npos || text.find("replay") != std::string::npos) return -1;
  sim::Scenario sc;
  std::string error;
  if (!sim::parse_scenario_text(sc, text, "", error)) {
    fuzz::check_refusal("fuzz_scenario", error);
    return 0;
  }
  sim::finish_scenario(sc);
  if (sc.present_at_start.size() != sc.cards.size()) fuzz::fail("fuzz_scenario", "presence not decided for every card");
  for (const sim::CardDef &c : sc.cards) fuzz::check_card("fuzz_scenario", c.cfg);
  for (const sim::CardEvent &ev : sc.events) {
    if (ev.card >= sc.cards.size()) fuzz::fail("fuzz_scenario", "event for a card that does not exist");
    const int whens = (ev.cycle > 0) + (ev.access > 0) + (ev.at_us >= 0);
    if (whens != 1) fuzz::fail("fuzz_scenario", "card event without exactly one time");
  }
  for (const sim::ChipEvent &ev : sc.chip_events)
    if (ev.at_us < 0) fuzz::fail("fuzz_scenario", "chip event before the start");
  for (const sim::AccessRange &r : sc.failing_accesses) {
    if (r.first < 1 || r.last < r.first) fuzz::fail("fuzz_scenario", "empty or negative failing access range");
  }
  // A short run: the session must take whatever parsed, and its clock never goes back.
  sc.real_time = false;
  sim::Session s(sc);
  double last = s.now_us();
  for (int step = 0; step < 48 && !s.over(); ++step) {
    const sim::Bus bus = sim::Bus(step % sim::kBusCount);
    if (s.begin_access(bus)) {
      s.write(0x14, 0x83);  // TxControlReg: the antenna on, so cards see the field
      s.read(std::uint8_t(step & 0x3F));
    }
    s.pause(step % 4 == 0 ? 400e3 : 1e3);
    if (s.now_us() < last) fuzz::fail("fuzz_scenario", "the clock went back");
    last = s.now_us();
  }
  return 0;
}
