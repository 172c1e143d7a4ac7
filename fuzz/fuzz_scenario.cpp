// Fuzzes the scenario parser (rc522-sim's scenario files and shorthands):
// parse_scenario_text over the input, then finish_scenario.  Inputs that
// name a dump or a recording are skipped (those parsers have their own
// targets, and a fuzzed path could name any file of the machine).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_emulator_parsers.h"
#include "scenario.h"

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
  }
  for (const sim::AccessRange &r : sc.failing_accesses) {
    if (r.first < 1 || r.last < r.first) fuzz::fail("fuzz_scenario", "empty or negative failing access range");
  }
  return 0;
}
