// The NDEF operations of the card library, over the page and block
// operations of the card on the reader: rc522-card's `ndef` commands and
// rc522d's ndef.read / ndef.write call these.  A failure is an OpError (what
// the NDEF library refused is translated: not formatted, read-only, too
// large, malformed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ndef.h"
#include "ops.h"

namespace cardops {

struct NdefResult : Result {
  std::string what;                      // read, write, format, erase
  std::string tag;                       // the card's type name
  std::optional<ndef::Message> message;  // read: nullopt = no NDEF TLV; else the message now on the tag
  ndef::Bytes raw;                       // read: the message's bytes (empty without one)
  std::size_t bytes = 0;                 // write: the message's size
  bool pages = false;
  std::vector<unsigned> written;  // pages or blocks, in the order written
  bool verified = false;
  std::string text() const override;
  Json json() const override;
};

NdefResult ndef_read(Link &link, const Target &target);

// replace: the message becomes `records`; add: `records` appended to the
// tag's message; erase: an empty message; format: a new tag (or a MIFARE
// Classic card in transport state) becomes an NDEF tag with an empty
// message.  Every write is read back and compared.
enum class NdefWrite { replace, add, erase, format };
NdefResult ndef_write(Link &link, const Target &target, const ndef::Message &records, NdefWrite how);

}  // namespace cardops
