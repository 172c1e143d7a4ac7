/*
 * Defines system() in the test program itself, so that calls land here: a non-null command is
 * recorded, then a queued result is returned or the call goes on to the real function.
 */
#include "system_double.h"

#include <cerrno>
#include <deque>

#include <dlfcn.h>

namespace system_double {
namespace {

struct State {
  std::deque<Result> queued;
  std::vector<std::string> commands;
};

State &st() {
  static State s;
  return s;
}

}  // namespace

void queue(std::vector<Result> results) {
  st().queued.assign(results.begin(), results.end());
  st().commands.clear();
}
int calls() { return static_cast<int>(st().commands.size()); }
std::vector<std::string> commands() { return st().commands; }

}  // namespace system_double

extern "C" int system(const char *cmd) {
  using namespace system_double;
  if (cmd != nullptr) st().commands.emplace_back(cmd);
  if (!st().queued.empty()) {
    const Result r = st().queued.front();
    st().queued.pop_front();
    // Zero leaves errno as it was.
    if (r.error != 0) errno = r.error;
    return r.status;
  }
  using SystemFn = int (*)(const char *);
  // RTLD_NEXT looks past this definition; calling system by name here would recurse.
  static const auto real = reinterpret_cast<SystemFn>(dlsym(RTLD_NEXT, "system"));
  return real(cmd);
}
