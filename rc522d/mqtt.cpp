#include "mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace rc522d {

namespace {

// Events handed to libmosquitto at a time; the rest wait in our queue, in order.
constexpr std::size_t in_flight_window = 16;
// The spool is rewritten (compacted) after this many acknowledgements, and
// whenever the queue runs empty.
constexpr std::size_t spool_compact_every = 64;

std::string hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string read_password(const std::string &file) {
  std::ifstream in(file);
  if (!in) {
    int err = errno;
    throw std::runtime_error(file + ": cannot read the MQTT password: " + std::strerror(err));
  }
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string id_part(std::string s) {
  for (char &c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) c = '_';
  return s;
}

struct LibInit {
  LibInit() { mosquitto_lib_init(); }
  ~LibInit() { mosquitto_lib_cleanup(); }
};

}  // namespace

MqttClient::MqttClient(const MqttConfig &config, std::vector<std::string> readers, LogSink log)
    : config_(config), readers_(std::move(readers)), log_(std::move(log)) {
  static LibInit lib;
  client_id_ = config_.client_id.empty() ? "rc522d-" + id_part(hostname()) : config_.client_id;
  handle_.reset(mosquitto_new(client_id_.c_str(), true, this));
  mosq_ = handle_.get();
  if (!mosq_) throw std::runtime_error("MQTT: cannot create a client: " + std::string(std::strerror(errno)));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  std::string status = config_.prefix + "/status";
  mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
  if (!config_.username.empty()) {
    std::string password = config_.password_file.empty() ? "" : read_password(config_.password_file);
    mosquitto_username_pw_set(mosq_, config_.username.c_str(), config_.password_file.empty() ? nullptr : password.c_str());
  }
  if (!config_.tls_ca_file.empty()) {
    int rc = mosquitto_tls_set(mosq_, config_.tls_ca_file.c_str(), nullptr,
                               config_.tls_cert_file.empty() ? nullptr : config_.tls_cert_file.c_str(),
                               config_.tls_key_file.empty() ? nullptr : config_.tls_key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("MQTT TLS (" + config_.tls_ca_file + "): " + mosquitto_strerror(rc));
  }
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  load_spool();
}

MqttClient::~MqttClient() {
  try {
    stop(Millis(0));
    // NOLINTNEXTLINE(bugprone-empty-catch): a destructor does not throw; the thread is ended below either way
  } catch (...) {
  }
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

MqttClient::Fd &MqttClient::Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

MqttClient::Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

void MqttClient::MosqDelete::operator()(mosquitto *m) const { mosquitto_destroy(m); }

void MqttClient::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { network(); });
}

void MqttClient::network() {
  const std::string broker = config_.host + ":" + std::to_string(config_.port);
  Millis backoff = config_.reconnect_min;
  bool have_socket = false, first = true;
  std::string last_error;
  auto pause = [&] {
    for (auto until = Steady::now() + backoff; !quit_ && Steady::now() < until;) std::this_thread::sleep_for(Millis(20));
    backoff = std::min(backoff * 2, config_.reconnect_max);
  };
  while (!quit_) {
    if (!have_socket) {
      int rc = first ? mosquitto_connect(mosq_, config_.host.c_str(), config_.port, static_cast<int>(config_.keepalive.count()))
                     : mosquitto_reconnect(mosq_);
      first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
        if (why != last_error) log_("MQTT " + broker + ": " + why + "; retrying (backoff up to " +
                                    std::to_string(config_.reconnect_max.count()) + " ms)");
        last_error = why;
        pause();
        continue;
      }
      have_socket = true;
      last_error.clear();
    }
    int rc = mosquitto_loop(mosq_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      have_socket = false;
      if (!quit_) pause();
    } else if (stats().connected) {
      backoff = config_.reconnect_min;
    }
  }
}

std::uint64_t MqttClient::spooled_seq(const std::string &reader) const {
  std::lock_guard lock(mutex_);
  auto it = last_seq_.find(reader);
  return it == last_seq_.end() ? 0 : it->second;
}

void MqttClient::publish_locked(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid) {
  int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) log_("MQTT publish " + topic + ": " + mosquitto_strerror(rc));
}

void MqttClient::publish_event(const Event &event) {
  std::lock_guard lock(mutex_);
  Pending p{event, 0};
  if (!stats_.connected || !queue_.empty()) {
    // It waits (for the broker, or behind events that do): marked delayed.
    if (!stats_.connected) {
      p.event.delayed = true;
      ++stats_.delayed;
    }
  }
  last_seq_[event.reader] = std::max(last_seq_[event.reader], event.seq);
  if (queue_.size() >= config_.queue) {
    // Full: the oldest waiting event goes (one already handed over stays with libmosquitto).
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->mid == 0) {
        ++stats_.dropped;
        ++dropped_by_reader_[it->event.reader];
        queue_.erase(it);
        break;
      }
  }
  queue_.push_back(std::move(p));
  spool_append_locked(queue_.back().event);
  stats_.queued = queue_.size();
  if (stats_.connected) send_waiting_locked();
}

void MqttClient::publish_present(const std::string &reader, const std::vector<Card> &cards) {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json j;
  j["time"] = format_time(Clock::now());
  j["reader"] = reader;
  auto uids = nlohmann::json::array();
  for (const auto &c : cards) uids.push_back(format_uid(c.uid, UidFormat::lower));
  j["uids"] = uids;
  present_[reader] = j.dump();
  if (stats_.connected) publish_locked(config_.prefix + "/" + reader + "/present", present_[reader], 1, true, nullptr);
}

void MqttClient::send_waiting_locked() {
  std::size_t in_flight = 0;
  for (auto &p : queue_) {
    if (p.mid != 0) {
      ++in_flight;
      continue;
    }
    if (in_flight >= in_flight_window) break;
    std::string payload = to_json(p.event, config_.uid_format);
    std::string base = config_.prefix + "/" + p.event.reader;
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, (base + "/event").c_str(), static_cast<int>(payload.size()), payload.data(),
                               config_.qos, false);
    if (rc != MOSQ_ERR_SUCCESS) return;  // not connected after all: on_connect sends it
    if (p.event.kind == EventKind::arrived && config_.homeassistant.enabled)
      publish_locked(base + "/tag", payload, config_.qos, false, nullptr);
    p.mid = mid ? mid : -1;
    ++in_flight;
  }
}

void MqttClient::send_retained_locked() {
  publish_locked(config_.prefix + "/status", "online", 1, true, nullptr);
  for (const auto &reader : readers_) {
    std::string base = config_.prefix + "/" + reader;
    auto it = present_.find(reader);
    if (it != present_.end()) publish_locked(base + "/present", it->second, 1, true, nullptr);
    nlohmann::ordered_json stats;
    stats["dropped"] = dropped_by_reader_[reader];
    publish_locked(base + "/stats", stats.dump(), 1, true, nullptr);
  }
  if (config_.homeassistant.enabled) send_discovery_locked();
}

void MqttClient::send_discovery_locked() {
  const std::string node = id_part(client_id_);
  for (const auto &reader : readers_) {
    nlohmann::ordered_json j;
    j["topic"] = config_.prefix + "/" + reader + "/tag";
    j["value_template"] = config_.uid_format == UidFormat::lower ? "{{ value_json.uid }}" : "{{ value_json.uid_text }}";
    nlohmann::ordered_json device;
    device["identifiers"] = nlohmann::json::array({node + "_" + reader});
    device["name"] = reader;
    device["manufacturer"] = "rc522d";
    device["model"] = "MFRC522 reader";
    j["device"] = device;
    publish_locked(config_.homeassistant.discovery_prefix + "/tag/" + node + "/" + reader + "/config", j.dump(), 1,
                   true, nullptr);
  }
}

void MqttClient::on_connect(mosquitto *, void *self, int rc) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard lock(c->mutex_);
  std::string broker = c->config_.host + ":" + std::to_string(c->config_.port);
  if (rc != 0) {
    c->log_("MQTT " + broker + ": connection refused: " + mosquitto_connack_string(rc));
    return;
  }
  c->stats_.connected = true;
  c->log_("MQTT " + broker + ": connected as " + c->client_id_ + ", " + std::to_string(c->queue_.size()) + " event(s) waiting");
  c->send_retained_locked();
  if (c->config_.homeassistant.enabled)
    mosquitto_subscribe(c->mosq_, nullptr, (c->config_.homeassistant.discovery_prefix + "/status").c_str(), 1);
  c->send_waiting_locked();
}

void MqttClient::on_disconnect(mosquitto *, void *self, int rc) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard lock(c->mutex_);
  bool was = c->stats_.connected;
  c->stats_.connected = false;
  if (was && !c->stopping_ && rc != 0)
    c->log_("MQTT " + c->config_.host + ":" + std::to_string(c->config_.port) + ": disconnected (" +
            mosquitto_strerror(rc) + "); reconnecting, events wait (up to " + std::to_string(c->config_.queue) + ")");
  c->drained_.notify_all();
}

void MqttClient::on_publish(mosquitto *, void *self, int mid) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard lock(c->mutex_);
  for (auto it = c->queue_.begin(); it != c->queue_.end(); ++it)
    if (it->mid == mid) {
      c->queue_.erase(it);
      ++c->stats_.published;
      ++c->acked_since_rewrite_;
      break;
    }
  c->stats_.queued = c->queue_.size();
  if (c->spool_ && (c->queue_.empty() || c->acked_since_rewrite_ >= spool_compact_every)) c->spool_rewrite_locked();
  c->send_waiting_locked();
  if (c->queue_.empty()) c->drained_.notify_all();
}

void MqttClient::on_message(mosquitto *, void *self, const mosquitto_message *message) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard lock(c->mutex_);
  std::string payload(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
  // Home Assistant announces itself with "online" after a restart: discovery again.
  if (payload == "online" && std::string(message->topic) == c->config_.homeassistant.discovery_prefix + "/status")
    c->send_discovery_locked();
}

void MqttClient::stop(Millis flush) {
  std::unique_lock lock(mutex_);
  if (!started_ || stopping_) return;
  drained_.wait_for(lock, flush, [&] { return queue_.empty() || !stats_.connected; });
  stopping_ = true;
  bool connected = stats_.connected;
  if (connected) publish_locked(config_.prefix + "/status", "offline", 1, true, nullptr);
  if (spool_) spool_rewrite_locked();
  lock.unlock();
  // Let the offline message leave, then a clean DISCONNECT (the broker then keeps the will to itself).
  for (int i = 0; connected && i < 50 && mosquitto_want_write(mosq_); ++i) std::this_thread::sleep_for(Millis(10));
  if (connected) std::this_thread::sleep_for(Millis(50));
  mosquitto_disconnect(mosq_);
  std::this_thread::sleep_for(Millis(20));
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

MqttStats MqttClient::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// ---- Spool: one JSON line per waiting event, and {"last_seq":{...}} ----

void MqttClient::load_spool() {
  if (config_.spool_file.empty()) return;
  std::ifstream in(config_.spool_file);
  if (in) {
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (line.rfind("{\"last_seq\"", 0) == 0) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded())
          for (auto &[reader, seq] : j["last_seq"].items())
            if (seq.is_number_unsigned()) last_seq_[reader] = std::max(last_seq_[reader], seq.get<std::uint64_t>());
        continue;
      }
      auto e = event_from_json(line);
      if (!e) continue;  // a line cut short by a power failure
      e->delayed = true;
      last_seq_[e->reader] = std::max(last_seq_[e->reader], e->seq);
      if (queue_.size() >= config_.queue) {
        queue_.pop_front();
        ++stats_.dropped;
      }
      queue_.push_back({*e, 0});
      ++n;
    }
    if (n) log_("MQTT spool " + config_.spool_file + ": " + std::to_string(n) + " event(s) from before the restart");
  } else if (errno != ENOENT) {
    int err = errno;
    throw std::runtime_error(config_.spool_file + ": cannot read the MQTT spool: " + std::strerror(err));
  }
  stats_.queued = queue_.size();
  spool_rewrite_locked();
}

void MqttClient::spool_append_locked(const Event &event) {
  if (!spool_) return;
  std::string line = to_json(event) + "\n";
  if (write(spool_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fdatasync(spool_.get()) != 0)
    log_(config_.spool_file + ": cannot write the spool: " + std::strerror(errno));
}

void MqttClient::spool_rewrite_locked() {
  if (config_.spool_file.empty()) return;
  std::string tmp = config_.spool_file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_(tmp + ": cannot write the spool: " + std::strerror(errno));
    return;
  }
  std::string text;
  nlohmann::ordered_json seq;
  seq["last_seq"] = last_seq_;
  text += seq.dump() + "\n";
  for (const auto &p : queue_) text += to_json(p.event) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), config_.spool_file.c_str()) != 0) {
    log_(config_.spool_file + ": cannot write the spool: " + std::strerror(errno));
    return;
  }
  spool_ = Fd(::open(config_.spool_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  acked_since_rewrite_ = 0;
}

}  // namespace rc522d
