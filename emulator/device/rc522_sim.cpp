// rc522-sim: runs one of the reader programs, unmodified, on an emulated
// MFRC522 with emulated cards.  Everything the user gives is checked first;
// bad input ends with a message and exit status 2 before the program runs.
// Then the program is executed with the preload library of its architecture
// (directly, or through qemu-user for another architecture), which takes the
// scenario from the RC522_SIM_* environment variables.
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "record_run.h"
#include "rfid_config.h"
#include "scenario.h"

namespace {

constexpr char kUsage[] =
    "Usage: rc522-sim [OPTION]... -- PROGRAM [ARGUMENT]...\n"
    "       rc522-sim --record FILE [--redact-key] [--emulate [OPTION]...] -- PROGRAM [ARGUMENT]...\n"
    "       rc522-sim --replay FILE [OPTION]... -- PROGRAM [ARGUMENT]...\n"
    "Runs PROGRAM (rfid_spi_poll, rfid_i2c_poll, rfid_i2c_poll_lite, rfid_dev_poll or\n"
    "rfid_launcher, a native build or an arm64/armhf build under qemu-user) with an\n"
    "emulated MFRC522 behind its device paths and emulated cards in the field.\n"
    "Time is virtual: sleeps return at once and every bus access costs a fixed time.\n"
    "\n"
    "The desk:\n"
    "  --card CARD          a card on the reader from the start, e.g.\n"
    "                       mifare-classic-1k:uid=0A1B00FF (repeat for several cards)\n"
    "  --dump FILE          a card loaded from a dump (binary, .eml, MCT text, JSON)\n"
    "  --scenario FILE      a scenario file (format below)\n"
    "  --line STATEMENT     one scenario statement, read after the file (repeatable)\n"
    "  --chip-version V     the chip's VersionReg (default 0x92)\n"
    "  --random-chip SEED   no chip model: every register read is a pseudo-random byte\n"
    "  --no-chip            nothing answers on the bus\n"
    "  --missing BUS        the device node of BUS (spi, i2c, chardev) does not exist\n"
    "  --denied BUS         opening the device node of BUS is not permitted (EACCES)\n"
    "  --cycles N           end the program with status 0 after N poll cycles\n"
    "                       (default: run until interrupted)\n"
    "  --duration MS        end the program with status 0 after MS milliseconds\n"
    "  --real-time          sleeps really sleep and the clocks are the system's\n"
    "                       (default: virtual time)\n"
    "  --trace FILE         write every register access and air frame, decoded, to FILE\n"
    "\n"
    "Recordings (docs/recordings.md):\n"
    "  --record FILE        run PROGRAM on the real device nodes and write every register\n"
    "                       access to FILE; the program's calls pass through unchanged\n"
    "  --redact-key         replace the sector key bytes in FILE by ** (see --replay)\n"
    "  --emulate            with --record: record the emulated desk of the other options\n"
    "  --replay FILE        answer the program's reads from the recording FILE and check\n"
    "                       that it makes the same accesses; the first difference stops\n"
    "                       it with both sides and exit status 3\n"
    "\n"
    "Paths and libraries:\n"
    "  --spi-device PATH    emulate this spidev node instead of the built-in one\n"
    "  --i2c-device PATH    emulate this i2c-dev node instead of the built-in one\n"
    "  --chardev PATH       emulate this character device instead of the built-in one\n"
    "  --preload LIB        preload library for PROGRAM's architecture (default:\n"
    "                       librc522sim-ARCH.so next to rc522-sim or in\n"
    "                       ../lib/TRIPLET/rc522-sim)\n"
    "  --qemu-root DIR      library root for qemu-user -L (default /usr/TRIPLET)\n"
    "  --help               show this text\n"
    "\n"
    "A poll cycle ends at every pause of one second or more (the poll programs'\n"
    "sleep(1)) and when a command started with system() returns (the launcher's run).\n"
    "Cycle 1 starts with the program.\n"
    "\n"
    "Scenario file: one statement per line, '#' starts a comment.\n"
    "  card NAME CARD [with FAULT[, FAULT]...]   define a card\n"
    "  card NAME dump FILE [with FAULT...]       a card from a dump (path relative to the file)\n"
    "      FAULT: wrong-bcc | parity-error | crc-error | silent-after N (frames)\n"
    "  NAME enters at cycle N [after frame K]    put the card on the reader\n"
    "  NAME leaves at cycle N [after frame K]    take it away (K air frames into cycle N)\n"
    "  NAME enters|leaves at access N            ... just before register access N\n"
    "  NAME enters|leaves at T ms                ... T milliseconds after the start\n"
    "      A card is on the reader from the start unless its first event is \"enters\".\n"
    "  chip version V | chip random SEED | chip none\n"
    "  chip replay FILE                          registers answer from a recording (--replay)\n"
    "  chip unplugged|back|resets at T ms        the chip goes, comes back fresh, resets itself\n"
    "  chip data-line stuck-low|stuck-high       every read returns 00h / FFh\n"
    "  chip data-lines swapped                   values written arrive with bits 0 and 1 exchanged\n"
    "  spi|i2c|chardev device missing|denied\n"
    "  bus fails at access N [to M] | bus fails from access N\n"
    "      SPI: the ioctl fails with EIO; I2C: not acknowledged; chardev: EIO\n"
    "  spi config fails at request K             the K-th SPI configuration ioctl fails (EIO)\n"
    "  i2c address A                             the chip answers at A (others get a NACK)\n"
    "  i2c nack enxio|eremoteio                  errno of a NACK (default enxio)\n"
    "  cost spi|i2c|chardev MICROSECONDS         virtual time of one bus access\n"
    "                                            (defaults 30, 420 and 40)\n"
    "  cycles N | duration MS | clock virtual|real-time\n"
    "\n"
    "Example:\n"
    "  rc522-sim --card mifare-classic-1k:uid=0A1B00FF --cycles 3 -- rfid_spi_poll\n"
    "\n"
    "Exit status: the program's own, 0 after the last cycle, 2 for bad input,\n"
    "3 when a replay diverges from its recording.\n";

[[noreturn]] void bad(const std::string &message) {
  std::fprintf(stderr, "rc522-sim: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'rc522-sim --help' for more information.\n");
  std::exit(2);
}

struct Arch {
  const char *name;
  const char *qemu;
  const char *triplet;
  const char *debian;  // Debian architecture
};

bool arch_of(unsigned machine, Arch &out) {
  switch (machine) {
    case EM_X86_64: out = {"x86_64", "qemu-x86_64", "x86_64-linux-gnu", "amd64"}; return true;
    case EM_AARCH64: out = {"aarch64", "qemu-aarch64", "aarch64-linux-gnu", "arm64"}; return true;
    case EM_ARM: out = {"armhf", "qemu-arm", "arm-linux-gnueabihf", "armhf"}; return true;
    case EM_386: out = {"i386", "qemu-i386", "i686-linux-gnu", "i386"}; return true;
    default: return false;
  }
}

#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kHostMachine = EM_ARM;
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
#else
#error "rc522-sim: unsupported host architecture"
#endif

bool executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    if (!executable(name)) bad("cannot run \"" + name + "\": " + (access(name.c_str(), F_OK) ? "no such file" : "not an executable file"));
    return name;
  }
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + name)) return dir + "/" + name;
    start = colon + 1;
  }
  bad("program \"" + name + "\" not found in PATH; give its path, e.g. ./" + name);
}

unsigned elf_machine(const std::string &program) {
  std::FILE *f = std::fopen(program.c_str(), "rb");
  unsigned char h[20] = {};
  const std::size_t n = f ? std::fread(h, 1, sizeof h, f) : 0;
  if (f) std::fclose(f);
  if (n < sizeof h || std::memcmp(h, ELFMAG, SELFMAG) != 0)
    bad("\"" + program + "\" is not an ELF program; rc522-sim runs the compiled reader programs");
  return h[EI_DATA] == ELFDATA2MSB ? (unsigned(h[18]) << 8 | h[19]) : (unsigned(h[19]) << 8 | h[18]);
}

std::string self_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, std::size_t(n));
  return p.substr(0, p.rfind('/'));
}

std::string absolute(const std::string &path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

std::string find_preload(const Arch &arch, const char *stem = "librc522sim-", std::string dir = self_dir()) {
  const std::string file = std::string(stem) + arch.name + ".so";
  // The build tree, Debian's multiarch library folder of the program's
  // architecture (package rc522-sim-preload:ARCH), a plain lib folder.
  const std::string tried[] = {dir + "/" + file, dir + "/../lib/" + arch.triplet + "/rc522-sim/" + file,
                               dir + "/../lib/rc522-sim/" + file};
  for (const std::string &p : tried)
    if (access(p.c_str(), R_OK) == 0) return absolute(p);
  bad(std::string("no preload library for ") + arch.name + " programs: tried " + tried[0] + ", " + tried[1] +
      " and " + tried[2] + "; build or install the emulator for " + arch.name +
      " (package rc522-sim-preload:" + arch.debian + "), or give --preload LIB");
}

bool bus_word(const std::string &w) { return w == "spi" || w == "i2c" || w == "chardev"; }

}  // namespace

int main(int argc, char **argv) {
  std::string scenario_file, trace_file, preload, qemu_root, lines;
  std::string paths[3];
  rec::RecordRun record;
  bool emulate = false, desk = false;
  int cards = 0;
  int i = 1;
  auto value = [&](const char *option) -> std::string {
    if (i + 1 >= argc) bad(std::string("option ") + option + " needs a value");
    return argv[++i];
  };
  auto add = [&](const std::string &line) { lines += line + "\n"; };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--record") {
      record.file = value("--record");
    } else if (a == "--redact-key") {
      record.redact_key = true;
    } else if (a == "--emulate") {
      emulate = true;
    } else if (a == "--replay") {
      add("chip replay " + absolute(value("--replay")));
    } else if (a == "--card") {
      desk = true;
      add("card card" + std::to_string(++cards) + " " + value("--card"));
    } else if (a == "--dump") {
      desk = true;
      add("card card" + std::to_string(++cards) + " dump " + absolute(value("--dump")));
    } else if (a == "--scenario") {
      desk = true;
      scenario_file = value("--scenario");
    } else if (a == "--line") {
      desk = true;
      add(value("--line"));
    } else if (a == "--chip-version") {
      desk = true;
      add("chip version " + value("--chip-version"));
    } else if (a == "--random-chip") {
      desk = true;
      add("chip random " + value("--random-chip"));
    } else if (a == "--no-chip") {
      desk = true;
      add("chip none");
    } else if (a == "--missing" || a == "--denied") {
      desk = true;
      const std::string bus = value(a.c_str());
      if (!bus_word(bus)) bad("bad bus \"" + bus + "\" for " + a + ": use spi, i2c or chardev");
      add(bus + " device " + (a == "--missing" ? "missing" : "denied"));
    } else if (a == "--cycles") {
      desk = true;
      add("cycles " + value("--cycles"));
    } else if (a == "--duration") {
      desk = true;
      add("duration " + value("--duration"));
    } else if (a == "--real-time") {
      desk = true;
      add("clock real-time");
    } else if (a == "--trace") {
      desk = true;
      trace_file = value("--trace");
    } else if (a == "--spi-device" || a == "--i2c-device" || a == "--chardev") {
      const std::string p = value(a.c_str());
      if (p.empty() || p[0] != '/') bad("bad path \"" + p + "\" for " + a + ": expected an absolute path");
      paths[a == "--spi-device" ? 0 : a == "--i2c-device" ? 1 : 2] = p;
    } else if (a == "--preload") {
      preload = value("--preload");
    } else if (a == "--qemu-root") {
      qemu_root = value("--qemu-root");
    } else {
      bad("unknown option \"" + a + "\"" + (a[0] == '-' ? "" : " (put the program after --)"));
    }
  }
  if (i >= argc) bad("no program given: rc522-sim [OPTION]... -- PROGRAM [ARGUMENT]...");
  const bool recording = !record.file.empty();
  if (recording && lines.find("chip replay ") != std::string::npos) bad("--record and --replay cannot be combined");
  if (recording && desk && !emulate)
    bad("--record alone records the real device nodes; add --emulate to record the emulated desk");
  if (!recording && (emulate || record.redact_key)) bad("--emulate and --redact-key go with --record FILE");

  // Everything the program's preload will read is checked here first.
  sim::Scenario scenario;
  std::string error;
  if (!scenario_file.empty()) {
    scenario_file = absolute(scenario_file);
    if (!sim::parse_scenario_file(scenario, scenario_file, error)) bad(error);
  }
  if (!sim::parse_scenario_text(scenario, lines, "", error)) bad(error);
  if (!trace_file.empty() && trace_file != "-") {
    std::FILE *f = std::fopen(trace_file.c_str(), "w");
    if (!f) bad("cannot write the trace file \"" + trace_file + "\": " + std::strerror(errno));
    std::fclose(f);
    trace_file = absolute(trace_file);
  }
  const std::string program = find_program(argv[i]);
  const unsigned machine = elf_machine(program);
  Arch arch{};
  if (!arch_of(machine, arch)) bad("\"" + program + "\" is built for an unsupported architecture (ELF machine " + std::to_string(machine) + ")");
  if (preload.empty()) {
    preload = find_preload(arch);
  } else {
    if (access(preload.c_str(), R_OK) != 0) bad("cannot read the preload library \"" + preload + "\": " + std::strerror(errno));
    preload = absolute(preload);
  }

  if (recording) {
    record.program = program;
    for (int k = i + 1; k < argc; ++k) record.arguments.push_back(argv[k]);
    record.emulated = emulate;
    record.desk = lines;
    record.scenario_file = scenario_file;
    sim::Scenario desk_only;
    if (emulate) {
      sim::parse_scenario_text(desk_only, lines, "", error);
      record.cycles = desk_only.cycles;
    }
    const char *const built_in[] = {RFID_SPI_DEVICE, RFID_I2C_DEVICE, RFID_CHARDEV};
    const char *const names[] = {"RC522_REC_SPI_DEVICE", "RC522_REC_I2C_DEVICE", "RC522_REC_CHARDEV"};
    for (int b = 0; b < 3; ++b) {
      record.device_path[b] = paths[b].empty() ? built_in[b] : paths[b];
      setenv(names[b], paths[b].c_str(), 1);
    }
    // The recorder sits next to the emulator's library (or the one given with --preload).
    const std::string lib = find_preload(arch, "librc522rec-", preload.substr(0, preload.rfind('/')));
    preload = emulate ? lib + ":" + preload : lib;
    if (!rec::write_header(record, error)) bad(error);
    record.file = absolute(record.file);
    setenv("RC522_REC", "1", 1);
    setenv("RC522_REC_FILE", record.file.c_str(), 1);
  }
  if (!recording || emulate) setenv("RC522_SIM", "1", 1);
  setenv("RC522_SIM_SCENARIO", scenario_file.c_str(), 1);
  setenv("RC522_SIM_LINES", lines.c_str(), 1);
  setenv("RC522_SIM_TRACE", trace_file.c_str(), 1);
  setenv("RC522_SIM_SPI_DEVICE", paths[0].c_str(), 1);
  setenv("RC522_SIM_I2C_DEVICE", paths[1].c_str(), 1);
  setenv("RC522_SIM_CHARDEV", paths[2].c_str(), 1);
  // Sanitizer builds: the preload library comes before the sanitizer runtime.
  const char *asan_options = getenv("ASAN_OPTIONS");
  std::string asan = asan_options ? asan_options : "";
  setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
  std::fflush(nullptr);
  // Recording: the program runs as a child, and the file is finished after it.
  auto start = [&](const char *path, char **argv, bool search) {
    if (recording) errno = rec::spawn_recorded(record, path, argv, search);
    else if (search) execvp(path, argv);
    else execv(path, argv);
  };

  std::vector<char *> args;
  std::string qemu, root, env_arg;
  if (machine == kHostMachine && (!recording || rec::native_exec_works())) {
    setenv("LD_PRELOAD", preload.c_str(), 1);
    args.push_back(const_cast<char *>(program.c_str()));
    for (int k = i + 1; k < argc; ++k) args.push_back(argv[k]);
    args.push_back(nullptr);
    start(program.c_str(), args.data(), false);
    // rc522-sim itself runs under qemu-user (the tests of a cross build):
    // the kernel cannot start a program of this architecture, qemu can.
    if (errno != ENOEXEC) bad("cannot run \"" + program + "\": " + std::strerror(errno));
    args.clear();
  }
  {
    unsetenv("LD_PRELOAD");  // not for qemu itself
    qemu = arch.qemu;
    root = qemu_root.empty() ? std::string("/usr/") + arch.triplet : qemu_root;
    env_arg = "LD_PRELOAD=" + preload;
    args.push_back(const_cast<char *>(qemu.c_str()));
    args.push_back(const_cast<char *>("-L"));
    args.push_back(const_cast<char *>(root.c_str()));
    args.push_back(const_cast<char *>("-E"));
    args.push_back(const_cast<char *>(env_arg.c_str()));
    args.push_back(const_cast<char *>(program.c_str()));
  }
  for (int k = i + 1; k < argc; ++k) args.push_back(argv[k]);
  args.push_back(nullptr);
  start(qemu.c_str(), args.data(), true);
  bad("cannot run " + qemu + " for the " + arch.name + " program \"" + program + "\": " +
      std::strerror(errno) + " (install qemu-user, e.g. scripts/deps.sh cross)");
}
