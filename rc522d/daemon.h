// The service: every reader polled on one thread, events to standard output
// (one JSON line each), to the hooks and to MQTT; health checks, systemd
// notification, SIGHUP reload and a clean end on SIGTERM/SIGINT.
#pragma once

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

namespace rc522d {

using PortFactory = std::function<std::unique_ptr<ReaderPort>(const ReaderConfig &)>;

class Daemon {
 public:
  Daemon(Config config, PortFactory ports, std::function<Config()> reload);
  ~Daemon();
  // Runs until SIGTERM or SIGINT; returns the exit status.
  int run();

 private:
  void build(const Config &config, std::map<std::string, std::unique_ptr<Reader>> old);
  void on_event(const std::string &reader, const Event &event);
  void reload();
  void log(const std::string &line) const;
  void build_api(const Config &config);
  ServiceView view() const;

  Config config_;
  PortFactory ports_;
  std::function<Config()> reload_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::map<std::string, std::unique_ptr<HookRunner>> hooks_;
  std::unique_ptr<MqttClient> mqtt_;
  std::unique_ptr<ApiServer> api_;          // [api]: the socket
  std::unique_ptr<CardRunner> cards_;       // the API's card operations (after readers_: ended first)
  std::unique_ptr<MetricsWriter> metrics_;  // [metrics]: the textfile
  EventTally tally_;
  Steady::time_point started_ = Steady::now();
};

// Set by the signal handlers (installed by install_signal_handlers).
extern volatile std::sig_atomic_t stop_requested;
extern volatile std::sig_atomic_t reload_requested;
void install_signal_handlers();

}  // namespace rc522d
