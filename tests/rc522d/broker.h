// A real mosquitto broker for the tests, on a free loopback port with a
// configuration in a temporary folder, and a subscriber that collects what
// arrives.  Absent mosquitto: available() is false (the tests skip).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testbroker {

class Broker {
 public:
  // persistence: the broker keeps its sessions across restart();
  // users: "user:password" entries (then anonymous clients are refused).
  explicit Broker(bool persistence = false, std::vector<std::string> users = {});
  ~Broker();
  static bool available();
  static std::string binary();
  void start();
  void stop();  // SIGTERM and wait (the broker saves its sessions)
  void restart() { stop(), start(); }
  int port() const { return port_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic, payload;
  bool retained;
};

class Subscriber {
 public:
  // clean = false: a persistent session under client_id (QoS 1 messages wait for it).
  Subscriber(int port, const std::string &topic, const std::string &client_id = "", bool clean = true);
  ~Subscriber();
  // Waits (bounded) until pred holds for what arrived; returns whether it did.
  bool wait_for(const std::function<bool(const std::vector<Message> &)> &pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  std::vector<Message> messages();
  std::vector<Message> on(const std::string &topic);

 private:
  static void on_message(mosquitto *, void *, const mosquitto_message *);
  static void on_connect(mosquitto *, void *, int);
  mosquitto *mosq_;
  std::string topic_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace testbroker
