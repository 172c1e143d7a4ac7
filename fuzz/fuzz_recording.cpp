// Fuzzes the recording parser (rc522-sim --replay FILE): parse_recording over
// the input.  A refusal names the line; every parsed access is numbered in
// order, and formatting it gives a line that parses back to the same access.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_emulator_parsers.h"
#include "recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
  rec::Recording r;
  std::string error;
  if (!rec::parse_recording(in, r, error)) {
    fuzz::check_refusal("fuzz_recording", error);
    if (error.rfind("line ", 0) != 0) fuzz::fail("fuzz_recording", "refusal without the line number");
    return 0;
  }
  long n = 0;
  for (const rec::Access &a : r.accesses) {
    if (a.number != ++n) fuzz::fail("fuzz_recording", "accesses out of order");
    if (a.redacted && (a.op != rec::Op::Write || a.error != 0))
      fuzz::fail("fuzz_recording", "a ** that is not a written value");
    rec::Access b;
    if (!rec::parse_access_line(rec::format_access(a), b, error))
      fuzz::fail("fuzz_recording", "a formatted access does not parse");
    if (b.bus != a.bus || b.op != a.op || b.reg != a.reg || b.value != a.value || b.error != a.error ||
        b.redacted != a.redacted || b.ret != a.ret || b.i2c_address != a.i2c_address)
      fuzz::fail("fuzz_recording", "a formatted access parses to another one");
  }
  return 0;
}
