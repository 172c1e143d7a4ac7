// The echo line of PcdReset: the value written to a register and the value
// read back from it, printed in the program's number base.
//
// The driver library does not define it: a program links one of the two echo
// libraries, rc522_echo_dec ("write:%d---------read:%d\n") or rc522_echo_hex
// ("write:%x---------read:%x\n").
#pragma once

#include <cstdint>

void rc522_echo(std::uint8_t written, std::uint8_t read_back);
