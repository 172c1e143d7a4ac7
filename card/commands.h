// rc522-card's command families: each adds its subcommands to the program's
// CLI11 app and, for the one chosen, says what to run.  A new family is one
// file with an add_*_commands function and one line in main.cpp's list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "hex.h"
#include "ops.h"
#include "options.h"

namespace cardcli {

// The options every command accepts, before or after its name.
struct Globals {
  devbus::BusOptionText bus;
  bool json = false;
  double wait = -2;  // -2: no waiting; -1: --wait without a time (until a card comes); else seconds
  std::string key_a, key_b, keys_file, password;
  std::string socket;   // --socket: rc522d's socket (default $RC522D_SOCKET or /run/rc522d/rc522d.sock)
  bool direct = false;  // --direct: the bus, even while the service holds the reader
};

// What a command does once the card is on the reader.  It returns the
// operation's result; output (beyond the result's text or JSON) and files
// belong to the command, never to the operation.
struct Run {
  cardops::Link &link;
  const cardops::Target &target;
  const cardops::Access &access;
};
using Action = std::function<std::unique_ptr<cardops::Result>(Run &)>;

// The same command as a request to rc522d's socket API (via_api.h): the
// method, its parameters (the access parameters are added), and what the
// command does with the answer besides printing it (the files it writes).
struct ApiCommand {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  std::function<void(nlohmann::ordered_json &answer)> after;  // may rewrite "text" and "result"
};

struct Cli {
  Globals globals;
  Action action;                    // set by the chosen command
  std::function<void()> check;      // further checks of its arguments (throws devbus::UsageError)
  std::function<ApiCommand()> api;  // set by the commands the socket API serves
};

// Parses hexadecimal of exactly bytes bytes, or throws UsageError naming the option.
std::vector<std::uint8_t> hex_arg(const std::string &what, const std::string &text, std::size_t bytes);
cardops::Password password_arg(const std::string &what, const std::string &text);
// Reads a whole file; throws std::runtime_error "PATH: strerror".
std::string read_file(const std::string &path);
// Writes a file through a temporary name and a rename: never half a file.
void write_file(const std::string &path, const std::string &content);

// Bad usage as rc522-card reports it: the message and a pointer to --help on
// standard error; returns the exit status of bad usage (2).
int usage(const std::string &message);

// An error as rc522-card reports it: the message (and what to try) on
// standard error, and with --json {"error":{kind,message,todo}} on standard output.
void print_failure(const std::string &fault, const std::string &message, const std::string &todo, bool json);

// The families.
void add_card_commands(CLI::App &app, Cli &cli);     // info, read, write, dump, restore
void add_classic_commands(CLI::App &app, Cli &cli);  // value, access
void add_ntag_commands(CLI::App &app, Cli &cli);     // ntag auth|protect|unprotect|counter|signature
void add_ndef_commands(CLI::App &app, Cli &cli);     // ndef read|write|format|erase (ndef_commands.cpp)

}  // namespace cardcli
