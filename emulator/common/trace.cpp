/*
 * Formats each trace call as one line on a single shared stream, dropping it while none is set.
 */
#include "trace.h"

#include <cstdarg>

namespace sim {

namespace {
std::FILE *sink = nullptr;
}

bool trace_open(const char *path) {
  std::FILE *f = std::fopen(path, "w");
  if (!f) return false;
  // Line buffering hands each finished line to the system, so a killed program still leaves its
  // trace.
  std::setvbuf(f, nullptr, _IOLBF, 0);
  trace_to(f);
  return true;
}

void trace_to(std::FILE *f) { sink = f; }

bool trace_enabled() { return sink != nullptr; }

void trace(const char *fmt, ...) {
  if (!sink) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(sink, fmt, ap);
  va_end(ap);
  std::fputc('\n', sink);
}

}  // namespace sim
