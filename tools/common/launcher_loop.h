// The loop of rfid_launcher: whenever a card answers the request and the
// anticollision, run the configured command with the card's serial appended
// in lower-case hexadecimal.
#pragma once

#include <cstdint>

#include "rfid_config.h"
#include "tool.h"

struct LauncherValues : WorkingValues {
  char command[RFID_CMD_BUFFER_SIZE] = {};  // the shell command, emptied after every run
};

// Builds prefix + the four serial bytes as "%x" each into an empty command buffer.
void launcher_build_command(char (&command)[RFID_CMD_BUFFER_SIZE], const std::uint8_t (&serial)[4]);

// One cycle: request, type line, and either the version line and one second
// of sleep, or the anticollision and one run of the command.
void launcher_cycle(LauncherValues &values);

[[noreturn]] void launcher_loop(LauncherValues &values);
