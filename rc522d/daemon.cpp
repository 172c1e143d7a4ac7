#include "daemon.h"

#include "chip_port.h"
#ifdef RC522D_CARD_OPS
#include "card_api.h"
#endif

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#ifndef RC522D_VERSION
#define RC522D_VERSION "0"
#endif

namespace rc522d {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

namespace {
extern "C" void on_stop(int) { stop_requested = 1; }
extern "C" void on_hup(int) { reload_requested = 1; }
extern "C" void on_child(int) {}  // only wakes the main loop's sleep

void sleep_until(Steady::time_point until) {
  auto left = until - Steady::now();
  if (left <= Steady::duration::zero()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&ts, nullptr);  // a signal ends it early: the loop looks at the flags
}

// How long a running hook may go on after SIGTERM reached the service, and
// how long queued MQTT events may take to go out, before the service ends.
constexpr Millis stop_hook_wait{2000};
constexpr Millis stop_mqtt_flush{2000};
}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the main loop's sleep returns on a signal
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_hup;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_child;
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);
}

Daemon::Daemon(Config config, PortFactory ports, std::function<Config()> reload)
    : config_(std::move(config)), ports_(std::move(ports)), reload_(std::move(reload)) {
  build_api(config_);
  build(config_, {});
}

// The socket outlives a reload that keeps its path (clients stay connected);
// a new path or [api] turned off replaces or closes it.  A new socket is made
// before the old one closes, so a socket that cannot be made keeps the old.
void Daemon::build_api(const Config &config) {
  bool want = config.api && config.api->enabled;
  if (!want) {
    cards_.reset();
    api_.reset();
  } else if (api_ && api_->config().socket == config.api->socket) {
    api_->configure(*config.api);
  } else {
    auto api = std::make_unique<ApiServer>(*config.api, RC522D_VERSION, [this](const std::string &l) { log(l); });
    cards_.reset();
#ifdef RC522D_CARD_OPS
    cards_ = std::make_unique<CardRunner>([this](const std::string &l) { log(l); });
    api->add_wake_fd(cards_->wake_fd());
    api->set_card_operations(make_card_operations(readers_, *cards_, [this]() -> const ApiConfig & { return api_->config(); }));
#endif
    api_ = std::move(api);
  }
  if (!config.metrics) metrics_.reset();
  else if (!metrics_ || metrics_->config().textfile != config.metrics->textfile || metrics_->config().interval != config.metrics->interval)
    metrics_ = std::make_unique<MetricsWriter>(*config.metrics, [this](const std::string &l) { log(l); });
}

ServiceView Daemon::view() const {
  return ServiceView{readers_, hooks_, mqtt_.get(), tally_, api_ ? &api_->counters() : nullptr, chip_port_accesses(), started_};
}

Daemon::~Daemon() = default;

void Daemon::log(const std::string &line) const {
  std::fprintf(stderr, "rc522d: %s\n", line.c_str());
  std::fflush(stderr);
}

void Daemon::build(const Config &config, std::map<std::string, std::unique_ptr<Reader>> old) {
  // MQTT first: its spool carries the readers' sequence numbers on.
  if (config.mqtt) {
    std::vector<std::string> names;
    for (const auto &r : config.readers) names.push_back(r.name);
    mqtt_ = std::make_unique<MqttClient>(*config.mqtt, names, [this](const std::string &l) { log(l); });
  }
  std::map<std::string, std::unique_ptr<HookRunner>> hooks;
  readers_.clear();
  auto now = Steady::now();
  for (const auto &rc : config.readers) {
    auto &runner = hooks[rc.name];
    if (auto it = hooks_.find(rc.name); it != hooks_.end()) runner = std::move(it->second);  // a running hook goes on
    if (!runner) runner = std::make_unique<HookRunner>(rc.name, config.service.hook_queue, [this](const std::string &l) { log(l); });
    auto reader = std::make_unique<Reader>(
        rc, config.service.health_interval, ports_(rc), [this, name = rc.name](const Event &e) { on_event(name, e); },
        [this](const std::string &l) { log(l); });
    if (auto it = old.find(rc.name); it != old.end()) reader->adopt_presence(*it->second);
    if (mqtt_) reader->continue_sequence(std::max(reader->last_seq(), mqtt_->spooled_seq(rc.name)));
    readers_.push_back(std::move(reader));
  }
  for (auto &[name, runner] : hooks_)
    if (runner) runner->shutdown(stop_hook_wait);  // a reader that is gone
  hooks_ = std::move(hooks);
  if (mqtt_) mqtt_->start();
  for (auto &r : readers_) r->start(now);
}

void Daemon::on_event(const std::string &reader_name, const Event &event) {
  std::string json_line = to_json(event);
  tally_.count(event);
  if (api_) api_->publish(event, json_line);
  std::string line = json_line + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  const ReaderConfig *rc = nullptr;
  const Reader *reader = nullptr;
  for (const auto &r : readers_)
    if (r->name() == reader_name) {
      reader = r.get();
      rc = &r->config();
    }
  if (!rc) {  // during start(): the reader is being built
    for (const auto &c : config_.readers)
      if (c.name == reader_name) rc = &c;
  }
  if (rc) {
    if (const HookCommand *hook = config_.hook_for(*rc, event.kind))
      hooks_.at(reader_name)->submit(*hook, event, rc->device, Steady::now());
  }
  if (mqtt_) {
    mqtt_->publish_event(event);
    if (reader && (event.kind == EventKind::arrived || event.kind == EventKind::left))
      mqtt_->publish_present(reader_name, reader->present());
  }
}

void Daemon::reload() {
  Config next;
  try {
    next = reload_();
  } catch (const ConfigError &e) {
    log("reload: " + std::string(e.what()) + "; keeping the configuration in use");
    sd_notify(0, "READY=1\nSTATUS=reload refused: configuration invalid, old one in use");
    return;
  }
  sd_notify(0, "RELOADING=1");
  // Card operations use the readers' ports, which the new state replaces.
  if (cards_ && api_) cards_->cancel_all(*api_);
  std::map<std::string, std::unique_ptr<Reader>> old;
  for (auto &r : readers_) old[r->name()] = std::move(r);
  readers_.clear();
  if (mqtt_) {
    mqtt_->stop(stop_mqtt_flush);
    mqtt_.reset();
  }
  config_ = std::move(next);
  try {
    build_api(config_);
  } catch (const std::exception &e) {
    log("reload: " + std::string(e.what()) + "; the API keeps its socket");
  }
  try {
    build(config_, std::move(old));
  } catch (const std::exception &e) {
    log("reload: " + std::string(e.what()));
  }
  log("reloaded " + config_.file + ": " + std::to_string(readers_.size()) + " reader(s)");
  sd_notify(0, "READY=1\nSTATUS=running");
}

int Daemon::run() {
  std::uint64_t watchdog_us = 0;
  bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0;
  auto next_watchdog = Steady::now();
  sd_notify(0, "READY=1\nSTATUS=running");
  while (!stop_requested) {
    if (reload_requested) {
      reload_requested = 0;
      reload();
    }
    auto now = Steady::now();
    auto polled = [this](const Reader &r) { return !cards_ || !cards_->busy(r.name()); };  // not during its card operation
    for (auto &r : readers_)
      if (r->next_due() <= now && polled(*r)) r->run_due(now);
    now = Steady::now();
    for (auto &[name, h] : hooks_) h->service(now);
    if (watchdog && now >= next_watchdog) {
      sd_notify(0, "WATCHDOG=1");
      next_watchdog = now + std::chrono::microseconds(watchdog_us / 2);
    }
    auto next = now + Millis(1000);
    for (auto &r : readers_)
      if (polled(*r)) next = std::min(next, r->next_due());
    if (cards_)
      if (auto d = cards_->next_deadline()) next = std::min(next, *d);
    for (auto &[name, h] : hooks_)
      if (auto d = h->next_deadline()) next = std::min(next, *d);
    if (watchdog) next = std::min(next, next_watchdog);
    if (metrics_) {
      metrics_->service(now, view());
      next = std::min(next, metrics_->next_due());
    }
    // With the API the wait is on its sockets; the sleep after it moves a
    // virtual clock (rc522-sim) on to `next`, and costs nothing in real time.
    if (!stop_requested && !reload_requested && (!api_ || !api_->wait(next, view()))) sleep_until(next);
    if (cards_ && api_) cards_->service(Steady::now(), *api_);
  }
  sd_notify(0, "STOPPING=1");
  log("stopping");
  for (auto &[name, h] : hooks_) h->shutdown(stop_hook_wait);
  if (mqtt_) mqtt_->stop(stop_mqtt_flush);
  if (metrics_) metrics_->service(Steady::now(), view(), true);
  cards_.reset();  // stops the card operations before their readers go
  api_.reset();    // ends every connection and removes the socket
  return 0;
}

}  // namespace rc522d
