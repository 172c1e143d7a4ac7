// Fuzzes load_dump, the reader of card dumps (binary, .eml, MCT text, JSON),
// with the input as the file's content (an anonymous memory file).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cards.h"
#include "fuzz_emulator_parsers.h"

namespace {
int file = -1;
std::string path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = memfd_create("fuzz_load_dump", 0);
  if (file < 0) {
    std::perror("fuzz_load_dump: memfd_create");
    return 1;
  }
  path = "/proc/self/fd/" + std::to_string(file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (file < 0) fuzz::fail("fuzz_load_dump", "no memory file");
  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
    fuzz::fail("fuzz_load_dump", "cannot write the memory file");
  }
  sim::CardConfig cfg;
  std::string error;
  if (sim::load_dump(path, cfg, error)) {
    fuzz::check_card("fuzz_load_dump", cfg);
    if (cfg.memory.empty()) fuzz::fail("fuzz_load_dump", "accepted dump without memory");
  } else {
    fuzz::check_refusal("fuzz_load_dump", error);
  }
  return 0;
}
