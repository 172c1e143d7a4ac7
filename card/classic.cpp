// MIFARE Classic sectors under a key plan.
#include "classic.h"

namespace cardops {

ClassicSession::ClassicSession(Link &link, const Target &target, KeyPlan plan)
    : link_(link), target_(target), plan_(std::move(plan)) {}

bool ClassicSession::authenticate(unsigned sector, std::size_t i) {
  if (current_ && current_->first == sector && current_->second == i) return true;
  // Another sector's session ends with an (enciphered) HLTA and a fresh
  // activation rather than a nested authentication, which not every card
  // takes; after a refusal the card is idle anyway.
  if (current_) {
    link_.halt();
    current_.reset();
    idle_ = true;
  }
  if (idle_) reactivate(link_, target_);
  const KeyCandidate &c = plan_.candidates()[i];
  const bool ok = link_.authenticate(c.type, static_cast<std::uint8_t>(trailer_of(sector)), c.key, target_.card);
  if (!ok) {
    failed_.insert({sector, i});
    current_.reset();
    idle_ = true;
    return false;
  }
  authed_[sector].insert(i);
  current_ = {sector, i};
  idle_ = false;
  return true;
}

std::optional<UsedKey> ClassicSession::run(unsigned sector, const std::function<Answer()> &op,
                                           std::optional<KeyType> only) {
  const auto &cands = plan_.candidates();
  // The live session first, then the keys known to work, then the others.
  std::vector<std::size_t> order;
  if (current_ && current_->first == sector) order.push_back(current_->second);
  for (std::size_t i : authed_[sector])
    if (order.empty() || order.front() != i) order.push_back(i);
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (!authed_[sector].count(i) && !failed_.count({sector, i})) order.push_back(i);
  for (std::size_t i : order) {
    if (only && cands[i].type != *only) continue;
    if (!authenticate(sector, i)) continue;
    const Answer a = op();
    if (a == Answer::ack) return UsedKey{cands[i].type, cands[i].key, cands[i].source};
    // Refused or lost: the card is idle now (or gone, which the next
    // activation tells).
    current_.reset();
    idle_ = true;
    if (a != Answer::nak) reactivate(link_, target_), idle_ = false;
  }
  return std::nullopt;
}

std::optional<UsedKey> ClassicSession::find_key(unsigned sector, KeyType type) {
  const auto &cands = plan_.candidates();
  for (std::size_t i : authed_[sector])
    if (cands[i].type == type) return UsedKey{type, cands[i].key, cands[i].source};
  const auto acknowledged = [] { return Answer::ack; };
  return run(sector, acknowledged, type);
}

OpError ClassicSession::failure(unsigned sector, const std::string &what) const {
  const auto it = authed_.find(sector);
  if (it == authed_.end() || it->second.empty()) {
    return OpError(Fault::auth, "sector " + std::to_string(sector) + ": no key authenticated (" + what + ")",
                   "give the sector's key with --key-a HEX, --key-b HEX or --keys FILE");
  }
  return OpError(
      Fault::refused,
      "sector " + std::to_string(sector) + ": the card refused " + what + " with every key that authenticated",
      "the access conditions forbid it with these keys (rc522-card access " + std::to_string(sector) +
          " shows them); try the other key");
}

}  // namespace cardops
