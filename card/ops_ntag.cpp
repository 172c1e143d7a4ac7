// NTAG21x and MIFARE Ultralight EV1: password, counter, originality signature.
#include "hex.h"
#include "ops.h"
#include "signature.h"

namespace cardops {

namespace {

// CFG1 (ACCESS byte) bit 7: the password protects reads too.
constexpr std::uint8_t Prot = 0x80;
// As AUTH0, the first protected page, this lies beyond the last page of these tags, so nothing is
// protected.
constexpr std::uint8_t Auth0Off = 0xFF;
// READ_CNT's counter number on NTAG21x.
constexpr std::uint8_t NtagCounter = 0x02;

// cfg0 is 0 for a type without configuration pages. The functions below count their page numbers
// from cfg0, so this check has to come first.
void need_config(const Target &t) {
  if (!t.type.type2 || t.type.cfg0 == 0)
    throw OpError(Fault::unsupported, "a " + t.type.name + " has no password, counter or signature",
                  "ntag commands apply to NTAG213/215/216 and MIFARE Ultralight EV1");
}

// A READ answers with four pages from the given one on; only the first is kept. After a refusal
// the tag leaves its active state, so it is activated again before the error goes out.
std::array<std::uint8_t, 4> read_page(Link &link, const Target &t, unsigned page) {
  const auto got = link.read_pages(static_cast<std::uint8_t>(page));
  if (!got) {
    reactivate(link, t);
    throw OpError(Fault::refused, "page " + std::to_string(page) + ": the tag refused the read",
                  "the configuration may be password protected: give the password");
  }
  return {(*got)[0], (*got)[1], (*got)[2], (*got)[3]};
}

// Writes all four bytes of the page. To change one setting, callers read the page first and alter
// only its byte. A refusal is handled as in read_page().
void write_page(Link &link, const Target &t, unsigned page, const std::array<std::uint8_t, 4> &data) {
  if (link.write_page(static_cast<std::uint8_t>(page), data) != Answer::ack) {
    reactivate(link, t);
    throw OpError(Fault::refused, "page " + std::to_string(page) + ": the tag refused the write",
                  "the configuration may be locked (CFGLCK) or protected by another password");
  }
}

// Returns false instead of throwing, so each caller can word its own error. pack is filled only on
// success, and after a failure the tag is active again but not authenticated.
bool authenticate(Link &link, const Target &t, const Password &pwd, std::array<std::uint8_t, 2> *pack = nullptr) {
  const auto got = link.pwd_auth(pwd);
  if (!got) {
    reactivate(link, t);
    return false;
  }
  if (pack) *pack = *got;
  return true;
}

}  // namespace

std::string NtagResult::text() const {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}

// Changes nothing on the tag. The PACK is reported for the user to compare; it is not checked
// here.
NtagResult ntag_auth(Link &link, const Target &t, const Password &pwd) {
  need_config(t);
  std::array<std::uint8_t, 2> pack{};
  if (!authenticate(link, t, pwd, &pack))
    throw OpError(Fault::auth, "the tag did not accept the password", "check the password (8 hexadecimal digits)");
  NtagResult r;
  r.what = "auth";
  r.fields = {{"authenticated", true}, {"pack", hex(pack)}};
  r.lines.push_back("password accepted, PACK " + hex(pack));
  return r;
}

// Uses pwd both to open existing protection and as the password to store. Replacing a password
// therefore takes ntag_unprotect() with the old one first.
NtagResult ntag_protect(Link &link, const Target &t, const Password &pwd, std::array<std::uint8_t, 2> pack,
                        unsigned from, bool read_too) {
  need_config(t);
  if (from >= t.type.pages)
    throw OpError(Fault::refused,
                  "page " + std::to_string(from) + " is beyond the tag's " + std::to_string(t.type.pages) + " pages");
  // Four pages in a row: on an NTAG213 they are 41 for AUTH0, 42 for ACCESS, 43 for the password
  // and 44 for the PACK.
  const unsigned cfg0 = t.type.cfg0, cfg1 = cfg0 + 1, pwd_page = cfg0 + 2, pack_page = cfg0 + 3;
  auto c0 = read_page(link, t, cfg0);
  // Byte 3 is AUTH0. With cfg0 at 41, an AUTH0 of 4 means the configuration pages are covered and
  // the password is needed; FF skips this step.
  if (c0[3] <= cfg0) {
    // Protected already: only with that password may the settings change.
    if (!authenticate(link, t, pwd))
      throw OpError(Fault::refused, "the tag is protected by another password already",
                    "rc522-card ntag unprotect --password OLD first");
    c0 = read_page(link, t, cfg0);
  }
  auto c1 = read_page(link, t, cfg1);
  // Password and PACK first, then ACCESS, AUTH0 last: AUTH0 turns the protection on.
  write_page(link, t, pwd_page, pwd);
  write_page(link, t, pack_page, {pack[0], pack[1], 0, 0});
  // Only bit 7 changes and the other ACCESS bits stay as read: 0x10 becomes 0x90 with read
  // protection and remains 0x10 without.
  c1[0] = static_cast<std::uint8_t>(read_too ? (c1[0] | Prot) : (c1[0] & ~Prot));
  write_page(link, t, cfg1, c1);
  // from was checked against the page count above. Bytes 0-2 of the page go back as they were
  // read.
  c0[3] = static_cast<std::uint8_t>(from);
  write_page(link, t, cfg0, c0);
  // Check: a fresh activation, the password gives back the PACK.
  reactivate(link, t);
  std::array<std::uint8_t, 2> got{};
  // The new activation dropped any earlier authentication, so a matching PACK shows that the tag
  // now holds both the password and the PACK just written.
  if (!authenticate(link, t, pwd, &got) || got != pack)
    throw OpError(Fault::card, "after protecting, the tag does not answer the password with the PACK",
                  "read the configuration pages with rc522-card read " + std::to_string(cfg0) + " 4 --password HEX");
  NtagResult r;
  r.what = "protect";
  r.fields = {{"protected_from", from}, {"read_protected", read_too}, {"pack", hex(pack)}};
  r.lines.push_back("pages " + std::to_string(from) + "-" + std::to_string(t.type.pages - 1) + " protected (" +
                    (read_too ? "reads and writes" : "writes") + " need the password), PACK " + hex(pack));
  return r;
}

// Authentication comes first, since the pages written here may be protected. Both configuration
// pages are read before the first write, and the tag is not activated again in between, which
// would lose the authentication.
NtagResult ntag_unprotect(Link &link, const Target &t, const Password &pwd) {
  need_config(t);
  const unsigned cfg0 = t.type.cfg0, cfg1 = cfg0 + 1, pwd_page = cfg0 + 2, pack_page = cfg0 + 3;
  if (!authenticate(link, t, pwd))
    throw OpError(Fault::auth, "the tag did not accept the password", "check the password (8 hexadecimal digits)");
  auto c0 = read_page(link, t, cfg0);
  auto c1 = read_page(link, t, cfg1);
  c0[3] = Auth0Off;
  // The opposite order to ntag_protect(): AUTH0 goes first, so protection is already off when the
  // password is replaced.
  write_page(link, t, cfg0, c0);
  c1[0] = static_cast<std::uint8_t>(c1[0] & ~Prot);
  write_page(link, t, cfg1, c1);
  // The delivery password and PACK.
  write_page(link, t, pwd_page, {0xFF, 0xFF, 0xFF, 0xFF});
  write_page(link, t, pack_page, {0, 0, 0, 0});
  NtagResult r;
  r.what = "unprotect";
  r.fields = {{"protected_from", nullptr}, {"read_protected", false}};
  r.lines.push_back("protection off; password and PACK back to FFFFFFFF and 0000");
  return r;
}

// The password is optional, but one that is given and refused ends the call before a counter is
// read.
NtagResult ntag_counter(Link &link, const Target &t, const Access &access) {
  need_config(t);
  if (access.password && !authenticate(link, t, *access.password))
    throw OpError(Fault::auth, "the tag did not accept the password");
  NtagResult r;
  r.what = "counter";
  // A type with one counter is read under the fixed number 2. Other types number theirs from 0, so
  // three counters are read as 0, 1 and 2.
  if (t.type.counters == 1) {
    const auto c = link.read_counter(NtagCounter);
    if (!c) {
      reactivate(link, t);
      throw OpError(Fault::refused, "the tag refused READ_CNT",
                    "the counter may be off (NFC_CNT_EN) or password protected (give --password)");
    }
    r.fields = {{"counter", *c}};
    r.lines.push_back("counter " + std::to_string(*c));
    return r;
  }
  Json list = Json::array();
  std::string line = "counters";
  for (unsigned i = 0; i < t.type.counters; ++i) {
    const auto c = link.read_counter(static_cast<std::uint8_t>(i));
    // One refused counter ends the call, and the values read so far are not returned.
    if (!c) {
      reactivate(link, t);
      throw OpError(Fault::refused, "the tag refused READ_CNT " + std::to_string(i));
    }
    list.push_back(*c);
    line += " " + std::to_string(*c);
  }
  // "counter" repeats the first value, so the field exists for both kinds of tag.
  r.fields = {{"counter", list[0]}, {"counters", list}};
  r.lines.push_back(line);
  return r;
}

NtagResult ntag_signature(Link &link, const Target &t) {
  need_config(t);
  const auto sig = link.read_signature();
  if (!sig) {
    reactivate(link, t);
    throw OpError(Fault::card, "the tag did not answer READ_SIG");
  }
  NtagResult r;
  r.what = "signature";
  r.fields["signature"] = hex(*sig);
  // The Ultralight EV1's originality key is not published where we looked:
  // no verdict rather than a wrong one.
  const bool ntag = t.type.name.rfind("NTAG", 0) == 0;
  if (!ntag) {
    // null means undecided, as distinct from false for a signature that failed the check.
    r.fields["original"] = nullptr;
    r.fields["verdict"] = "no NXP public key known for " + t.type.name;
    r.lines.push_back("signature " + hex(*sig));
    r.lines.push_back("verdict   no NXP public key known for " + t.type.name);
    return r;
  }
  // The signature is made over the UID, so one copied to a tag with another UID does not verify.
  const bool ok = verify_originality(t.card.uid_bytes(), *sig, ntag21x_public_key());
  r.fields["original"] = ok;
  r.fields["verdict"] = ok ? "original NXP tag" : "not an original NXP tag";
  r.fields["key"] = "NXP NTAG21x (secp128r1)";
  r.lines.push_back("signature " + hex(*sig));
  r.lines.push_back(std::string("verdict   ") +
                    (ok ? "original NXP tag (NXP NTAG21x key, secp128r1)"
                        : "not an original NXP tag (the signature does not verify against NXP's NTAG21x key)"));
  return r;
}

}  // namespace cardops
