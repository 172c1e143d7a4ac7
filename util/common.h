// Small byte-string and shell helpers shared by the programs.
#pragma once

#include <cstdint>

constexpr int SPLIT_ROW_SIZE = 512;  // bytes per row of mySplit's row array

int myStrcpy(char *dst, const char *src, int start, int count);
int myUint8cpy(std::uint8_t *dst, const std::uint8_t *src, int start, int count);
std::uint8_t getUint8BCC(const std::uint8_t *data, int from, int to);
int padding_string(std::uint8_t *buf, int from, int to, std::uint8_t fill);
int ascll2int(const char *text, int start, int end);
int mySplit(char *rows, const char *src, char sep, int len);
int mySystem(const char *cmd);
void ascii2encode(const char *src, char *dst);
void encryption(std::uint8_t *data, const std::uint8_t *key, int len);
