// Fuzzes parse_card_spec, the parser of rc522-sim's --card SPEC texts.
// A spec naming a dump file (dump=...) is skipped: reading files is the
// dump parser's part, fuzzed in fuzz_load_dump.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cards.h"
#include "fuzz_emulator_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("dump") != std::string::npos) return -1;
  sim::CardSpec spec;
  std::string error;
  if (sim::parse_card_spec(text, spec, error)) {
    fuzz::check_card("fuzz_card_spec", spec);
    if (spec.uid.empty()) fuzz::fail("fuzz_card_spec", "accepted card without a UID");
  } else {
    fuzz::check_refusal("fuzz_card_spec", error);
  }
  return 0;
}
