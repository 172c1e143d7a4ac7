// Defaults of each card kind, for the parser and the card models
// (kinds.cpp, next to the lists of kinds and settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cards.h"

namespace sim::cards {

const CardKind *find_kind(std::string_view name);  // by name or alias; nullptr if unknown
std::vector<std::uint8_t> default_uid(CardType type);
// ATQA as sent: first byte on air in bits 15-8 (ISO/IEC 14443-3: its bits 8-7 give the UID size).
std::uint16_t default_atqa(CardType type, std::size_t uid_len);
std::uint8_t default_sak(CardType type);
// A new card's memory.
std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid, std::uint8_t sak,
                                         std::uint16_t atqa);

}  // namespace sim::cards
