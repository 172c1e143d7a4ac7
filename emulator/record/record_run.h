// "rc522-sim --record": the recording file around the program's run.  The
// header goes in before the program starts; the program's preload library
// (librc522rec) appends the accesses; when the program has ended the file is
// cut to what was written, its sector keys optionally redacted, and the way
// the program ended is appended.
#pragma once

#include <string>
#include <vector>

namespace rec {

struct RecordRun {
  std::string file;
  std::string program;  // the path that is run
  std::vector<std::string> arguments;
  bool emulated = false;  // the emulator's desk below the recorder
  std::string desk;       // the emulated desk's scenario lines
  std::string scenario_file;
  long cycles = 0;             // --cycles on the emulator
  std::string device_path[3];  // the nodes recorded (spi, i2c, chardev)
  bool redact_key = false;
};

// The program's arguments as the header shows them: with redact_key the
// value of a key option (rc522-doctor's --key-a/--key-b KEY or =KEY) is "**".
std::vector<std::string> shown_arguments(const std::vector<std::string> &arguments, bool redact_key);

// Creates the file with its header; false with a message naming the file.
bool write_header(const RecordRun &run, std::string &error);

// Starts the program (posix_spawn: path, or found in PATH when search is
// set) and returns the spawn's error if it cannot be started.  Otherwise
// waits for it, finishes the file and exits with the program's status (128 +
// N when signal N ended it); Ctrl-C reaches the program only.  (Not fork():
// under qemu-user 7.2 a forked child of an arm64 rc522-sim hangs.)
int spawn_recorded(const RecordRun &run, const char *path, char *const argv[], bool search);

// Whether this process can start a program of its own architecture by a
// plain exec: false under qemu-user without binfmt_misc, where the program
// must be started through qemu.  Checked by spawning rc522-sim --help.
bool native_exec_works();

// The file's text after the program ended: cut at the first zero byte (the
// unused end of the mapping of a killed program), keys redacted on request,
// the end line appended.  wait_status as from waitpid().
std::string finish_text(std::string text, int wait_status, bool redact_key, int &keys);

}  // namespace rec
