// MQTT publishing (libmosquitto): every event to <prefix>/<reader>/event,
// arrivals also to <prefix>/<reader>/tag when Home Assistant is enabled (its
// tag scanner's topic), the UIDs present retained on <prefix>/<reader>/present
// (the empty list on a clean stop), the dropped-event figure retained on
// <prefix>/<reader>/stats, online/offline retained on <prefix>/status with a
// last will.
//
// Events wait in one bounded in-order queue while the broker is away; they
// go out with their original time, marked "delayed"; past the bound the
// oldest is dropped, counted and logged.  An optional spool file keeps the
// queue (and each reader's last sequence number) across a restart.
//
// Threads: every libmosquitto call after start() is made on the client's
// network thread, which waits on the socket and on a wake-up descriptor
// (connecting without blocking, so stop() is bounded by time); the callers'
// threads only change the queue under the lock and wake it.  No lock is held
// across a libmosquitto call, so a callback may take it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "event.h"
#include "types.h"

namespace rc522d {

struct MqttStats {
  std::uint64_t published = 0;  // acknowledged by the broker (QoS 0: handed over)
  std::uint64_t dropped = 0;    // oldest events dropped from a full queue (also while loading the spool)
  std::uint64_t delayed = 0;    // events that waited for the broker
  std::uint64_t set_aside = 0;  // events that cannot be published (or spool lines that cannot be read)
  std::size_t queued = 0;       // waiting or in flight
  std::uint64_t connects = 0;   // successful connections
  bool connected = false;

  std::uint64_t reconnects() const { return connects > 0 ? connects - 1 : 0; }
};

// A problem with the MQTT set-up that is known before connecting (a file
// that is missing, unreadable or does not parse), naming the file.
class MqttSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the files an [mqtt] table names (password, TLS CA, certificate and
// key): each must be a readable regular file, the TLS ones must parse as PEM.
// Throws MqttSetupError; returns warnings (a password file others can read).
std::vector<std::string> check_mqtt_files(const MqttConfig &config);

class MqttClient {
 public:
  // Reads the password, checks the TLS files and reads the spool (without
  // writing it).  Throws MqttSetupError naming the file and the reason.
  MqttClient(const MqttConfig &config, std::vector<std::string> readers, LogSink log);
  ~MqttClient();
  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  // Takes over the events another client (stopped) did not deliver, in front
  // of this one's own (an event both have is kept once).  With `replace` (the
  // other client kept the same spool file, which this one read while it still
  // ran) they are the whole queue.  Before start().
  void adopt(std::vector<Event> waiting, bool replace);
  // Writes the spool and connects in the background, reconnecting with backoff.
  void start();
  // Queues an event (and, with a spool, records it there first).
  void publish_event(const Event &event);
  void publish_present(const std::string &reader, const std::vector<Card> &cards);
  // The last sequence number the spool knew for a reader (0: none).
  std::uint64_t spooled_seq(const std::string &reader) const;
  // Waits up to `flush` for the queue to empty, publishes the empty present
  // lists and "offline", disconnects; returns within flush + about 1.5 s even
  // when the broker never answers.  While the broker is away the wait ends at
  // once (the events stay for take_waiting()), unless `reach_broker`: then
  // events waiting make it connect again at once and every 100 ms within the
  // flush (the backoff of an outage would otherwise keep it away), and those
  // still waiting at the end are logged as lost when there is no spool.
  void stop(Millis flush, bool reach_broker = false);
  // After stop(): the events not acknowledged, oldest first.
  std::vector<Event> take_waiting();
  // Same broker, identity, settings, readers and password: a reload can keep this client.
  bool same_session(const MqttClient &other) const;
  MqttStats stats() const;
  const MqttConfig &config() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace rc522d
