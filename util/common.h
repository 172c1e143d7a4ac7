// Small byte-string and shell helpers shared by the programs.
//
// Positions and counts are signed; ranges, row counts and output sizes are
// the caller's to get right.  Bytes are handled as unsigned 8-bit values.
#pragma once

#include <cstdint>

constexpr int SPLIT_ROW_SIZE = 512;  // bytes per row of mySplit's row array

// Copies count bytes from src[start] on into dst and ends them with a zero byte.
// 1, or 0 when a pointer is null.
int myStrcpy(char *dst, const char *src, int start, int count);
// Copies count bytes of src into dst from dst[start] on (no zero byte), then
// prints "%s " with the text that follows them in src.  1, or 0 when a pointer is null.
int myUint8cpy(std::uint8_t *dst, const std::uint8_t *src, int start, int count);
// Exclusive-or of data[from] .. data[to - 1]; 0 for an empty range.
std::uint8_t getUint8BCC(const std::uint8_t *data, int from, int to);
// Sets buf[from] .. buf[to - 1] to fill.  1, or 0 when buf is null.
int padding_string(std::uint8_t *buf, int from, int to, std::uint8_t fill);
// Decimal value of text[start] .. text[end] (each byte counts as its code minus
// '0'), saturated to the int range; 0 when end < start, -1 when text is null.
int ascll2int(const char *text, int start, int end);
// Splits the len bytes of src at every sep into rows of SPLIT_ROW_SIZE bytes,
// one zero-terminated field per row (at most 511 bytes are kept of a field).
// Returns the number of rows written (separators + 1), 0 when a pointer is null.
int mySplit(char *rows, const char *src, char sep, int len);
// Runs cmd with the shell and prints how it ended.  1 when it exited (whatever
// its exit status), 0 when it could not be run, was killed or stopped, or cmd is null.
int mySystem(const char *cmd);
// Percent-encodes src into dst (room for 3 * strlen(src) + 1 bytes): letters and
// digits stay, spaces are dropped, every other byte becomes %XX.
void ascii2encode(const char *src, char *dst);
// Exclusive-ors each of the len bytes with all 12 key bytes, in place.
void encryption(std::uint8_t *data, const std::uint8_t *key, int len);
