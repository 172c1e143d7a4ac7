// The card operations of rc522-card, each a function from a card on the
// reader and a request to a result that renders as text and as JSON.  No
// printing and no files here: rc522-card and rc522d's socket API call the
// same functions and show the same results.  A failure is an OpError.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.h"
#include "classic.h"
#include "dumpfmt.h"
#include "keys.h"
#include "link.h"
#include "tag.h"
#include "value.h"

namespace cardops {

using Json = nlohmann::ordered_json;
using Password = std::array<std::uint8_t, 4>;

// The key that opened a sector in --json output: {"type":"A","source":...}, or null.
Json key_json(const std::optional<UsedKey> &k);

// Every result: text() is what rc522-card prints, json() its --json object.
struct Result {
  virtual ~Result() = default;
  virtual std::string text() const = 0;
  virtual Json json() const = 0;
  std::vector<std::string> notes;  // remarks for standard error (what was skipped, why)
};

// ---- info ----
struct InfoResult : Result {
  Target target;
  bool probed_magic = false;
  std::optional<std::string> magic;  // "gen1a"
  std::string text() const override;
  Json json() const override;
};
// probe_magic: the Gen1a backdoor probe, then the card activated again.
InfoResult info(Link &link, const Target &target, bool probe_magic);

// ---- read / write ----
struct Access {
  KeyPlan keys = KeyPlan::defaults();
  std::optional<Password> password;  // Type 2: PWD_AUTH first
};

struct Unit {
  unsigned address;
  std::vector<std::uint8_t> data;
  std::optional<UsedKey> key;  // MIFARE Classic
};
struct ReadResult : Result {
  bool pages = false;
  std::vector<Unit> units;
  std::string text() const override;
  Json json() const override;
};
ReadResult read(Link &link, const Target &target, unsigned address, unsigned count, const Access &access);

struct WriteResult : Result {
  bool page = false;
  unsigned address = 0;
  std::vector<std::uint8_t> data;
  bool verified = false;  // read back and equal
  std::optional<UsedKey> key;
  std::string text() const override;
  Json json() const override;
};
WriteResult write(Link &link, const Target &target, unsigned address, const std::vector<std::uint8_t> &data,
                  const Access &access, bool force);

// ---- dump / restore ----
struct DumpResult : Result {
  std::string type;  // "MIFARE Classic 1K", ...
  CardImage image;
  std::vector<unsigned> unread;       // blocks or pages that read as zeros
  std::string text() const override;  // a summary; the image goes to the file
  Json json() const override;
};
DumpResult dump(Link &link, const Target &target, const Access &access);

struct RestoreResult : Result {
  std::vector<unsigned> written;
  std::vector<std::pair<unsigned, std::string>> skipped;  // and why
  bool pages = false;
  std::string text() const override;
  Json json() const override;
};
RestoreResult restore(Link &link, const Target &target, const CardImage &image, Access access, bool trailers);

// ---- value blocks ----
enum class ValueOp { get, set, inc, dec, copy };
struct ValueResult : Result {
  ValueOp op = ValueOp::get;
  unsigned block = 0;
  std::optional<unsigned> to;
  ValueBlock value;
  std::optional<UsedKey> key;
  std::string text() const override;
  Json json() const override;
};
ValueResult value(Link &link, const Target &target, ValueOp op, unsigned block, std::int32_t operand,
                  std::optional<unsigned> to, const Access &access);

// ---- access conditions ----
struct AccessChange {
  std::map<unsigned, Condition> set;  // group -> C1C2C3
  bool transport = false;
  std::optional<Key> new_key_a, new_key_b;
  bool permanent = false;
};
struct AccessResult : Result {
  unsigned sector = 0;
  std::array<std::uint8_t, 16> trailer{};  // as read (key A reads as zeros)
  std::optional<AccessBits> bits;          // nullopt: the inverted copies disagree
  bool written = false;
  std::optional<UsedKey> key;
  std::string text() const override;
  Json json() const override;
};
AccessResult access_show(Link &link, const Target &target, unsigned sector, const Access &access);
AccessResult access_set(Link &link, const Target &target, unsigned sector, const AccessChange &change,
                        const Access &access);

// ---- NTAG / Ultralight EV1 ----
struct NtagResult : Result {
  std::string what;  // auth, protect, unprotect, counter, signature
  Json fields = Json::object();
  std::vector<std::string> lines;
  std::string text() const override;
  Json json() const override { return fields; }
};
NtagResult ntag_auth(Link &link, const Target &target, const Password &password);
NtagResult ntag_protect(Link &link, const Target &target, const Password &password, std::array<std::uint8_t, 2> pack,
                        unsigned from, bool read_too);
NtagResult ntag_unprotect(Link &link, const Target &target, const Password &password);
NtagResult ntag_counter(Link &link, const Target &target, const Access &access);
NtagResult ntag_signature(Link &link, const Target &target);

}  // namespace cardops
