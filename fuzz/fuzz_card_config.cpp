// Fuzzes parse_card_config, the parser of rc522-sim's --card CARD texts.
// A card description naming a dump file (dump=...) is skipped: reading files is the
// dump parser's part, fuzzed in fuzz_load_dump.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cards.h"
#include "fuzz_emulator_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("dump") != std::string::npos) return -1;
  sim::CardConfig cfg;
  std::string error;
  if (sim::parse_card_config(text, cfg, error)) {
    fuzz::check_card("fuzz_card_config", cfg);
    if (cfg.uid.empty()) fuzz::fail("fuzz_card_config", "accepted card without a UID");
  } else {
    fuzz::check_refusal("fuzz_card_config", error);
  }
  return 0;
}
