// MQTT publishing (libmosquitto): every event to <prefix>/<reader>/event,
// arrivals also to <prefix>/<reader>/tag (the Home Assistant tag scanner's
// topic), the UIDs present retained on <prefix>/<reader>/present, the
// dropped-event figure retained on <prefix>/<reader>/stats, online/offline
// retained on <prefix>/status with a last will.
//
// Events wait in one bounded in-order queue while the broker is away; they
// go out with their original time, marked "delayed"; past the bound the
// oldest is dropped and counted.  An optional spool file keeps the queue
// (and each reader's last sequence number) across a restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "event.h"
#include "reader.h"

struct mosquitto;
struct mosquitto_message;

namespace rc522d {

struct MqttStats {
  std::uint64_t published = 0;  // acknowledged by the broker (QoS 0: handed over)
  std::uint64_t dropped = 0;    // oldest events dropped from a full queue
  std::uint64_t delayed = 0;    // events that waited for the broker
  std::size_t queued = 0;       // waiting or in flight
  std::uint64_t connects = 0;   // successful connections (reconnects: connects - 1)
  bool connected = false;
};

class MqttClient {
 public:
  // Throws std::runtime_error (naming the file and the system's reason) when
  // the password file or the spool cannot be read.
  MqttClient(const MqttConfig &config, std::vector<std::string> readers, LogSink log);
  ~MqttClient();
  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  // Connects in the background (libmosquitto's network thread) and keeps reconnecting.
  void start();
  void publish_event(const Event &event);
  void publish_present(const std::string &reader, const std::vector<Card> &cards);
  // The last sequence number the spool knew for a reader (0: none).
  std::uint64_t spooled_seq(const std::string &reader) const;
  // Waits up to `flush` for the queue to empty, publishes "offline", disconnects.
  void stop(Millis flush);
  MqttStats stats() const;
  const MqttConfig &config() const { return config_; }

 private:
  struct Pending {
    Event event;
    int mid = 0;  // libmosquitto's message id once handed over, 0 while waiting
  };
  static void on_connect(mosquitto *, void *self, int rc);
  static void on_disconnect(mosquitto *, void *self, int rc);
  static void on_publish(mosquitto *, void *self, int mid);
  static void on_message(mosquitto *, void *self, const mosquitto_message *message);

  void send_waiting_locked();
  void send_retained_locked();
  void send_discovery_locked();
  void publish_locked(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid);
  void spool_append_locked(const Event &event);
  void spool_rewrite_locked();
  void load_spool();
  void network();  // the network thread: connect, loop, reconnect with backoff

  MqttConfig config_;
  std::vector<std::string> readers_;
  LogSink log_;
  std::string client_id_;
  struct MosqDelete {
    void operator()(mosquitto *m) const;
  };
  std::unique_ptr<mosquitto, MosqDelete> handle_;
  mosquitto *mosq_ = nullptr;  // handle_.get()
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<Pending> queue_;
  std::map<std::string, std::string> present_;  // reader → retained payload
  std::map<std::string, std::uint64_t> dropped_by_reader_;
  std::map<std::string, std::uint64_t> last_seq_;
  MqttStats stats_;
  bool started_ = false;
  bool stopping_ = false;
  std::size_t acked_since_rewrite_ = 0;
  // The spool file, open for appending; closed with the client.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&other) noexcept;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };
  Fd spool_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace rc522d
