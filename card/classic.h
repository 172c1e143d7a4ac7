// A MIFARE Classic card under a key plan: each sector authenticated with
// the plan's keys in turn until an operation goes through, remembering which
// key worked and which did not.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "keys.h"
#include "link.h"
#include "tag.h"

namespace cardops {

struct UsedKey {
  KeyType type;
  Key key;
  std::string source;
};

class ClassicSession {
 public:
  ClassicSession(Link &link, const Target &target, KeyPlan plan);

  // Runs op on an authenticated sector: the current authentication if it
  // is this sector's, else each candidate (of type only, when given) in
  // turn.  An op that is not acknowledged (the access conditions refuse it)
  // is tried with the next key.  The key used, or nullopt; refused() then
  // tells whether some key authenticated.
  std::optional<UsedKey> run(unsigned sector, const std::function<Answer()> &op,
                             std::optional<KeyType> only = std::nullopt);

  // The key of this type that authenticated this sector (trying the plan's
  // keys of that type when none has yet).
  std::optional<UsedKey> find_key(unsigned sector, KeyType type);

  // The OpError for an operation on a sector that run() could not do.
  OpError failure(unsigned sector, const std::string &what) const;

  Link &link() { return link_; }
  const Target &target() const { return target_; }

 private:
  bool authenticate(unsigned sector, std::size_t candidate);
  Link &link_;
  const Target &target_;
  KeyPlan plan_;
  std::optional<std::pair<unsigned, std::size_t>> current_;  // sector and candidate of the live session
  bool idle_ = false;                                        // the card waits for a WUPA
  std::set<std::pair<unsigned, std::size_t>> failed_;
  std::map<unsigned, std::set<std::size_t>> authed_;
};

}  // namespace cardops
