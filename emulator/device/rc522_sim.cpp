// rc522-sim: runs one of the reader programs, unmodified, on an emulated
// MFRC522 with emulated cards.  Everything the user gives is checked first;
// bad input ends with a message and exit status 2 before the program runs.
// Then the program is executed with the preload library of its architecture
// (directly, or through qemu-user for another architecture), which takes the
// scenario from the RC522_SIM_* environment variables.
//
// The options are CLI11's; each desk option is one scenario statement,
// added in the order given (a card before the events that name it).
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cards.h"
#include "record_run.h"
#include "rfid_config.h"
#include "scenario.h"

namespace {

constexpr char kUsage[] =
    "Usage: rc522-sim [OPTION]... -- PROGRAM [ARGUMENT]...\n"
    "       rc522-sim --record FILE [--redact-key] [--emulate [OPTION]...]\n"
    "                 -- PROGRAM [ARGUMENT]...\n"
    "       rc522-sim --replay FILE [OPTION]... -- PROGRAM [ARGUMENT]...\n";

constexpr char kDescription[] =
    "Runs PROGRAM (rfid_spi_poll, rfid_i2c_poll, rfid_i2c_poll_lite, rfid_dev_poll,\n"
    "rfid_launcher or any program that uses the reader's device nodes; a native\n"
    "build or an arm64/armhf build under qemu-user) with an emulated MFRC522 behind\n"
    "its device paths and emulated cards in the field.  Time is virtual unless\n"
    "--real-time: sleeps return at once, the clocks the program reads advance with\n"
    "its sleeps, and every bus access costs a fixed time.  While the program has a\n"
    "child process running, a second thread or a poll/select/epoll wait, its clock\n"
    "follows the real one (those live in real time).";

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
    if (!executable(name))
      bad("cannot run \"" + name + "\": " + (access(name.c_str(), F_OK) ? "no such file" : "not an executable file"));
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
  bad(std::string("no preload library for ") + arch.name + " programs: tried " + tried[0] + ", " + tried[1] + " and " +
      tried[2] + "; build or install the emulator for " + arch.name + " (package rc522-sim-preload:" + arch.debian +
      "), or give --preload LIB");
}

constexpr std::size_t kHelpWidth = 79;
constexpr std::size_t kOptionColumn = 22;

// `text` broken at blanks into lines of at most `width` characters, joined by
// '\n' followed by `indent` blanks.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out, line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + std::string(word);
    pos = end + 1;
  }
  return out + line;
}

// Two columns: `left` padded to `width`, then `right`, wrapped.
std::string row(std::string_view left, std::string_view right, std::size_t width) {
  std::string out = "  " + std::string(left);
  if (left.size() < width) out += std::string(width - left.size() + 1, ' ');
  else out += "\n" + std::string(width + 3, ' ');
  return out + wrap(right, kHelpWidth - width - 3, width + 3) + "\n";
}

// Everything after the options: cycles, card kinds and settings, the scenario
// statements (one list in scenario.cpp), an example and the exit statuses.
std::string footer() {
  std::string f =
      "A poll cycle ends at every pause of one second or more (the poll programs'\n"
      "sleep(1)) and when a command started with system() returns (the launcher's\n"
      "run).  Cycle 1 starts with the program.  Times (T ms) count from the\n"
      "program's start.\n"
      "\n"
      "CARD is KIND[:SETTING,...], e.g. mifare-classic-1k:uid=0A1B00FF,key-a=A0A1A2A3A4A5\n"
      "Card kinds:\n";
  for (const sim::CardKind &k : sim::card_kinds())
    f += row(k.name, std::string(k.description) + (k.aliases.empty() ? "" : " (also: " + std::string(k.aliases) + ")"),
             24);
  f += "Card settings:\n";
  for (const sim::CardSetting &c : sim::card_settings()) {
    std::string d(c.description);
    if (!sim::setting_scope(c).empty()) d += " (" + std::string(sim::setting_scope(c)) + ")";
    f += row(c.syntax, d, 24);
  }
  f += "\nScenario statements (--scenario FILE, one a line, '#' starts a comment):\n";
  std::size_t width = 0;
  for (const sim::StatementForm &st : sim::scenario_statements())
    width = std::max(width, std::string_view(st.syntax).size());
  width = std::min<std::size_t>(width, 40);
  for (const sim::StatementForm &st : sim::scenario_statements()) f += row(st.syntax, st.meaning, width);
  f += "  A card is on the reader from the start unless its first event is \"enters\".\n"
       "\n"
       "Example:\n"
       "  rc522-sim --card mifare-classic-1k:uid=0A1B00FF --cycles 3 -- rfid_spi_poll\n"
       "\n"
       "Exit status: the program's own; 0 after the last cycle or at the end of\n"
       "--duration; 2 for bad input; 3 when a replay diverges from its recording.";
  return f;
}

// CLI11's help with our usage lines first and the descriptions wrapped.
class Help : public CLI::Formatter {
 public:
  Help() { column_width(kOptionColumn); }
  std::string make_description(const CLI::App *app) const override {
    return std::string(kUsage) + "\n" + app->get_description() + "\n";
  }
  std::string make_usage(const CLI::App *, std::string) const override { return ""; }
  std::string make_option_desc(const CLI::Option *opt) const override {
    return wrap(CLI::Formatter::make_option_desc(opt), kHelpWidth - kOptionColumn, 0);
  }
};

// A desk option as a scenario statement, with the option that gave it (messages name it).
struct Statement {
  std::string context, line;
};

// What the command line asks for.
struct Options {
  std::string scenario_file, trace_file, preload, qemu_root, launcher_log, card_file;
  std::string paths[sim::kBusCount];
  rec::RecordRun record;
  bool emulate = false, desk = false;
  std::vector<Statement> statements;  // the desk options, in command-line order
  int cards = 0;
};

// The desk: each option one scenario statement, in command-line order.
void add_desk_options(CLI::App &app, Options &o) {
  // A desk option: its statement, in command-line order.
  auto statement = [&](const char *name, const char *value_name, const char *help,
                       std::function<std::string(const std::string &)> line) {
    return app
        .add_option_function<std::string>(
            name,
            [&o, name, line](const std::string &v) {
              o.desk = true;
              o.statements.push_back({std::string(name) + " \"" + v + "\"", line(v)});
            },
            help)
        ->option_text(value_name)
        ->trigger_on_parse()
        ->group("The desk");
  };
  auto flag = [&](const char *name, const char *help, const char *line) {
    return app
        .add_flag_callback(
            name,
            [&o, name, line] {
              o.statements.push_back({name, line});
            },
            help)
        ->disable_flag_override()
        ->trigger_on_parse()
        ->group("The desk");
  };
  const auto bus = [](const std::string &v) {
    if (v == "spi" || v == "i2c" || v == "chardev") return std::string();
    return "bad bus \"" + v + "\": use spi, i2c or chardev";
  };
  statement("--card", "CARD", "a card on the reader from the start (repeat for several cards)",
            [&o](const std::string &v) { return "card card" + std::to_string(++o.cards) + " " + v; });
  statement("--dump", "FILE", "a card loaded from a dump (binary, .eml, MCT text, JSON)",
            [&o](const std::string &v) { return "card card" + std::to_string(++o.cards) + " dump " + absolute(v); });
  app.add_option("--card-file", o.card_file,
                 "keep the card's memory in FILE (the emulator's JSON dump): the card is FILE's if it exists, "
                 "else the one --card gives; what the program changed is written back when it exits")
      ->option_text("FILE")
      ->group("The desk");
  app.add_option("--scenario", o.scenario_file, "a scenario file (statements below)")
      ->option_text("FILE")
      ->group("The desk");
  statement("--line", "STATEMENT", "one scenario statement, read after the file (repeatable)",
            [](const std::string &v) { return v; });
  statement("--chip-version", "V", "the chip's VersionReg (default 0x92)",
            [](const std::string &v) { return "chip version " + v; });
  statement("--random-chip", "SEED", "no chip model: every register read is a pseudo-random byte",
            [](const std::string &v) { return "chip random " + v; });
  flag("--no-chip", "nothing answers on the bus", "chip none");
  statement("--missing", "BUS", "the device node of BUS (spi, i2c, chardev) does not exist", [](const std::string &v) {
    return v + " device missing";
  })->check(CLI::Validator(bus, "BUS"));
  statement("--denied", "BUS", "opening the device node of BUS is not permitted (EACCES)", [](const std::string &v) {
    return v + " device denied";
  })->check(CLI::Validator(bus, "BUS"));
  statement("--cycles", "N", "end the program with status 0 after N poll cycles (default: run until interrupted)",
            [](const std::string &v) { return "cycles " + v; });
  statement("--duration", "MS", "end the program with status 0 once MS milliseconds have passed",
            [](const std::string &v) { return "duration " + v; });
  flag("--real-time", "sleeps really sleep and the clocks are the system's (default: virtual time)", "clock real-time");
  app.add_option("--launcher-log", o.launcher_log,
                 "put a stand-in for sudo first on PROGRAM's PATH that appends each command it is asked to "
                 "run as root to FILE and runs nothing (for rfid_launcher: the real sudo is never reached)")
      ->option_text("FILE")
      ->group("The desk");
  app.add_option("--trace", o.trace_file,
                 "write every register access and air frame, decoded, to FILE (- for standard output)")
      ->option_text("FILE")
      ->group("The desk");
}

void add_recording_options(CLI::App &app, Options &o) {
  app.add_option("--record", o.record.file,
                 "run PROGRAM on the real device nodes and write every register access to FILE; the "
                 "program's calls pass through unchanged")
      ->option_text("FILE")
      ->group("Recordings (docs/recordings.md)");
  app.add_flag("--redact-key", o.record.redact_key, "replace the sector key bytes in FILE by ** (see --replay)")
      ->disable_flag_override()
      ->group("Recordings (docs/recordings.md)");
  app.add_flag("--emulate", o.emulate, "with --record: record the emulated desk of the other options")
      ->disable_flag_override()
      ->group("Recordings (docs/recordings.md)");
  app.add_option_function<std::string>(
         "--replay",
         [&o](const std::string &v) {
           o.statements.push_back({"--replay", "chip replay " + absolute(v)});
         },
         "answer the program's reads from the recording FILE and check that it makes the same accesses; the "
         "first difference stops it with both sides and exit status 3")
      ->option_text("FILE")
      ->trigger_on_parse()
      ->group("Recordings (docs/recordings.md)");
}

void add_path_options(CLI::App &app, Options &o) {
  const auto absolute_path = [](const std::string &p) {
    return !p.empty() && p[0] == '/' ? std::string() : "bad path \"" + p + "\": expected an absolute path";
  };
  const char *const path_options[] = {"--spi-device", "--i2c-device", "--chardev"};
  const char *const path_help[] = {"emulate this spidev node instead of the built-in one",
                                   "emulate this i2c-dev node instead of the built-in one",
                                   "emulate this character device instead of the built-in one"};
  for (int b = 0; b < sim::kBusCount; ++b)
    app.add_option(path_options[b], o.paths[b], path_help[b])
        ->option_text("PATH")
        ->check(CLI::Validator(absolute_path, "PATH"))
        ->group("Paths and libraries");
  app.add_option("--preload", o.preload,
                 "preload library for PROGRAM's architecture (default: librc522sim-ARCH.so next to rc522-sim "
                 "or in ../lib/TRIPLET/rc522-sim)")
      ->option_text("LIB")
      ->group("Paths and libraries");
  app.add_option("--qemu-root", o.qemu_root, "library root for qemu-user -L (default /usr/TRIPLET)")
      ->option_text("DIR")
      ->group("Paths and libraries");
}

// Parses the options before "--" (argv[1] to argv[split - 1]) into o.  Bad
// options end rc522-sim with status 2; --help and --version give the status
// to exit with.
std::optional<int> parse_options(int split, char **argv, Options &o) {
  CLI::App app(kDescription, "rc522-sim");
  app.formatter(std::make_shared<Help>());
  app.footer(footer());
  app.set_version_flag("--version", "rc522-sim " RC522_SIM_VERSION);
  app.allow_extras();  // reported below, in our words
  add_desk_options(app, o);
  add_recording_options(app, o);
  add_path_options(app, o);
  try {
    app.parse(split, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ArgumentMismatch &e) {
    // CLI11's words for the three cases, in ours.
    const std::string what = e.what();
    if (what.find("flag override") != std::string::npos)
      bad("option --" + what.substr(0, what.find(' ')) + " takes no value");
    const std::string option = what.substr(0, what.find(':'));
    if (what.find("At Most") != std::string::npos) bad("option " + option + " can be given once");
    if (what.find("missing") != std::string::npos) bad("option " + option + " needs a value");
    bad(what);
  } catch (const CLI::ParseError &e) {
    bad(e.what());
  }
  if (!app.remaining().empty()) {
    const std::string a = app.remaining().front();
    bad("unknown option \"" + a + "\"" + (a[0] == '-' ? "" : " (put the program after --)"));
  }
  if (!o.scenario_file.empty()) o.desk = true;
  if (!o.trace_file.empty()) o.desk = true;
  return std::nullopt;
}

// --card-file: the file rides on the one --card as its card-file setting (the
// card parser loads it when it exists); without --card the file names its kind.
void attach_card_file(Options &o) {
  o.desk = true;
  if (o.card_file.find_first_of(", \t\n") != std::string::npos)
    bad("--card-file \"" + o.card_file + "\": a card file's name cannot hold a comma or a blank");
  std::string path = o.card_file;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  std::vector<Statement *> given;
  for (Statement &st : o.statements)
    if (st.context.rfind("--card \"", 0) == 0 || st.context.rfind("--dump \"", 0) == 0) given.push_back(&st);
  if (given.size() > 1 || (given.size() == 1 && given[0]->context.rfind("--dump", 0) == 0))
    bad("--card-file goes with one --card (the card it keeps), not with several or with --dump");
  if (given.empty()) {
    if (access(path.c_str(), F_OK) != 0)
      bad("--card-file \"" + o.card_file + "\": " + std::strerror(errno) + "; give --card KIND to start the card");
    sim::CardConfig kept;
    std::string why;
    if (!sim::load_dump(path, kept, why)) bad("--card-file: " + why);
    o.statements.push_back({"--card-file \"" + o.card_file + "\"", "card card" + std::to_string(++o.cards) + " " +
                                                                       std::string(sim::card_kind_name(kept.type)) +
                                                                       ":card-file=" + path});
  } else {
    std::string &line = given[0]->line;
    const std::size_t description = line.find(' ', std::string("card ").size()) + 1;
    line += (line.find(':', description) == std::string::npos ? ":" : ",") + std::string("card-file=") + path;
    given[0]->context += " with --card-file";
  }
}

// Everything the program's preload will read, checked here first, each
// statement with the option that gave it.  Creates the trace file.
void check_desk(Options &o) {
  sim::Scenario scenario;
  std::string error;
  if (!o.scenario_file.empty()) {
    o.scenario_file = absolute(o.scenario_file);
    if (!sim::parse_scenario_file(scenario, o.scenario_file, error)) bad(error);
  }
  for (const Statement &st : o.statements)
    if (!sim::parse_scenario_line(scenario, st.line, "", error))
      bad((st.context.rfind("--dump", 0) == 0 ? std::string("--dump") : st.context) + ": " +
          error);  // a dump's messages name it
  if (!o.trace_file.empty() && o.trace_file != "-") {
    std::FILE *f = std::fopen(o.trace_file.c_str(), "w");
    if (!f) bad("cannot write the trace file \"" + o.trace_file + "\": " + std::strerror(errno));
    std::fclose(f);
    o.trace_file = absolute(o.trace_file);
  }
  if (!o.trace_file.empty() && scenario.cycles == 0 && scenario.duration_ms == 0)
    std::fprintf(stderr,
                 "rc522-sim: warning: --trace without --cycles or --duration: the trace grows until the "
                 "program is stopped\n");
}

// --launcher-log: the stand-in for sudo first on PATH, writing to the log.
void use_launcher_log(const std::string &launcher_log) {
  std::FILE *f = std::fopen(launcher_log.c_str(), "w");
  if (!f) bad("--launcher-log: cannot write \"" + launcher_log + "\": " + std::strerror(errno));
  std::fclose(f);
  const std::string dir = self_dir();
  const std::string tried[] = {dir + "/stand-in", dir + "/../libexec/rc522-sim/stand-in"};
  std::string found;
  for (const std::string &d : tried)
    if (found.empty() && executable(d + "/sudo")) found = absolute(d);
  if (found.empty()) bad("--launcher-log: no stand-in for sudo: tried " + tried[0] + "/sudo and " + tried[1] + "/sudo");
  const char *path = getenv("PATH");
  setenv("PATH", (found + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("RC522_LAUNCHER_LOG", absolute(launcher_log).c_str(), 1);
}

// --record: the file's header, the recorder's environment, and the recorder
// in front of the emulator's preload (--emulate) or alone.
void prepare_recording(Options &o, const Arch &arch, const std::string &program, std::span<char *const> arguments,
                       const std::string &lines) {
  rec::RecordRun &record = o.record;
  std::string error;
  record.program = program;
  for (char *a : arguments) record.arguments.push_back(a);
  record.emulated = o.emulate;
  record.desk = lines;
  record.scenario_file = o.scenario_file;
  sim::Scenario desk_only;
  if (o.emulate) {
    sim::parse_scenario_text(desk_only, lines, "", error);
    record.cycles = desk_only.cycles;
  }
  const char *const built_in[] = {RFID_SPI_DEVICE, RFID_I2C_DEVICE, RFID_CHARDEV};
  const char *const names[] = {"RC522_REC_SPI_DEVICE", "RC522_REC_I2C_DEVICE", "RC522_REC_CHARDEV"};
  for (int b = 0; b < 3; ++b) {
    record.device_path[b] = o.paths[b].empty() ? built_in[b] : o.paths[b];
    setenv(names[b], o.paths[b].c_str(), 1);
  }
  // The recorder sits next to the emulator's library (or the one given with --preload).
  const std::string lib = find_preload(arch, "librc522rec-", o.preload.substr(0, o.preload.rfind('/')));
  o.preload = o.emulate ? lib + ":" + o.preload : lib;
  if (!rec::write_header(record, error)) bad(error);
  record.file = absolute(record.file);
  setenv("RC522_REC", "1", 1);
  setenv("RC522_REC_FILE", record.file.c_str(), 1);
}

// The desk for the emulator's preload library.
void export_desk(const Options &o, const std::string &lines) {
  setenv("RC522_SIM", "1", 1);
  setenv("RC522_SIM_SCENARIO", o.scenario_file.c_str(), 1);
  setenv("RC522_SIM_LINES", lines.c_str(), 1);
  setenv("RC522_SIM_TRACE", o.trace_file.c_str(), 1);
  setenv("RC522_SIM_SPI_DEVICE", o.paths[0].c_str(), 1);
  setenv("RC522_SIM_I2C_DEVICE", o.paths[1].c_str(), 1);
  setenv("RC522_SIM_CHARDEV", o.paths[2].c_str(), 1);
}

// Runs the program with o.preload: directly when it is of this machine's
// architecture, else through qemu-user.  Returns only by ending rc522-sim.
[[noreturn]] void run_program(const Options &o, const Arch &arch, unsigned machine, const std::string &program,
                              std::span<char *const> arguments) {
  const bool recording = !o.record.file.empty();
  // Sanitizer builds: the preload library comes before the sanitizer runtime.
  const char *asan_options = getenv("ASAN_OPTIONS");
  std::string asan = asan_options ? asan_options : "";
  setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
  std::fflush(nullptr);
  // Recording: the program runs as a child, and the file is finished after it.
  auto start = [&](const char *path, char **argv, bool search) {
    if (recording) errno = rec::spawn_recorded(o.record, path, argv, search);
    else if (search) execvp(path, argv);
    else execv(path, argv);
  };

  std::vector<char *> args;
  if (machine == kHostMachine && (!recording || rec::native_exec_works())) {
    setenv("LD_PRELOAD", o.preload.c_str(), 1);
    args.push_back(const_cast<char *>(program.c_str()));
    args.insert(args.end(), arguments.begin(), arguments.end());
    args.push_back(nullptr);
    start(program.c_str(), args.data(), false);
    // rc522-sim itself runs under qemu-user (the tests of a cross build):
    // the kernel cannot start a program of this architecture, qemu can.
    if (errno != ENOEXEC) bad("cannot run \"" + program + "\": " + std::strerror(errno));
    args.clear();
  }
  unsetenv("LD_PRELOAD");  // not for qemu itself
  const std::string qemu = arch.qemu;
  const std::string root = o.qemu_root.empty() ? std::string("/usr/") + arch.triplet : o.qemu_root;
  const std::string env_arg = "LD_PRELOAD=" + o.preload;
  args.push_back(const_cast<char *>(qemu.c_str()));
  args.push_back(const_cast<char *>("-L"));
  args.push_back(const_cast<char *>(root.c_str()));
  args.push_back(const_cast<char *>("-E"));
  args.push_back(const_cast<char *>(env_arg.c_str()));
  args.push_back(const_cast<char *>(program.c_str()));
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back(nullptr);
  start(qemu.c_str(), args.data(), true);
  bad("cannot run " + qemu + " for the " + arch.name + " program \"" + program + "\": " + std::strerror(errno) +
      " (install qemu-user, e.g. scripts/deps.sh cross)");
}

int run_sim(int argc, char **argv) {
  // Everything after "--" is the program and its arguments.
  int split = 1;
  while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
  Options o;
  if (const std::optional<int> status = parse_options(split, argv, o)) return *status;
  if (!o.card_file.empty()) attach_card_file(o);
  const int i = split + 1;  // the program
  if (i >= argc) bad("no program given: rc522-sim [OPTION]... -- PROGRAM [ARGUMENT]...");
  const std::span<char *const> arguments(argv + i + 1, std::size_t(argc - i - 1));
  std::string lines;
  bool replay = false;
  for (const Statement &st : o.statements) {
    lines += st.line + "\n";
    if (st.line.rfind("chip replay ", 0) == 0) replay = true;
  }
  const bool recording = !o.record.file.empty();
  if (recording && replay) bad("--record and --replay cannot be combined");
  if (recording && o.desk && !o.emulate)
    bad("--record alone records the real device nodes; add --emulate to record the emulated desk");
  if (!recording && (o.emulate || o.record.redact_key)) bad("--emulate and --redact-key go with --record FILE");
  check_desk(o);

  const std::string program = find_program(argv[i]);
  if (!o.launcher_log.empty()) use_launcher_log(o.launcher_log);
  const unsigned machine = elf_machine(program);
  Arch arch{};
  if (!arch_of(machine, arch))
    bad("\"" + program + "\" is built for an unsupported architecture (ELF machine " + std::to_string(machine) + ")");
  if (o.preload.empty()) {
    o.preload = find_preload(arch);
  } else {
    if (access(o.preload.c_str(), R_OK) != 0)
      bad("cannot read the preload library \"" + o.preload + "\": " + std::strerror(errno));
    o.preload = absolute(o.preload);
  }
  if (recording) prepare_recording(o, arch, program, arguments, lines);
  if (!recording || o.emulate) export_desk(o, lines);  // a recording of the real device has no emulator below it
  run_program(o, arch, machine, program, arguments);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run_sim(argc, argv);
  } catch (const std::exception &e) {  // CLI11 or the standard library: a message, not an abort
    bad(e.what());
  }
}
