// A hook for the tests: appends what it was started with to a file.
//   hook_probe FILE [ARG...]
// writes "start <RC522D_SEQ>", every argument as "arg <text>", then obeys the
// environment: PROBE_SLEEP_MS (sleep first), PROBE_IGNORE_TERM (ignore
// SIGTERM), PROBE_EXIT (exit status); writes "end <RC522D_SEQ>" before exiting.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  const char *seq = std::getenv("RC522D_SEQ");
  FILE *f = std::fopen(argv[1], "a");
  if (!f) return 65;
  std::fprintf(f, "start %s\n", seq ? seq : "-");
  for (int i = 2; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
  if (const char *uid = std::getenv("RC522D_UID")) std::fprintf(f, "env RC522D_UID=%s\n", uid);
  std::fflush(f);
  if (std::getenv("PROBE_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);
  if (const char *ms = std::getenv("PROBE_SLEEP_MS")) {
    long v = std::atol(ms);
    timespec ts{v / 1000, (v % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  std::fprintf(f, "end %s\n", seq ? seq : "-");
  std::fclose(f);
  const char *code = std::getenv("PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
