// Trace sink of the emulator: decoded register accesses and air frames.
// Off (no output) unless trace_open() or trace_to() was called.
#pragma once

#include <cstdio>

namespace sim {

bool trace_open(const char *path);  // false if the file cannot be created
void trace_to(std::FILE *f);        // nullptr turns tracing off
bool trace_enabled();
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // one line; '\n' is added

}  // namespace sim
