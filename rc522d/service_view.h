// What the socket API and the metrics file read of the running service: the
// readers, their hooks, the MQTT client, the events counted by kind, and the
// API's own counters.  Built by the daemon for each look; it only refers to
// the daemon's state, never owns it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hooks.h"
#include "mqtt.h"
#include "reader.h"

namespace rc522d {

// Events per reader and kind since the service started (kept over reloads).
class EventTally {
 public:
  void count(const Event &event) { ++by_reader_[event.reader][static_cast<std::size_t>(event.kind)]; }
  std::uint64_t get(const std::string &reader, EventKind kind) const {
    auto it = by_reader_.find(reader);
    return it == by_reader_.end() ? 0 : it->second[static_cast<std::size_t>(kind)];
  }

 private:
  std::map<std::string, std::array<std::uint64_t, all_event_kinds.size()>> by_reader_;
};

struct ApiCounters {
  std::size_t clients = 0;        // connected now
  std::uint64_t connections = 0;  // accepted since the start
  std::uint64_t refused = 0;      // over max_clients
  std::uint64_t dropped = 0;      // did not read: their buffer bound was reached
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;  // error answers
};

struct ServiceView {
  const std::vector<std::unique_ptr<Reader>> &readers;
  const std::map<std::string, std::unique_ptr<HookRunner>> &hooks;
  const MqttClient *mqtt;  // null without [mqtt]
  const EventTally &events;
  const ApiCounters *api;      // null without the API
  std::uint64_t bus_accesses;  // register accesses of every reader so far
  Steady::time_point started;
};

}  // namespace rc522d
