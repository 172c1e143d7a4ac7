/*
 * Runs a program and turns the recording made around it into a finished text file. write_header()
 * must come first because it truncates the file, and accesses appended earlier would be lost.
 * spawn_recorded() then starts the program, waits for it, reads the whole file back, passes the
 * text through finish_text() and writes it over the old content. It returns only when the spawn
 * fails; otherwise it leaves through std::exit(). The child's pid is shared with the signal
 * handler.
 */
#include "record_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "recording.h"
#include "rfid_config.h"

extern "C" char **environ;

namespace rec {

namespace {

// Stays -1 until a spawn has succeeded; forward() tests for that, since kill() with -1 would
// signal every process it may reach.
pid_t child = -1;

void forward(int sig) {
  if (child > 0) kill(child, sig);
}

std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

// Works on a copy, so the arguments the program is run with keep their keys. Both spellings are
// handled: "--key-a" masks the argument after it, "--key-a=KEY" becomes "--key-a=**". A key option
// in last place has no value and stays as it is.
std::vector<std::string> shown_arguments(const std::vector<std::string> &arguments, bool redact_key) {
  std::vector<std::string> shown = arguments;
  if (!redact_key) return shown;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (const char *option : {"--key-a", "--key-b"}) {
      const std::string o = option;
      if (shown[i] == o && i + 1 < shown.size()) shown[i + 1] = "**";
      else if (shown[i].rfind(o + "=", 0) == 0) shown[i] = o + "=**";
    }
  }
  return shown;
}

bool write_header(const RecordRun &run, std::string &error) {
  std::ostringstream h;
  h << "# rc522-sim recording 1\n";
  h << "# program: " << base_name(run.program) << "\n";
  std::string args;
  for (const std::string &a : shown_arguments(run.arguments, run.redact_key)) args += " " + a;
  h << "# arguments:" << (args.empty() ? " (none)" : args) << "\n";
  h << "# date: " << utc_now() << "\n";
  utsname u{};
  if (uname(&u) == 0) h << "# machine: " << u.machine << ", " << u.sysname << " " << u.release << "\n";
  if (run.emulated) {
    h << "# made on: the emulator (rc522-sim), not on a board\n";
    if (!run.scenario_file.empty()) h << "# scenario file: " << base_name(run.scenario_file) << "\n";
    std::istringstream desk(run.desk);
    for (std::string line; std::getline(desk, line);) {
      // The cycle count gets a line of its own below, in the form parse_comment() reads.
      if (line.rfind("cycles ", 0) == 0) continue;
      // A dump by its file name: the folder is of no use to a reader elsewhere.
      if (const std::size_t d = line.find(" dump /"); d != std::string::npos) {
        // " dump " is six characters, so d + 6 is the path's leading slash. In "card dump
        // /tmp/a.bin" d is 4, the path starts at 10, and the line becomes "card dump a.bin".
        // Without a following space the path runs to the end of the line.
        const std::size_t end = line.find(' ', d + 6);
        const std::string path = line.substr(d + 6, end == std::string::npos ? end : end - d - 6);
        line.replace(d + 6, path.size(), base_name(path));
      }
      h << "# desk: " << line << "\n";
    }
    if (run.cycles > 0) h << "# cycles: " << run.cycles << "\n";
  } else {
    h << "# made on: the device nodes " << run.device_path[0] << ", " << run.device_path[1] << ", "
      << run.device_path[2] << "\n";
  }
  // The settings of this rc522-sim build; programs of the same build share them.
  h << "# setting: RFID_SPI_DEVICE=" << RFID_SPI_DEVICE << "\n";
  h << "# setting: RFID_SPI_MODE=" << RFID_SPI_MODE << "\n";
  // Converted to unsigned because a byte-sized value would be streamed as a character.
  h << "# setting: RFID_SPI_BITS=" << unsigned(RFID_SPI_BITS) << "\n";
  h << "# setting: RFID_SPI_SPEED_HZ=" << RFID_SPI_SPEED_HZ << "\n";
  h << "# setting: RFID_I2C_DEVICE=" << RFID_I2C_DEVICE << "\n";
  h << "# setting: RFID_I2C_ADDRESS=" << hex(RFID_I2C_ADDRESS) << "\n";
  h << "# setting: RFID_CHARDEV=" << RFID_CHARDEV << "\n";
  h << "# setting: RFID_REQUEST_CODE=" << hex(RFID_REQUEST_CODE) << "\n";
  h << "# setting: RFID_AUTH_MODE=" << hex(RFID_AUTH_MODE) << "\n";
  h << "# setting: RFID_SECTOR=" << unsigned(RFID_SECTOR) << "\n";
  h << "# The sector key of an authentication travels in its FIFODataReg writes"
    << (run.redact_key ? " (removed here: **)" : "") << ".\n";
  h << "#\n#  access      time_us bus      R/W reg name         value\n";
  std::ofstream out(run.file, std::ios::trunc);
  out << h.str();
  // Flushed before the test, so that a failed write shows in the stream's state here and not
  // unnoticed in the destructor.
  out.flush();
  if (!out) {
    error = "cannot write the recording \"" + run.file + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string finish_text(std::string text, int wait_status, bool redact_key, int &keys) {
  keys = 0;
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  if (!text.empty() && text.back() != '\n') text += '\n';  // a line cut off by a kill
  if (redact_key) {
    std::vector<std::string> lines;
    // Lines that are no accesses have no entry here, so the index into accesses differs from the
    // index into lines.
    std::vector<std::size_t> line_of;  // access -> its line
    std::vector<Access> accesses;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      Access a;
      std::string error;
      if (parse_access_line(line, a, error)) {
        line_of.push_back(lines.size());
        accesses.push_back(a);
      }
      // Every line is kept, parsed or not: comments, events and a partial last line go back
      // unchanged.
      lines.push_back(line);
    }
    keys = redact_keys(accesses);
    // Only redacted accesses are formatted anew; the others keep their recorded text.
    for (std::size_t i = 0; i < accesses.size(); ++i)
      if (accesses[i].redacted) lines[line_of[i]] = format_access(accesses[i]);
    text.clear();
    for (const std::string &l : lines) text += l + "\n";
  }
  if (WIFEXITED(wait_status)) {
    text += "# end: exit status " + std::to_string(WEXITSTATUS(wait_status)) + "\n";
  } else if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // Null for a signal without a name, which then gets its number alone. Signal 9 gives "killed
    // by signal 9 (SIGKILL)".
    const char *abbrev = sigabbrev_np(sig);
    text +=
        "# end: killed by signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "") + "\n";
  }
  return text;
}

bool native_exec_works() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without its own path the check cannot run, and plain exec is assumed to work.
  if (n <= 0) return true;
  self[n] = '\0';
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The help text and any error message of the trial run must not appear on the user's terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char help[] = "--help";
  char *const argv[] = {self, help, nullptr};
  pid_t pid = -1;
  const int e = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only ENOEXEC tells of a foreign architecture; another spawn error says nothing about it and
  // counts as working.
  if (e != 0) return e != ENOEXEC;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // The spawned child reports an exec that failed with status 127.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

int spawn_recorded(const RecordRun &run, const char *path, char *const argv[], bool search) {
  // Text still buffered here would otherwise appear after the program's own output.
  std::fflush(nullptr);
  pid_t pid = -1;
  const int e = search ? posix_spawnp(&pid, path, nullptr, nullptr, argv, environ)
                       : posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
  if (e != 0) return e;
  // Set before the handlers are installed, so that forward() has a target from the first signal
  // on.
  child = pid;
  // Ctrl-C goes to the whole foreground group: the program ends, we finish the file.
  signal(SIGINT, SIG_IGN);
  // Ignored only after the spawn: an ignored signal stays ignored across exec, and the program
  // would not react to the keys.
  signal(SIGQUIT, SIG_IGN);
  signal(SIGTERM, forward);
  signal(SIGHUP, forward);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "rc522-sim: waiting for the program: %s\n", std::strerror(errno));
      std::exit(1);
    }
  }
  std::string text;
  {
    // Read completely before the same path is opened for output below, which empties it.
    std::ifstream in(run.file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  int keys = 0;
  text = finish_text(std::move(text), status, run.redact_key, keys);
  std::ofstream out(run.file, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) {
    std::fprintf(stderr, "rc522-sim: cannot finish the recording \"%s\": %s\n", run.file.c_str(), std::strerror(errno));
    std::exit(1);
  }
  // Same convention as a shell: signal 9 gives status 137.
  if (WIFSIGNALED(status)) std::exit(128 + WTERMSIG(status));
  std::exit(WEXITSTATUS(status));
}

}  // namespace rec
