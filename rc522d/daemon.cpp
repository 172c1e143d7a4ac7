// Daemon: the main loop, the reload that swaps a whole new state in, and the signals.
#include "daemon.h"

#include <dlfcn.h>
#include <poll.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "chip_port.h"
#ifdef RC522D_CARD_OPS
#include "card_api.h"
#endif

#ifndef RC522D_VERSION
#define RC522D_VERSION "0"
#endif

namespace rc522d {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

namespace {
extern "C" void on_stop(int) { stop_requested = 1; }
extern "C" void on_hup(int) { reload_requested = 1; }
extern "C" void on_child(int) {}  // only ends the main loop's wait

// The signals the main loop waits for: blocked except inside its ppoll, so
// one that arrives after the flags were looked at ends the wait at once.
constexpr int loop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
sigset_t wait_mask;

// Whether nanosleep is the C library's own.  A preload that runs the
// program on a virtual clock (rc522-sim) stands in for the sleeps but not
// for ppoll: there the wait is a sleep it sees, with the signals let through
// around it (a signal in the instant before the sleep then waits for it).
bool sleeps_are_interposed() {
  Dl_info sleep_info{}, poll_info{};
  if (!dladdr(reinterpret_cast<void *>(&nanosleep), &sleep_info) ||
      !dladdr(reinterpret_cast<void *>(&ppoll), &poll_info))
    return false;
  return sleep_info.dli_fbase != poll_info.dli_fbase;
}

void wait_until(Steady::time_point until) {
  static const bool interposed = sleeps_are_interposed();
  auto left = until - Steady::now();
  if (left < Steady::duration::zero()) left = Steady::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (!interposed) {
    ppoll(nullptr, 0, &ts, &wait_mask);  // the signals get through only here
    return;
  }
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, &wait_mask, &blocked);
  if (!stop_requested && !reload_requested) nanosleep(&ts, nullptr);
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

// How long a running hook may go on after SIGTERM reached the service, and
// how long queued MQTT events may take to go out, before the service ends.
constexpr Millis stop_hook_wait{2000};
constexpr Millis stop_mqtt_flush{2000};
}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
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
  sigset_t block;
  sigemptyset(&block);
  for (int s : loop_signals) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, &wait_mask);
  for (int s : loop_signals) sigdelset(&wait_mask, s);
}

Daemon::Daemon(Config config, PortFactory ports, std::function<Config()> reload)
    : ports_(std::move(ports)), reload_(std::move(reload)) {
  activate(build(std::move(config)));
}

Daemon::~Daemon() = default;

void Daemon::log(const std::string &line) const {
  std::fprintf(stderr, "rc522d: %s\n", line.c_str());
  std::fflush(stderr);
}

std::unique_ptr<RunState> Daemon::build(Config config) {
  auto next = std::make_unique<RunState>();
  next->config = std::move(config);
  const Config &c = next->config;
  auto log_sink = [this](const std::string &l) { log(l); };
  if (c.mqtt) {
    std::vector<std::string> names;
    for (const auto &r : c.readers) names.push_back(r.name);
    next->mqtt = std::make_unique<MqttClient>(*c.mqtt, names, log_sink);
  }
  // The API: a socket at a new path is made now (a path in use makes the
  // reload fail before anything changed); the running one is taken over in activate.
  if (c.api && c.api->enabled && !(state_ && state_->api && state_->api->config().socket == c.api->socket))
    next->api = std::make_unique<ApiServer>(*c.api, RC522D_VERSION, log_sink);
  if (c.metrics) next->metrics = std::make_unique<MetricsWriter>(*c.metrics, log_sink);
  for (const auto &rc : c.readers) {
    // The event sink runs once the state is active (Reader::start).
    next->readers.push_back(std::make_unique<Reader>(
        rc, c.service.health_interval, ports_(rc), [this, name = rc.name](const Event &e) { on_event(name, e); },
        log_sink));
    next->hooks[rc.name] = std::make_unique<HookRunner>(rc.name, c.service.hook_queue, log_sink);
  }
  return next;
}

ServiceView Daemon::view() const {
  const RunState &s = *state_;
  std::uint64_t accesses = 0;  // of the readers in use (a reload starts their count again)
  for (const auto &r : s.readers) accesses += r->bus_accesses();
  return ServiceView{s.readers, s.hooks, s.mqtt.get(), tally_, s.api ? &s.api->counters() : nullptr,
                     accesses,  started_};
}

void Daemon::activate(std::unique_ptr<RunState> next) {
  std::unique_ptr<RunState> old = std::move(state_);
  // Card operations run on the old readers' ports: ended (and answered) first.
  if (cards_ && old && old->api) cards_->cancel_all(*old->api);
  // The API socket with its clients goes on when its path is the same.
  if (!next->api && next->config.api && next->config.api->enabled && old && old->api) {
    next->api = std::move(old->api);
    next->api->configure(*next->config.api);
  }
  // MQTT: an unchanged session goes on; otherwise the old client ends and
  // hands its undelivered events to the new one (or says they are dropped).
  bool fresh_mqtt = false;
  if (old && old->mqtt && next->mqtt && next->mqtt->same_session(*old->mqtt)) {
    next->mqtt = std::move(old->mqtt);
  } else {
    std::vector<Event> waiting;
    bool same_spool = false;
    if (old && old->mqtt) {
      old->mqtt->stop(stop_mqtt_flush);
      waiting = old->mqtt->take_waiting();
      same_spool = next->mqtt && !old->mqtt->config().spool_file.empty() &&
                   old->mqtt->config().spool_file == next->mqtt->config().spool_file;
      old->mqtt.reset();
    }
    if (next->mqtt) {
      next->mqtt->adopt(std::move(waiting), same_spool);
      fresh_mqtt = true;
    } else if (!waiting.empty()) {
      log("MQTT is off in the new configuration: " + std::to_string(waiting.size()) + " undelivered event(s) dropped");
    }
  }
  // Readers: presence and sequence go on; a running hook goes on.
  std::map<std::string, Reader *> before;
  if (old)
    for (auto &r : old->readers) before[r->name()] = r.get();
  for (auto &r : next->readers) {
    if (auto it = before.find(r->name()); it != before.end()) r->adopt_presence(*it->second);
    if (next->mqtt) r->continue_sequence(std::max(r->last_seq(), next->mqtt->spooled_seq(r->name())));
    if (old)
      if (auto it = old->hooks.find(r->name()); it != old->hooks.end()) next->hooks[r->name()] = std::move(it->second);
  }
  if (old) {
    for (auto &[name, runner] : old->hooks)
      if (runner) runner->shutdown(stop_hook_wait);  // a reader that is gone
    old->readers.clear();                            // the old ports close before the new ones open the devices
  }
  state_ = std::move(next);
  if (!state_->api) cards_.reset();
#ifdef RC522D_CARD_OPS
  if (state_->api) {
    if (!cards_) cards_ = std::make_unique<CardRunner>([this](const std::string &l) { log(l); });
    state_->api->set_wake_fd(cards_->wake_fd());
    state_->api->set_card_operations(
        make_card_operations([this]() -> const std::vector<std::unique_ptr<Reader>> & { return state_->readers; },
                             *cards_, [this]() -> const ApiConfig & { return state_->api->config(); }));
  }
#endif
  if (state_->mqtt) {
    if (fresh_mqtt)
      for (auto &r : state_->readers) state_->mqtt->publish_present(r->name(), r->present());
    state_->mqtt->start();
  }
  auto now = Steady::now();
  for (auto &r : state_->readers) r->start(now);
}

void Daemon::on_event(const std::string &reader_name, const Event &event) {
  RunState &s = *state_;
  const Reader *reader = nullptr;
  for (const auto &r : s.readers)
    if (r->name() == reader_name) reader = r.get();
  // MQTT first: with a spool it records the sequence number before anyone sees it.
  if (s.mqtt) {
    s.mqtt->publish_event(event);
    if (reader && (event.kind == EventKind::arrived || event.kind == EventKind::left))
      s.mqtt->publish_present(reader_name, reader->present());
  }
  std::string json_line = to_json(event);
  tally_.count(event);
  if (s.api) s.api->publish(event, json_line);
  std::string line = json_line + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (reader) {
    if (const HookCommand *hook = s.config.hook_for(reader->config(), event.kind))
      s.hooks.at(reader_name)->submit(*hook, event, reader->config().device, Steady::now());
  }
}

void Daemon::reload() {
  std::unique_ptr<RunState> next;
  try {
    next = build(reload_());
  } catch (const std::exception &e) {
    log("reload: " + std::string(e.what()) + "; keeping the configuration in use");
    sd_notify(0, "READY=1\nSTATUS=reload refused: configuration invalid, old one in use");
    return;
  }
  sd_notify(0, "RELOADING=1");
  activate(std::move(next));
  log("reloaded " + state_->config.file + ": " + std::to_string(state_->readers.size()) + " reader(s)");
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
    auto polled = [this](const Reader &r) {
      return !cards_ || !cards_->busy(r.name());
    };  // not during its card operation
    for (auto &r : state_->readers)
      if (r->next_due() <= now && polled(*r)) r->run_due(now);
    now = Steady::now();
    for (auto &[name, h] : state_->hooks) h->service(now);
    if (watchdog && now >= next_watchdog) {
      sd_notify(0, "WATCHDOG=1");
      next_watchdog = now + std::chrono::microseconds(watchdog_us / 2);
    }
    auto next = now + Millis(1000);
    for (auto &r : state_->readers)
      if (polled(*r)) next = std::min(next, r->next_due());
    if (cards_)
      if (auto d = cards_->next_deadline()) next = std::min(next, *d);
    if (state_->metrics) {
      state_->metrics->service(now, view());
      next = std::min(next, state_->metrics->next_due());
    }
    for (auto &[name, h] : state_->hooks)
      if (auto d = h->next_deadline()) next = std::min(next, *d);
    if (watchdog) next = std::min(next, next_watchdog);
    // With the API the wait is on its sockets (the loop's signals let
    // through); when it lasted to `next`, wait_until moves a virtual clock on.
    if (!stop_requested && !reload_requested && (!state_->api || !state_->api->wait(next, view(), &wait_mask)))
      wait_until(next);
    if (cards_ && state_->api) cards_->service(Steady::now(), *state_->api);
  }
  sd_notify(0, "STOPPING=1");
  log("stopping");
  for (auto &[name, h] : state_->hooks) h->shutdown(stop_hook_wait);
  if (state_->mqtt) state_->mqtt->stop(stop_mqtt_flush, true);
  cards_.reset();  // stops the card operations before their readers go
  if (state_->metrics) state_->metrics->service(Steady::now(), view(), true);
  state_->api.reset();  // ends every connection and removes the socket
  return 0;
}

}  // namespace rc522d
