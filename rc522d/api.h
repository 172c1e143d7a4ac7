// The local socket API: a Unix stream socket on which programs of the group
// that may use the readers ask the service about its readers, subscribe to
// its events and (later) run card operations.  One JSON object per line both
// ways; docs/api.md describes every method, field and error code.
//
// Everything runs on the service's own loop: wait() stands in for the loop's
// sleep, polls the sockets until the next deadline and answers what arrived.
// Sockets are non-blocking; a client that does not read is dropped when its
// output reaches client_buffer bytes, so no client can hold up the readers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "service_view.h"

namespace rc522d {

// Protocol version, in hello's answer; raised when a change is not backwards compatible.
constexpr int api_protocol_version = 1;
// A request line longer than this is answered with "line-too-long" and the connection closed.
constexpr std::size_t api_max_line = 64 * 1024;

// An answer with an error: code is one of docs/api.md's error codes.
class ApiError : public std::runtime_error {
 public:
  ApiError(std::string code, const std::string &message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string &code() const { return code_; }

 private:
  std::string code_;
};

// Where a later answer goes: the connection (by number; it may be gone by
// then) and the request's id.
struct PendingReply {
  std::uint64_t client = 0;
  nlohmann::json id;
};

// Card operations (card.*, value.*, ndef.*), run by the daemon on the
// reader's chip session.  start() throws ApiError to answer at once, else
// the answer comes later through ApiServer::reply.  The methods it serves
// are listed in hello's "methods".
struct CardOperations {
  std::vector<std::string> methods;
  std::function<void(const std::string &method, const nlohmann::json &params, bool allow_write, PendingReply reply)>
      start;
};

class ApiServer {
 public:
  // Creates the socket (mode 0660, the configured group).  Throws
  // std::runtime_error naming the path and the system's reason.
  ApiServer(const ApiConfig &config, std::string version, LogSink log);
  ~ApiServer();  // closes every connection and removes the socket
  ApiServer(const ApiServer &) = delete;
  ApiServer &operator=(const ApiServer &) = delete;

  // The settings of a reload that keeps the socket (history, bounds, allow_write).
  void configure(const ApiConfig &config);
  const ApiConfig &config() const { return config_; }
  void set_card_operations(CardOperations ops) { card_ops_ = std::move(ops); }
  // A later answer: `fields` holds "result" or "error" (and may add more,
  // e.g. "text"); dropped when the connection is gone.
  // Ordered, so that a card operation's result keeps rc522-card's field order.
  void reply(const PendingReply &to, const nlohmann::ordered_json &fields);
  // A descriptor that ends wait() when readable (the card operations' wake-up).
  void set_wake_fd(int fd) { wake_fd_ = fd; }

  // An event: kept in its reader's history and queued to every subscriber.
  void publish(const Event &event, const std::string &line);
  // Serves the sockets until `until`, or less.  True when it returned early
  // (a client's activity or a signal): the caller loops; false when `until`
  // came, after the caller's own sleep to `until` (see daemon.cpp).
  // `mask`: the signal mask during the wait (the loop's signals let through).
  bool wait(Steady::time_point until, const ServiceView &view, const sigset_t *mask = nullptr);
  const ApiCounters &counters() const { return counters_; }

 private:
  struct Client {
    int fd = -1;
    std::uint64_t number = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string in, out;
    bool subscribed = false;
    bool closing = false;  // close once `out` is sent (a line was too long)
    bool eof = false;      // the client closed its end
    bool drop = false;     // over its bound: closed at once
  };
  void accept_clients();
  void read_from(Client &c, const ServiceView &view);
  void write_to(Client &c);
  void handle_line(Client &c, const std::string &line, const ServiceView &view);
  // nullopt: the answer comes later (a card operation).
  std::optional<nlohmann::json> dispatch(Client &c, const std::string &method, const nlohmann::json &params,
                                         const nlohmann::json &id, const ServiceView &view,
                                         std::vector<std::string> &replay);
  nlohmann::json subscribe(Client &c, const nlohmann::json &params, const ServiceView &view,
                           std::vector<std::string> &replay);
  void send(Client &c, const std::string &line);
  void close_client(Client &c, const std::string &why);
  std::string who(const Client &c) const;

  ApiConfig config_;
  std::string version_;
  LogSink log_;
  std::string instance_;  // random per start: a client sees that sequence numbers began again
  int listen_fd_ = -1;
  int timer_fd_ = -1;
  bool armed_ = false;
  Steady::time_point armed_for_{};
  std::uint64_t next_number_ = 1;
  std::deque<Client> clients_;
  std::map<std::string, std::deque<std::pair<std::uint64_t, std::string>>> history_;
  ApiCounters counters_;
  CardOperations card_ops_;
  int wake_fd_ = -1;
};

// The answers of hello, readers and status (also used by tests and the metrics).
nlohmann::json api_readers(const ServiceView &view);
nlohmann::json api_status(const ServiceView &view);

}  // namespace rc522d
