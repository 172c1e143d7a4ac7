// rc522-card: reads, writes, dumps and restores what is on a card, and
// refuses what would lock a sector or a tag for good.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "picc.h"
#ifdef RC522_CARD_VIA_API
#include "api_client.h"
#include "via_api.h"
#endif

namespace {

// Turns one command line into one operation on one card. The command families register their
// subcommands with the parser, and what the chosen one leaves in cli (action, and where set check
// and api) is used by run_card. Options are resolved into keys, password and bus choice before the
// reader is opened; then the chip is reset, a card is identified and the action runs on it. Usage
// errors end with status 2, failures of reader, card or operation with 1. The helpers in cardcli
// at the end serve the command files too.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr char Program[] = "rc522-card";
// --wait: look for a card every 100 ms.
constexpr unsigned WaitStepUs = 100000;

using Family = void (*)(CLI::App &, cardcli::Cli &);
// run_card calls each entry with the same app and cli before it parses, so a new family of
// commands needs only its entry here.
constexpr Family Families[] = {cardcli::add_card_commands, cardcli::add_classic_commands, cardcli::add_ntag_commands,
                               cardcli::add_ndef_commands};

using cardcli::print_failure;
using cardcli::usage;

// Chooses the keys for MIFARE Classic from the three key options, or the defaults when none is
// given. A malformed key or key list is thrown as a UsageError, so it is reported before the
// reader is opened.
cardops::KeyPlan key_plan(const cardcli::Globals &g) {
  // Each negation counts as 0 or 1: --key-a together with --keys makes 2 and is refused, a single
  // option makes 1.
  int given = !g.key_a.empty() + !g.key_b.empty() + !g.keys_file.empty();
  if (given > 1) throw devbus::UsageError("give one of --key-a, --key-b and --keys");
  if (!g.key_a.empty() || !g.key_b.empty()) {
    const auto k = cardops::parse_key(g.key_a.empty() ? g.key_b : g.key_a);
    if (!k)
      throw devbus::UsageError(std::string(g.key_a.empty() ? "--key-b" : "--key-a") +
                               ": expected 12 hexadecimal digits");
    return g.key_a.empty() ? cardops::KeyPlan::key_b(*k) : cardops::KeyPlan::key_a(*k);
  }
  if (!g.keys_file.empty()) {
    // Read outside the try: a file that cannot be read leaves as a runtime_error, which run_card
    // also reports as a usage error.
    const std::string text = cardcli::read_file(g.keys_file);
    try {
      const auto keys = cardops::parse_key_list(text);
      if (keys.empty()) throw devbus::UsageError("--keys " + g.keys_file + ": no key in the file");
      return cardops::KeyPlan::list(keys, "--keys");
    } catch (const std::invalid_argument &e) {
      throw devbus::UsageError("--keys " + g.keys_file + ": " + e.what());
    }
  }
  return cardops::KeyPlan::defaults();
}

// Returns the exit status. cli is declared before app because the options write into its globals
// by reference, so it has to outlive the parser.
int run_card(int argc, char **argv) {
  cardcli::Cli cli;
  auto &g = cli.globals;
  CLI::App app{
      "Reads, writes, dumps and restores MIFARE Classic cards and NTAG/Ultralight tags on an MFRC522 "
      "reader, and refuses what would lock a sector or a tag for good.  Exit status 0 when done, 1 when "
      "the card or the operation failed (no card, authentication failed, refused for safety), 2 for bad "
      "usage.",
      Program};
  app.set_version_flag("--version", std::string(Program) + " " + RC522_CARD_VERSION);
  // Options of the program are accepted after the command's name too.
  app.fallthrough();
  app.require_subcommand(1);
  devbus::add_bus_options(app, g.bus);
  app.add_flag("--json", g.json, "print the result as one JSON object");
  // The {-1} is the value of a bare --wait: --wait stores -1 (no end), --wait=5 stores 5.
  app.add_flag("--wait{-1}", g.wait,
               "--wait[=SECONDS]: wait for a card (for SECONDS, or until one comes); without it a missing card "
               "fails at once");
  app.add_option("--key-a", g.key_a, "MIFARE Classic: authenticate with this key A (12 hexadecimal digits)");
  app.add_option("--key-b", g.key_b, "MIFARE Classic: authenticate with this key B");
  app.add_option("--keys", g.keys_file,
                 "MIFARE Classic: a file of keys, one per line ('#' comments), each tried as key A, then as key B "
                 "(default: FFFFFFFFFFFF, A0A1A2A3A4A5, D3F7D3F7D3F7, 000000000000)");
  app.add_option("--password", g.password, "NTAG/Ultralight EV1: the password (8 hexadecimal digits)");
#ifdef RC522_CARD_VIA_API
  app.add_option("--socket", g.socket,
                 "rc522d's socket (default $RC522D_SOCKET, else /run/rc522d/rc522d.sock): while the service owns the "
                 "reader, the commands it serves go through it");
  app.add_flag("--direct", g.direct, "use the bus even while rc522d owns the reader");
#endif
  for (Family add : Families) add(app, cli);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version as parse errors with code 0; its various other codes all
    // become 2 here.
    const int code = app.exit(e);
    return code == 0 ? ExitOk : ExitUsage;
  }

  // From here on -2 means no --wait and -1 means wait without end, which keeps --wait=0 distinct
  // from an absent option.
  if (app.get_option("--wait")->count() == 0) g.wait = -2;  // CLI11 sets an absent flag's variable to 0
  cardops::Access access;
  devbus::BusChoice choice;
  try {
    choice = devbus::resolve(g.bus);
    access.keys = key_plan(g);
    if (!g.password.empty()) access.password = cardcli::password_arg("--password", g.password);
    if (g.wait < 0 && g.wait != -1 && g.wait != -2) throw devbus::UsageError("--wait: expected seconds (0 or more)");
    // Runs while nothing has touched the reader yet, so a command can refuse bad arguments without
    // needing a card.
    if (cli.check) cli.check();
  } catch (const devbus::UsageError &e) {
    return usage(e.what());
  } catch (const std::runtime_error &e) {
    return usage(e.what());
  }
  if (!cli.action) return usage("no command");

#ifdef RC522_CARD_VIA_API
  // The service owns the reader this would open (the node named or the
  // build's for the bus named; without either, its only reader): the
  // commands it serves go through its socket.
  {
    const std::string device = choice.device ? *choice.device
                               : choice.bus  ? devbus::bus_config(*choice.bus, choice).path
                                             : "";
    const std::string socket = g.socket.empty() ? rc522d::api_default_socket() : g.socket;
    if (const auto service = cardcli::service_reader(socket, device)) {
      const std::string held = "rc522d holds " +
                               (service->device.empty() ? std::string("the reader") : service->device) + " (reader \"" +
                               service->name + "\", " + socket + ")";
      // Only a command that has set cli.api can go through the socket. This branch returns, so the
      // bus is not opened beside the service.
      if (!g.direct && cli.api) {
        nlohmann::json params = nlohmann::json::object();
        if (!g.key_a.empty()) params["key_a"] = g.key_a;
        if (!g.key_b.empty()) params["key_b"] = g.key_b;
        if (!g.keys_file.empty()) {
          nlohmann::json keys = nlohmann::json::array();
          for (const auto &[k, line] : cardops::parse_key_list(cardcli::read_file(g.keys_file)))
            keys.push_back(cardops::hex(k));
          params["keys"] = keys;
        }
        if (!g.password.empty()) params["password"] = g.password;
        cardcli::ApiCommand command = cli.api();
        // Merged over the command's own parameters: an entry of the same name is replaced by the
        // global option's value.
        for (const auto &[k, v] : params.items()) command.params[k] = v;
        return cardcli::run_via_api(*service, command, command.params, g);
      }
      // Goes to stderr, so that with --json stdout still holds a single object; the run then
      // continues on the bus.
      std::cerr << Program << ": note: " << held
                << (g.direct ? ": --direct uses the bus anyway, and the service's polls and this command may corrupt "
                               "each other's frames"
                             : ": the service does not serve this command, so it uses the bus, and the service's "
                               "polls and this command may corrupt each other's frames")
                << "\n";
    }
  }
#endif

  devbus::OpenedBus opened = devbus::open_reader(choice);
  if (!opened.bus) {
    print_failure("reader", opened.error, "rc522-doctor finds out what is wrong with the reader", g.json);
    return ExitFailed;
  }
  // The driver's register functions act on the bound bus, so the binding comes before pcd and
  // link. Declared after opened, it is destroyed before the bus is.
  devbus::Binding binding(*opened.bus);
  picc::Pcd pcd;
  if (!pcd.init()) {
    print_failure("reader", opened.bus->path() + ": the chip did not finish its reset", "rc522-doctor finds out why",
                  g.json);
    return ExitFailed;
  }
  cardops::Link link(pcd);
  std::optional<cardops::Target> target;
  // Leaves target empty when no card is found and when identifying fails midway, so the wait loop
  // treats both alike and tries again.
  auto look = [&] {
    try {
      target = cardops::identify(link);
    } catch (const cardops::OpError &) {
      target.reset();  // the card left while it was being identified
    }
  };
  look();
  // --wait: look again every step, for the time given (in steps) or without end.
  const unsigned long steps = g.wait < 0 ? 0 : static_cast<unsigned long>(g.wait * 1e6 / WaitStepUs);
  // One look has been made already. --wait=3 gives 3 * 1000000 / 100000 = 30 steps, so at most 31
  // looks; the time the looks take comes on top of the 3 seconds.
  for (unsigned long step = 0; !target && g.wait != -2 && (g.wait == -1 || step < steps); ++step) {
    picc::sleep_us(WaitStepUs);
    look();
  }
  if (!target) {
    print_failure(
        "no_card", "no card answers on " + std::string(devbus::name(opened.bus->kind())) + " " + opened.bus->path(),
        g.wait == -2 ? "put a card on the reader, or add --wait[=SECONDS]" : "put a card on the reader", g.json);
    return ExitFailed;
  }
  try {
    cardcli::Run run{link, *target, access};
    const auto result = cli.action(run);
    for (const auto &n : result->notes) std::cerr << Program << ": note: " << n << "\n";
    if (g.json) std::cout << result->json().dump(2) << "\n";
    else std::cout << result->text();
  } catch (const cardops::OpError &e) {
    print_failure(cardops::fault_name(e.fault()), e.what(), e.todo(), g.json);
    return ExitFailed;
  }
  std::cout.flush();
  return ExitOk;
}

}  // namespace

namespace cardcli {

// Hands back the exit status, so that callers can write "return usage(...)".
int usage(const std::string &message) {
  std::cerr << Program << ": " << message << "\nRun with --help for more information.\n";
  return ExitUsage;
}

void print_failure(const std::string &fault, const std::string &message, const std::string &todo, bool json) {
  std::cerr << Program << ": " << message << "\n";
  if (!todo.empty()) std::cerr << Program << ": try: " << todo << "\n";
  if (json) {
    cardops::Json j{{"error", {{"kind", fault}, {"message", message}}}};
    if (!todo.empty()) j["error"]["todo"] = todo;
    std::cout << j.dump(2) << "\n";
  }
}

// Two digits make a byte: bytes = 4 demands 8 digits. Callers may index the result up to bytes - 1
// without checking.
std::vector<std::uint8_t> hex_arg(const std::string &what, const std::string &text, std::size_t bytes) {
  const auto b = cardops::parse_hex(text);
  if (!b || b->size() != bytes)
    throw devbus::UsageError(what + ": expected " + std::to_string(bytes * 2) + " hexadecimal digits");
  return *b;
}

cardops::Password password_arg(const std::string &what, const std::string &text) {
  const auto b = hex_arg(what, text, 4);
  return {b[0], b[1], b[2], b[3]};
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old file as it was. The process id keeps two running programs from sharing a
// temporary name.
void write_file(const std::string &path, const std::string &content) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(tmp + ": " + std::strerror(errno));
    out << content;
    out.flush();
    if (!out) {
      // Saved first, because std::remove may change errno.
      const int e = errno;
      std::remove(tmp.c_str());
      throw std::runtime_error(tmp + ": " + std::strerror(e));
    }
  }
  // The inner block has closed the stream by now, so the rename moves a finished file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error(path + ": " + std::strerror(e));
  }
}

}  // namespace cardcli

// Catches what run_card does not turn into a status itself, so that such an exception ends with a
// message and status 1.
int main(int argc, char **argv) {
  try {
    return run_card(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << Program << ": " << e.what() << "\n";
    return ExitFailed;
  }
}
