// The format of PcdReset's echo lines: the value written to a register and
// the value read back from it, in the program's number base.
//
// The driver library does not define it: a program links one of the two echo
// libraries, rc522_echo_dec ("write:%d---------read:%d\n") or rc522_echo_hex
// ("write:%x---------read:%x\n").  It is a string rather than a function so
// that the programs carry nothing more than the format itself.
#pragma once

// Hidden: the programs reach it directly, without a GOT entry and its relocation.
[[gnu::visibility("hidden")]] extern const char rc522_echo_format[];
