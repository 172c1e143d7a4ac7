// Card and reader events, and the ways they are written: one JSON object per
// line (standard output, MQTT) and the UID forms other systems expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace rc522d {

// A card as one poll found it.
struct Card {
  std::vector<std::uint8_t> uid;  // 4, 7 or 10 bytes: the whole UID, no cascade tag or BCC
  std::uint16_t atqa = 0;         // as a number: bytes 04 00 on air are 0x0004
  std::uint8_t sak = 0;           // of the last cascade level
  std::string type;               // e.g. "MIFARE Classic 1K"
  bool operator==(const Card &) const = default;
};

struct Event {
  EventKind kind = EventKind::arrived;
  std::string reader;
  std::uint64_t seq = 0;  // per reader, from 1, so a consumer can drop duplicates
  Clock::time_point time;
  std::optional<Card> card;       // arrived, left
  std::optional<Millis> present;  // left: from arrival to the last poll that saw it
  std::string detail;             // reader-lost: what was wrong; reader-back: what brought it back
  std::uint64_t losses = 0;       // reader-lost/-back: times this reader was lost so far
  bool delayed = false;           // MQTT: published after the broker came back
  // arrived, on a reader with ndef = true: the card's NDEF message in the
  // NDEF library's JSON form ({"records":[...]}, ndef/json.h), or JSON null
  // when there is none (no NDEF on the card, a failed or cut-off read).
  // Unset on other readers: the event line then has no "ndef" at all.
  std::optional<nlohmann::ordered_json> ndef;
};

// The first URI record's URI (a Smart Poster's counts), the first Text
// record's text; "" when the event has none.
std::string ndef_uri(const Event &event);
std::string ndef_text(const Event &event);
// The Home Assistant tag ID of a tag written by its companion app: the
// <id> of a first URI record https://www.home-assistant.io/tag/<id>.
std::optional<std::string> home_assistant_tag_id(const Event &event);
// What the Home Assistant tag scanner reads (<prefix>/<reader>/tag): the
// event line with "tag_id", the Home Assistant tag ID, else the UID in
// `uid_format`.
std::string tag_scan_json(const Event &event, UidFormat uid_format);

// The UID in one of the forms (lower: "0a1b00ff"; upper-colon: "0A:1B:00:FF";
// decimal: the bytes as one big-endian number, decimal-le: little-endian).
std::string format_uid(std::span<const std::uint8_t> uid, UidFormat format);

// RFC 3339 in UTC with milliseconds: 2026-12-22T08:01:02.345Z.
std::string format_time(Clock::time_point t);

// One line of JSON (no newline).  uid_text adds "uid_text" in that form (MQTT).
std::string to_json(const Event &event, std::optional<UidFormat> uid_text = std::nullopt);
// The inverse, for the spool file; nullopt for a line that is not an event.
std::optional<Event> event_from_json(const std::string &line);

// Replaces the {placeholders} of a hook argument ("{{"/"}}" are braces).
std::string expand_placeholders(const std::string &arg, const Event &event, const std::string &device);
// The RC522D_* environment entries of a hook (NAME=VALUE).
std::vector<std::string> event_environment(const Event &event, const std::string &device);

}  // namespace rc522d
