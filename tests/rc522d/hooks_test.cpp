// Hooks: the exact argument list, the environment, the timeout (SIGTERM,
// then SIGKILL), a failing or missing program, one at a time and the queue
// bound, no inherited descriptors, no processes left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "hooks.h"
#include "scratch_dir.h"

using namespace rc522d;

#ifndef HOOK_PROBE
#error HOOK_PROBE must name the probe program
#endif

namespace {

// Each test builds its own runner, submits hooks to it and drains it. Results come back two ways:
// what the hook wrote to out_ and what the runner reported into log_.
class Hooks : public testing::Test {
 protected:
  void SetUp() override {
    // Hooks inherit this process's environment, so a value left by the caller or an earlier test
    // would change how the probe behaves.
    for (const char *v : {"PROBE_SLEEP_MS", "PROBE_IGNORE_TERM", "PROBE_EXIT"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char *v : {"PROBE_SLEEP_MS", "PROBE_IGNORE_TERM", "PROBE_EXIT"}) unsetenv(v);
  }
  // The log callback captures the fixture, so the runner must not outlive it; tests keep it as a
  // local.
  HookRunner runner(std::size_t queue) {
    return HookRunner("door", queue, [this](const std::string &line) { log_ += line + "\n"; });
  }
  // Services the runner until it is idle (a generous bound only stops a hung test).
  void drain(HookRunner &r) {
    auto give_up = Steady::now() + std::chrono::seconds(30);
    while (!r.idle() && Steady::now() < give_up) {
      r.service(Steady::now());
      std::this_thread::sleep_for(Millis(5));
    }
    // A fatal assertion in a helper returns only from the helper; the test goes on to its own
    // checks.
    ASSERT_TRUE(r.idle()) << log_;
  }
  // Gives an empty string when no hook has created the file.
  std::string probe_output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Event event(std::uint64_t seq) const {
    Event e;
    e.kind = EventKind::arrived;
    e.reader = "door";
    e.seq = seq;
    e.card = Card{{0xDE, 0xAD, 0xBE, 0xEF}, 0x0004, 0x08, "MIFARE Classic 1K"};
    return e;
  }
  // The probe takes out_ as its first argument, so only args show up as "arg" lines. The default
  // timeout stays below the 30 s bound in drain.
  HookCommand hook(std::vector<std::string> args, Millis timeout = Millis(10000)) const {
    HookCommand s;
    s.exec = {HOOK_PROBE, out_};
    s.exec.insert(s.exec.end(), args.begin(), args.end());
    s.timeout = timeout;
    return s;
  }
  ScratchDir scratch_{"rc522d-hooks"};
  // Initialised from scratch_, which must therefore be declared first.
  std::string dir_ = scratch_.path(), out_ = scratch_.file("probe.txt"), log_;
};

TEST_F(Hooks, ExactArgumentsNoShell) {
  auto r = runner(4);
  // Placeholders are replaced inside the argument, doubled braces yield literal ones ({{uid}}
  // becomes {uid}), and shell syntax arrives as plain text.
  r.submit(hook({"{uid}", "a b", "{{uid}}", "$(touch x); `id`", "*", "{uid_colon}"}), event(1), "/dev/spidev0.0",
           Steady::now());
  drain(r);
  EXPECT_EQ(probe_output(),
            "start 1\narg deadbeef\narg a b\narg {uid}\narg $(touch x); `id`\narg *\narg DE:AD:BE:EF\n"
            "env RC522D_UID=deadbeef\nend 1\n");
  EXPECT_EQ(r.counters().succeeded, 1u);
  EXPECT_NE(log_.find("door: hook arrived started (pid "), std::string::npos) << log_;
  EXPECT_NE(log_.find("exited with status 0"), std::string::npos) << log_;
}

TEST_F(Hooks, FailingHookIsLogged) {
  setenv("PROBE_EXIT", "3", 1);
  auto r = runner(4);
  r.submit(hook({}), event(1), "/dev/x", Steady::now());
  drain(r);
  EXPECT_EQ(r.counters().failed, 1u);
  EXPECT_NE(log_.find("exited with status 3"), std::string::npos) << log_;
}

TEST_F(Hooks, MissingProgramIsLogged) {
  auto r = runner(4);
  HookCommand s;
  s.exec = {dir_ + "/no-such-hook", "{uid}"};
  r.submit(s, event(1), "/dev/x", Steady::now());
  // No drain is needed: a failed start is settled within submit and leaves nothing running.
  EXPECT_TRUE(r.idle());
  EXPECT_EQ(r.counters().not_started, 1u);
  EXPECT_NE(log_.find("cannot start " + dir_ + "/no-such-hook: No such file or directory"), std::string::npos) << log_;
}

TEST_F(Hooks, TimeoutSendsSigterm) {
  // The sleep far exceeds the 200 ms timeout yet ends within drain's bound, so a timeout that
  // never fired would show as a failed check.
  setenv("PROBE_SLEEP_MS", "20000", 1);
  auto r = runner(4);
  r.submit(hook({}, Millis(200)), event(1), "/dev/x", Steady::now());
  drain(r);
  EXPECT_EQ(r.counters().timed_out, 1u);
  EXPECT_NE(log_.find("timed out after"), std::string::npos) << log_;
  EXPECT_NE(log_.find("ended by signal 15"), std::string::npos) << log_;
  EXPECT_EQ(probe_output().find("end 1"), std::string::npos) << "the hook did not finish its sleep";
}

TEST_F(Hooks, HookIgnoringSigtermGetsSigkill) {
  setenv("PROBE_SLEEP_MS", "20000", 1);
  setenv("PROBE_IGNORE_TERM", "1", 1);
  auto r = runner(4);
  // The timeout must leave the probe time to start ignoring SIGTERM, or signal 15 would end it
  // first.
  r.submit(hook({}, Millis(100)), event(1), "/dev/x", Steady::now());
  drain(r);
  EXPECT_NE(log_.find("SIGKILL"), std::string::npos) << log_;
  EXPECT_NE(log_.find("ended by signal 9"), std::string::npos) << log_;
}

TEST_F(Hooks, OneAtATimeAndTheQueueBound) {
  // Keeps the first hook running while the other four are submitted.
  setenv("PROBE_SLEEP_MS", "100", 1);
  auto r = runner(2);
  auto now = Steady::now();
  for (std::uint64_t seq = 1; seq <= 5; ++seq) r.submit(hook({}), event(seq), "/dev/x", now);
  drain(r);
  // The first runs at once, two wait, the fourth and fifth are dropped.
  const std::string env = "env RC522D_UID=deadbeef\n";
  // Every "end" precedes the next "start", so no two hooks overlapped and the order of submission
  // held.
  EXPECT_EQ(probe_output(), "start 1\n" + env + "end 1\nstart 2\n" + env + "end 2\nstart 3\n" + env + "end 3\n");
  EXPECT_EQ(r.counters().dropped, 2u);
  EXPECT_NE(log_.find("door: hook arrived dropped (event 4)"), std::string::npos) << log_;
  EXPECT_NE(log_.find("door: hook arrived dropped (event 5)"), std::string::npos) << log_;
}

TEST_F(Hooks, HookGetsOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as libmosquitto's socket is.
  std::string marker = dir_ + "/leak-marker";
  int leak = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 3);
  auto r = runner(4);
  HookCommand h;
  // The shell lists its own descriptors (ls runs as its child: "; true" keeps
  // the shell); besides 0-2 the shell holds only its redirection of ls.
  h.exec = {"/bin/sh", "-c", "ls -l /proc/$$/fd > \"$0\"; true", out_};
  r.submit(h, event(1), "/dev/x", Steady::now());
  drain(r);
  close(leak);
  std::remove(marker.c_str());
  std::string listing = probe_output();
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("leak-marker"), std::string::npos) << listing;
}

TEST_F(Hooks, WhatAHookLeavesRunningIsEnded) {
  auto r = runner(4);
  HookCommand h;
  // The shell records the pid of its background sleep and exits at once, so the hook is over while
  // its child still runs.
  h.exec = {"/bin/sh", "-c", "sleep 311 & echo $! > \"$0\"", out_};
  r.submit(h, event(1), "/dev/x", Steady::now());
  drain(r);
  pid_t child = static_cast<pid_t>(std::atol(probe_output().c_str()));
  // Empty output converts to 0, which must not reach the kill below: pid 0 would signal the test's
  // own process group.
  ASSERT_GT(child, 1) << probe_output();
  // The orphan is reparented to init (or a subreaper); gone or a zombie counts as ended.
  auto ended = [child] {
    // The state letter follows the parenthesised command name, as in "1234 (sleep) Z". The name
    // may itself contain a parenthesis, hence the search for the last one.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
  };
  auto give_up = Steady::now() + std::chrono::seconds(10);
  while (!ended() && Steady::now() < give_up) {
    r.service(Steady::now());
    std::this_thread::sleep_for(Millis(10));
  }
  bool was_ended = ended();
  // Clears the process away before the check reports it, so a failing test leaves no sleep behind.
  if (!was_ended) kill(child, SIGKILL);
  EXPECT_TRUE(was_ended) << "sleep 311 (pid " << child << ") outlived its hook\n" << log_;
  EXPECT_NE(log_.find("left processes in its group: SIGTERM"), std::string::npos) << log_;
}

}  // namespace
