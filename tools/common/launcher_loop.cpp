/*
 * Polls for a card and turns its serial into a shell command. The state stays in the caller's
 * LauncherValues: the request fills card_type, the anticollision fills serial, and the command
 * built from it is run and then cleared. A failed step ends the cycle through version_step, whose
 * sleep paces the retries.
 */
#include "launcher_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// sizeof counts the literal's terminating zero, hence the - 1.
constexpr std::size_t PREFIX_LEN = sizeof RFID_LAUNCHER_PREFIX - 1;
constexpr std::size_t SERIAL_DIGITS_MAX = 8;  // four bytes, at most two digits each
static_assert(PREFIX_LEN + SERIAL_DIGITS_MAX + 1 <= RFID_CMD_BUFFER_SIZE,
              "the command buffer must hold the prefix, eight digits and the terminating zero");
static_assert(RFID_CMD_BUFFER_SIZE >= 80, "the command buffer is never smaller than 80 bytes");

void version_step(LauncherValues &values) {
  tool_print_version(values);
  sleep(1);
}

}  // namespace

void launcher_build_command(char (&command)[RFID_CMD_BUFFER_SIZE], const std::uint8_t (&serial)[4]) {
  // The + 1 copies the terminating zero, which strcat needs to find the end.
  std::memcpy(command, RFID_LAUNCHER_PREFIX, PREFIX_LEN + 1);
  for (std::uint8_t byte : serial) {
    char digits[4];
    // No zero padding: bytes 04 a0 0b 10 append "4a0b10".
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(byte));
    std::strcat(command, digits);
  }
}

void launcher_cycle(LauncherValues &values) {
  values.status = PcdRequest(RFID_REQUEST_CODE, values.card_type);
  std::printf("---PcdRequest:%x\n", static_cast<unsigned>(values.status));
  // The type bytes raw, up to the first zero byte, never past the two of them.
  std::printf("---PcdRequest type:%.*s\n", static_cast<int>(sizeof values.card_type),
              reinterpret_cast<const char *>(values.card_type));
  if (values.status != STATUS_OK) {
    version_step(values);
    return;
  }
  values.status = PcdAnticoll(values.serial);
  std::printf("---PcdAnticoll:%x\n", static_cast<unsigned>(values.status));
  if (values.status != STATUS_OK) {
    version_step(values);
    return;
  }
  launcher_build_command(values.command, values.serial);
  std::printf("---PcdAnticoll snr end:%s\n", values.command);
  std::fflush(stdout);  // our lines come before whatever the command prints
  // Blocks until the shell exits, so no card is polled meanwhile.
  [[maybe_unused]] int result = std::system(values.command);
  std::memset(values.command, 0, sizeof values.command);
}

void launcher_loop(LauncherValues &values) {
  for (;;) launcher_cycle(values);
}
