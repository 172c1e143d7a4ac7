/*
 * Runs a mosquitto process on a loopback port and gathers the messages a client receives from it.
 * The broker's constructor writes its configuration, and a password file when users are given,
 * into a fresh temporary folder before spawning the process; its destructor stops the process and
 * then deletes the folder. Port and folder outlive a stop, so a later start reuses the same
 * address and files. On the subscriber's side libmosquitto's network thread appends to a list that
 * the test thread reads, with one mutex guarding it and a condition variable announcing each
 * arrival.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testbroker {

namespace {
// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back.
int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    throw std::runtime_error("no free port on 127.0.0.1");
  close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Takes argv by value because posix_spawn wants mutable char pointers; they point into these
// strings, which must live until the call returns. The caller has to reap the returned pid.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char *> p;
  for (auto &a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, p[0], nullptr, nullptr, p.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}
}  // namespace

std::string Broker::binary() {
  for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
    if (access(p, X_OK) == 0) return p;
  return {};
}
bool Broker::available() { return !binary().empty(); }

Broker::Broker(bool persistence, std::vector<std::string> users) {
  // mkdtemp replaces the X's in place, so dir_ can be set only after it succeeds.
  std::string tmpl = testing::TempDir() + "rc522d-broker-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  dir_ = tmpl;
  port_ = free_loopback_port();
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n";
  conf << "log_dest file " << dir_ << "/broker.log\n";
  // Started as root, mosquitto would switch to its own user, which cannot use this folder.
  if (geteuid() == 0) conf << "user root\n";
  if (persistence) conf << "persistence true\npersistence_location " << dir_ << "/\n";
  if (users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n";
    { std::ofstream(dir_ + "/passwd").flush(); }
    for (const auto &u : users) {
      // Splits at the first colon, so a password may contain more: "ann:a:b" gives user "ann" and
      // password "a:b".
      auto colon = u.find(':');
      pid_t pid = spawn({"/usr/bin/mosquitto_passwd", "-b", dir_ + "/passwd", u.substr(0, colon), u.substr(colon + 1)});
      int st = 0;
      // Each run rewrites the same passwd file, so one must finish before the next begins.
      waitpid(pid, &st, 0);
    }
  }
  // Flushes the configuration to disk before the broker process reads it.
  conf.close();
  start();
}

Broker::~Broker() {
  stop();
  std::filesystem::remove_all(dir_);
}

void Broker::start() {
  pid_ = spawn({binary(), "-c", dir_ + "/mosquitto.conf"});
  // A successful connect is the sign of readiness; 500 tries 10 ms apart allow about five seconds.
  for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!accepts(port_)) throw std::runtime_error("mosquitto did not start on 127.0.0.1:" + std::to_string(port_));
}

// mosquitto can miss a SIGTERM that arrives before its main loop has set up
// its handlers (about one start in 70), so TERM is sent again every 100 ms
// and, after two seconds, KILL.
void Broker::stop() {
  if (pid_ < 0) return;
  int st = 0;
  pid_t done = 0;
  for (int i = 0; i < 20 && done == 0; ++i) {
    kill(pid_, SIGTERM);
    // waitpid gives 0 while the process still runs; any other result ends both loops, so a reaped
    // pid is not signalled again.
    for (int j = 0; j < 10 && (done = waitpid(pid_, &st, WNOHANG)) == 0; ++j)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  // Makes a second stop() a no-op, as when the destructor follows an explicit stop.
  pid_ = -1;
}

Subscriber::Subscriber(int port, const std::string &topic, const std::string &client_id, bool clean) : topic_(topic) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean, this);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_message_callback_set(mosq_, on_message);
  // Retries at a constant one second, so a subscriber soon returns after a broker restart.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
  wait_for([](const auto &) { return false; }, std::chrono::milliseconds(200));  // the subscription is in place
}

Subscriber::~Subscriber() {
  // Disconnecting first lets the network thread finish; loop_stop without force waits for that,
  // and only then may the handle be freed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

// Subscribing here rather than once in the constructor renews the subscription after every
// reconnect, which a clean session needs.
void Subscriber::on_connect(mosquitto *m, void *self, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->topic_.c_str(), 1);
}

void Subscriber::on_message(mosquitto *, void *self, const struct mosquitto_message *msg) {
  auto *s = static_cast<Subscriber *>(self);
  std::lock_guard lock(s->mutex_);
  s->messages_.push_back(
      {msg->topic, std::string(static_cast<const char *>(msg->payload), msg->payloadlen), msg->retain});
  s->cv_.notify_all();
}

bool Subscriber::wait_for(const std::function<bool(const std::vector<Message> &)> &pred,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Messages that arrived before the call count too. pred runs with mutex_ held, so it must not
  // call messages() or on(), which lock it again.
  return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

std::vector<Message> Subscriber::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Filters a snapshot, so the lock is not held while comparing and arrival order is kept.
std::vector<Message> Subscriber::on(const std::string &topic) {
  std::vector<Message> out;
  for (auto &m : messages())
    if (m.topic == topic) out.push_back(m);
  return out;
}

}  // namespace testbroker
