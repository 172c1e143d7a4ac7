// Raw .ndef files: the bytes of one NDEF message, nothing around them (the
// form phones' apps export and import).
#pragma once

#include <cstddef>
#include <string>

#include "ndef.h"

namespace ndef {

// Larger files are refused unread: no tag here holds more than a 4K
// MIFARE Classic's NDEF sectors (3,360 bytes).
inline constexpr std::size_t max_file_size = 64 * 1024;

// Throw std::runtime_error "PATH: what went wrong" (with the system's
// error text where a system call failed).
Bytes read_file(const std::string &path);
void write_file(const std::string &path, ByteView bytes);

// read_file + parse_message; the message's Error names the file.
Message load_message(const std::string &path);
void save_message(const std::string &path, const Message &message);

}  // namespace ndef
