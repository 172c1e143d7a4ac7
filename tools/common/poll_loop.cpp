#include "poll_loop.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "rfid_config.h"

namespace {

constexpr std::uint8_t BLOCKS_PER_SECTOR = 4;
constexpr std::uint8_t AUTH_BLOCK = RFID_SECTOR * BLOCKS_PER_SECTOR + 3;  // the sector trailer
constexpr std::uint8_t READ_BLOCK = RFID_SECTOR * BLOCKS_PER_SECTOR;      // the sector's first block

// Stores and prints one step's status; true when the next step may run.
bool step(PollValues &values, const char *format, std::uint8_t status) {
  values.status = status;
  std::printf(format, static_cast<unsigned>(status));
  return status == STATUS_OK;
}

void card_steps(PollValues &values) {
  if (!step(values, "---PcdRequest:%x\n", PcdRequest(RFID_REQUEST_CODE, values.card_type))) return;
  if (!step(values, "---PcdAnticoll:%x\n", PcdAnticoll(values.serial))) return;
  if (!step(values, "---PcdSelect:%x\n", PcdSelect(values.serial))) return;
  if (!step(values, "---PcdAuthState:%x\n", PcdAuthState(RFID_AUTH_MODE, AUTH_BLOCK, values.key, values.serial)))
    return;
  if (!step(values, "---PcdRead:%x\n", PcdRead(READ_BLOCK, values.block))) return;
  // The block as text: up to its first zero byte, never past its 16 bytes.
  std::printf("==write ok!!!!!!!!!!!!!!!!!!!!:%.*s\n", static_cast<int>(sizeof values.block),
              reinterpret_cast<const char *>(values.block));
}

}  // namespace

PollValues poll_values() {
  PollValues values;
  std::memcpy(values.key, RFID_KEY, sizeof values.key);
  return values;
}

void poll_cycle(PollValues &values) {
  card_steps(values);
  tool_print_version(values);
  sleep(1);
}

void poll_loop(PollValues &values) {
  for (;;) poll_cycle(values);
}
