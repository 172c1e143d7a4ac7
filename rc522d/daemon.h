// The service: every reader polled on one thread, events to standard output
// (one JSON line each), to the hooks and to MQTT; health checks, systemd
// notification, SIGHUP reload and a clean end on SIGTERM/SIGINT.
#pragma once

#include <signal.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>

#include "api.h"
#include "card_runner.h"
#include "config.h"
#include "hooks.h"
#include "metrics.h"
#include "mqtt.h"
#include "reader.h"
#include "service_view.h"

namespace rc522d {

using PortFactory = std::function<std::unique_ptr<ReaderPort>(const ReaderConfig &)>;

// Everything one configuration sets up.  A reload builds a whole new one
// beside the running one and swaps only when all of it stands; a part that
// carries something over a reload (a reader's presence and sequence, a
// running hook, MQTT's waiting events) takes it in Daemon::activate.
struct RunState {
  Config config;
  std::vector<std::unique_ptr<Reader>> readers;
  std::map<std::string, std::unique_ptr<HookRunner>> hooks;
  std::unique_ptr<MqttClient> mqtt;
  std::unique_ptr<ApiServer> api;          // [api]: the socket (kept over a reload that keeps its path)
  std::unique_ptr<MetricsWriter> metrics;  // [metrics]: the textfile
};

class Daemon {
 public:
  // Throws what building the state throws (a configuration whose MQTT files cannot be used).
  Daemon(Config config, PortFactory ports, std::function<Config()> reload);
  ~Daemon();
  // Runs until SIGTERM or SIGINT; returns the exit status.
  int run();

 private:
  // Builds without touching the running state; throws when a part cannot be set up.
  std::unique_ptr<RunState> build(Config config);
  // Takes over from the running state (if any) and starts the new one.
  void activate(std::unique_ptr<RunState> next);
  void on_event(const std::string &reader, const Event &event);
  void reload();
  void log(const std::string &line) const;
  ServiceView view() const;  // what the API and the metrics read

  PortFactory ports_;
  std::function<Config()> reload_;
  std::unique_ptr<RunState> state_;
  std::unique_ptr<CardRunner> cards_;  // the API's card operations; after state_, so they end before its readers
  EventTally tally_;                   // events by reader and kind, over reloads
  Steady::time_point started_ = Steady::now();
};

// Set by the signal handlers (installed by install_signal_handlers).
extern volatile std::sig_atomic_t stop_requested;
extern volatile std::sig_atomic_t reload_requested;
// Installs the handlers and blocks the signals everywhere but in the main
// loop's wait (threads started later inherit the mask).
void install_signal_handlers();

}  // namespace rc522d
