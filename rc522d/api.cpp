/*
 * Serves a line-based JSON protocol on a Unix stream socket from inside the caller's loop. The
 * constructor claims the socket path; after that wait() does the work: it polls, accepts, reads,
 * writes and finally removes closed clients, in that order. A request passes from read_from()
 * through handle_line() to dispatch(), and send() queues its answer in the client's output buffer,
 * where events from publish() join it. Card operations go to a callback and are answered later
 * through reply(), which finds the client by number. Nothing here takes a lock, so one server's
 * methods belong on one thread.
 */
#include "api.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "picc.h"

#ifndef RC522D_GROUP
// Group given to the socket when the configuration names none; a build can define another.
#define RC522D_GROUP "rfid"
#endif

namespace rc522d {

namespace {

using json = nlohmann::json;

// Reads errno, so it has to run before a close() or unlink() that could change it; the constructor
// builds its message first and cleans up afterwards.
std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

// Prints a 64-bit number zero-padded to 16 digits, so 255 gives 00000000000000ff; the buffer's
// 17th byte is the terminating NUL.
std::string random_instance() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(),
              std::min(path.size() + 1, sizeof addr.sun_path));  // length checked by the configuration
  return addr;
}

// A socket file left by a service that ended without removing it is taken
// over; one that still answers belongs to a running service and is not.
void clear_stale(const std::string &path) {
  struct stat st {};
  // Any lstat() failure counts as nothing to clear; if the path has a real problem, bind() reports
  // it. Links are not followed, so a symbolic link is refused even when it points to a socket.
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("api: " + path + ": exists and is not a socket");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(sys_error("api: socket"));
  sockaddr_un addr = address_of(path);
  // A socket file outlives the process that bound it, so only a connection attempt shows whether
  // someone still listens. The probe is closed before the verdict, so the throw does not leak it.
  bool live = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  if (live) throw std::runtime_error("api: " + path + ": another service answers on this socket");
  if (unlink(path.c_str()) != 0)
    throw std::runtime_error(sys_error("api: " + path + ": cannot remove the stale socket"));
}

// id is null where the request's own id could not be read, as for a line that does not parse.
json error_json(const json &id, const std::string &code, const std::string &message) {
  return json{{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

const char *state_of(const Reader &r) { return r.lost() ? "lost" : "up"; }

// SAK and ATQA are sent as zero-padded hexadecimal strings, not numbers: a SAK of 8 is "08", an
// ATQA word of 0x44 is "0044".
json card_json(const Card &c) {
  char sak[4];
  std::snprintf(sak, sizeof sak, "%02x", c.sak);
  return json{{"uid", format_uid(c.uid, UidFormat::lower)},
              {"uid_size", c.uid.size()},
              {"atqa", picc::atqa_hex(c.atqa)},
              {"sak", sak},
              {"type", c.type}};
}

json hook_json(const HookCounters &h) {
  return json{{"started", h.started},     {"succeeded", h.succeeded}, {"failed", h.failed},
              {"timed_out", h.timed_out}, {"dropped", h.dropped},     {"not_started", h.not_started}};
}

// Returns nullptr for an unknown name, which subscribe() turns into "unknown-reader". The reader
// stays owned by the view.
const Reader *find_reader(const ServiceView &view, const std::string &name) {
  for (const auto &r : view.readers)
    if (r->name() == name) return r.get();
  return nullptr;
}

}  // namespace

json api_readers(const ServiceView &view) {
  json list = json::array();
  for (const auto &r : view.readers) {
    const ReaderConfig &rc = r->config();
    const ReaderCounters &c = r->counters();
    json present = json::array();
    for (const auto &card : r->present()) present.push_back(card_json(card));
    json events = json::object();
    for (EventKind k : all_event_kinds) events[std::string(event_name(k))] = view.events.get(r->name(), k);
    // Stays null for a reader with no entry in view.hooks, or with an empty one, which a client
    // can tell from counters that are all zero.
    json hooks = nullptr;
    if (auto it = view.hooks.find(r->name()); it != view.hooks.end() && it->second) {
      hooks = hook_json(it->second->counters());
    }
    // list is an array, so this braced list of pairs is appended as one object.
    list.push_back(
        {{"name", rc.name},
         {"bus", std::string(bus_name(rc.bus))},
         {"device", rc.device},
         {"state", state_of(*r)},
         {"lost_reason", r->lost() ? json(r->lost_why()) : json(nullptr)},
         {"poll_interval_ms", rc.poll_interval.count()},
         {"last_seq", r->last_seq()},
         {"present", present},
         {"counters",
          {{"polls", c.polls},
           {"losses", c.losses},
           {"transient_faults", c.transient_faults},
           {"recovered",
            {{"reinit", c.recovered_reinit}, {"softreset", c.recovered_softreset}, {"rst_pin", c.recovered_rst_pin}}},
           {"events", events},
           {"hooks", hooks}}}});
  }
  return list;
}

json api_status(const ServiceView &view) {
  std::size_t up = 0;
  // Lost readers are derived as total minus up, so the two add up: three readers with one lost
  // give up 2 and lost 1.
  for (const auto &r : view.readers) up += r->lost() ? 0 : 1;
  json s = {{"uptime_ms", std::chrono::duration_cast<Millis>(Steady::now() - view.started).count()},
            {"readers", {{"total", view.readers.size()}, {"up", up}, {"lost", view.readers.size() - up}}},
            {"bus_accesses", view.bus_accesses}};
  // The sum over all readers is sent even when no hooks exist, as zeros. By contrast "mqtt"
  // becomes null without a client, and the "api" key is left out when the view has no counters for
  // it.
  HookCounters total;
  for (const auto &[name, h] : view.hooks) {
    if (!h) continue;
    const HookCounters &c = h->counters();
    total.started += c.started;
    total.succeeded += c.succeeded;
    total.failed += c.failed;
    total.timed_out += c.timed_out;
    total.dropped += c.dropped;
    total.not_started += c.not_started;
  }
  s["hooks"] = hook_json(total);
  if (view.mqtt) {
    MqttStats m = view.mqtt->stats();
    s["mqtt"] = {{"connected", m.connected}, {"queued", m.queued},   {"published", m.published},
                 {"dropped", m.dropped},     {"delayed", m.delayed}, {"reconnects", m.reconnects()}};
  } else {
    s["mqtt"] = nullptr;
  }
  if (view.api) {
    const ApiCounters &a = *view.api;
    s["api"] = {{"clients", a.clients}, {"connections", a.connections}, {"refused", a.refused},
                {"dropped", a.dropped}, {"requests", a.requests},       {"errors", a.errors}};
  }
  return s;
}

// The destructor does not run when a constructor throws, so a failure after socket() closes the
// descriptor here, and one after bind() removes the file too. A failed chmod or chown is only
// logged, and the service goes on with the permissions the file has.
ApiServer::ApiServer(const ApiConfig &config, std::string version, LogSink log)
    : config_(config), version_(std::move(version)), log_(std::move(log)), instance_(random_instance()) {
  clear_stale(config_.socket);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(sys_error("api: socket"));
  sockaddr_un addr = address_of(config_.socket);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::string e = sys_error("api: " + config_.socket + ": cannot create the socket");
    close(listen_fd_);
    throw std::runtime_error(e);
  }
  // bind() made the file under the service's umask (0077 in the unit); the
  // group of the readers' device nodes may connect, nobody else.
  if (chmod(config_.socket.c_str(), 0660) != 0) log_(sys_error("api: " + config_.socket + ": chmod 0660"));
  std::string group_name = config_.group.empty() ? RC522D_GROUP : config_.group;
  if (struct group *gr = getgrnam(group_name.c_str())) {
    // An owner of -1 leaves the owner as it is and changes the group alone.
    if (chown(config_.socket.c_str(), static_cast<uid_t>(-1), gr->gr_gid) != 0)
      log_(sys_error("api: " + config_.socket + ": cannot give the socket to group " + group_name));
  } else {
    log_("api: " + config_.socket + ": group " + group_name + " does not exist; the socket keeps the service's group");
  }
  // Comes after the mode and group steps: until listen() runs, a connect() is refused, so no
  // client gets in before them.
  if (listen(listen_fd_, 64) != 0) {
    std::string e = sys_error("api: " + config_.socket + ": listen");
    close(listen_fd_);
    unlink(config_.socket.c_str());
    throw std::runtime_error(e);
  }
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    std::string e = sys_error("api: timerfd_create");
    close(listen_fd_);
    unlink(config_.socket.c_str());
    throw std::runtime_error(e);
  }
  log_("api: listening on " + config_.socket + " (protocol " + std::to_string(api_protocol_version) + ")");
}

// Output still queued is not flushed. Removing the file spares the next start the work of
// clear_stale().
ApiServer::~ApiServer() {
  if (timer_fd_ >= 0) close(timer_fd_);
  for (auto &c : clients_)
    if (c.fd >= 0) close(c.fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(config_.socket.c_str());
  }
}

// The listener stays bound to the old path and the destructor unlinks config_.socket, so the path
// must survive a reload. A smaller history trims the rings at once, and 0 empties them. A smaller
// max_clients closes nobody; it counts for new connections.
void ApiServer::configure(const ApiConfig &config) {
  std::string socket = config_.socket;
  config_ = config;
  config_.socket = socket;
  for (auto &[name, ring] : history_)
    while (ring.size() > config_.history) ring.pop_front();
}

std::string ApiServer::who(const Client &c) const {
  return "client " + std::to_string(c.number) + " (pid " + std::to_string(c.pid) + ", uid " + std::to_string(c.uid) +
         ")";
}

// The line is kept without its newline, beside the sequence number that subscribe() compares with
// a client's "since". Sending only queues bytes here; wait() writes them on its next turn.
void ApiServer::publish(const Event &event, const std::string &line) {
  if (config_.history > 0) {
    auto &ring = history_[event.reader];
    ring.emplace_back(event.seq, line);
    while (ring.size() > config_.history) ring.pop_front();
  }
  for (auto &c : clients_)
    if (c.subscribed && !c.drop) send(c, line);
}

// Going over client_buffer only sets drop, because callers may be looping over clients_ or still
// using c; wait() closes the connection. With a bound of 1000 and 990 bytes waiting, a line of 9
// bytes plus newline just fits, while one of 10 makes 1001 and drops the client.
void ApiServer::send(Client &c, const std::string &line) {
  if (c.drop) return;
  c.out += line;
  c.out += '\n';
  if (c.out.size() > config_.client_buffer) {
    c.drop = true;
    ++counters_.dropped;
    log_("api: " + who(c) + " dropped: it does not read, " + std::to_string(c.out.size()) +
         " bytes waiting (client_buffer " + std::to_string(config_.client_buffer) + ")");
  }
}

// An fd of -1 marks the entry, and wait() erases it later, so indexes and references used during
// the turn stay valid. A second call does nothing.
void ApiServer::close_client(Client &c, const std::string &why) {
  if (c.fd < 0) return;
  close(c.fd);
  c.fd = -1;
  log_("api: " + who(c) + " " + why);
}

void ApiServer::accept_clients() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        log_(sys_error("api: accept"));  // e.g. EMFILE: the client waits in the backlog
      return;
    }
    Client c;
    c.fd = fd;
    // Numbers count up and are not reused, so a late reply() cannot reach a newer client that was
    // given the same descriptor.
    c.number = next_number_++;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel's record of the peer at connect time; it is used for log lines only.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      c.pid = cred.pid;
      c.uid = cred.uid;
    }
    ++counters_.connections;
    if (clients_.size() >= config_.max_clients) {
      ++counters_.refused;
      std::string line = error_json(nullptr, "too-many-clients",
                                    "the service serves at most " + std::to_string(config_.max_clients) + " clients")
                             .dump() +
                         "\n";
      // A refused client never enters clients_, so the line goes straight to its socket, once and
      // without waiting. If that fails, the close alone tells the client.
      [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      log_("api: " + who(c) + " refused: " + std::to_string(config_.max_clients) + " clients connected (max_clients)");
      continue;
    }
    log_("api: " + who(c) + " connected");
    clients_.push_back(std::move(c));
  }
}

void ApiServer::read_from(Client &c, const ServiceView &view) {
  // At most a line's worth per turn, so one busy client cannot starve the others.
  char buf[16384];
  // Counts the bytes of this call. Four full reads make exactly 65536, which the <= still admits,
  // so a call takes at most 81920 bytes. The rest stays in the kernel's buffer and wakes ppoll()
  // on the next turn.
  std::size_t got = 0;
  while (got <= api_max_line && !c.closing && !c.drop) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // Answers already in out are still sent, but an unfinished line is not handled, and wait()
    // closes the client once out is empty, even if its card operation is still running.
    if (n == 0) {
      c.eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.eof = true;
      break;
    }
    got += static_cast<std::size_t>(n);
    c.in.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = c.in.find('\n'); nl != std::string::npos && !c.closing && !c.drop; nl = c.in.find('\n', start)) {
      // Leaves start at the long line, so that after the erase it stands at the front of c.in,
      // where the check below finds it.
      if (nl - start > api_max_line) break;
      std::string line = c.in.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines are ignored
      handle_line(c, line, view);
    }
    c.in.erase(0, start);
    auto nl = c.in.find('\n');
    // Catches a complete line that is too long as well as one whose newline has not come, which
    // keeps c.in from growing without end. Exactly 65536 bytes before the newline still pass.
    if ((nl == std::string::npos ? c.in.size() : nl) > api_max_line) {
      ++counters_.errors;
      send(c, error_json(nullptr, "line-too-long",
                         "a request line may hold at most " + std::to_string(api_max_line) +
                             " bytes; the connection is closed")
                  .dump());
      c.closing = true;
      c.in.clear();
      log_("api: " + who(c) + " sent a line over " + std::to_string(api_max_line) + " bytes: closing");
    }
  }
}

// After a short send the unsent tail stays in out, and wait() asks for POLLOUT. MSG_NOSIGNAL turns
// the SIGPIPE of a vanished peer into an error code. Such an error also clears out, since wait()
// closes an eof client only when out is empty.
void ApiServer::write_to(Client &c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.eof = true;
        c.out.clear();
      }
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void ApiServer::handle_line(Client &c, const std::string &line, const ServiceView &view) {
  ++counters_.requests;
  json id = nullptr;
  json answer;
  std::vector<std::string> replay;
  // The false argument makes parse() return a discarded value instead of throwing.
  auto req = json::parse(line, nullptr, false);
  if (req.is_discarded()) {
    answer = error_json(nullptr, "parse-error", "the line is not JSON");
  } else if (!req.is_object()) {
    answer = error_json(nullptr, "invalid-request", "expected a JSON object with \"method\"");
  } else {
    // Taken before the other checks so that their error answers carry it; it is echoed whatever
    // its type.
    if (auto it = req.find("id"); it != req.end()) id = *it;
    auto m = req.find("method");
    auto p = req.find("params");
    if (m == req.end() || !m->is_string()) {
      answer = error_json(id, "invalid-request", "expected \"method\" as a string");
    } else if (p != req.end() && !p->is_object() && !p->is_null()) {
      answer = error_json(id, "invalid-request", "expected \"params\" as an object");
    } else {
      json params = (p == req.end() || p->is_null()) ? json::object() : *p;
      try {
        auto result = dispatch(c, m->get<std::string>(), params, id, view, replay);
        if (!result) return;  // answered when the operation ends
        answer = {{"id", id}, {"result", *result}};
      } catch (const ApiError &e) {
        answer = error_json(id, e.code(), e.what());
      } catch (const json::exception &e) {
        answer = error_json(id, "invalid-params", e.what());
      }
    }
  }
  // Counts errors answered at once; those of card operations that fail later are counted in
  // reply().
  if (answer.contains("error")) ++counters_.errors;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where dump() would otherwise throw.
  send(c, answer.dump(-1, ' ', false, json::error_handler_t::replace));
  // Sent after the answer, so the client knows last_seq and gap before the first replayed event.
  for (const auto &l : replay) send(c, l);
}

std::optional<json> ApiServer::dispatch(Client &c, const std::string &method, const json &params, const json &id,
                                        const ServiceView &view, std::vector<std::string> &replay) {
  // Feeds hello's list only; the ifs below decide what is served, so a new method needs both.
  static const std::vector<std::string> own = {"hello", "readers", "status", "subscribe", "unsubscribe"};
  if (method == "hello") {
    json names = json::array();
    for (const auto &r : view.readers) names.push_back(r->name());
    json methods = own;
    for (const auto &m : card_ops_.methods) methods.push_back(m);
    return json{
        {"service", "rc522d"}, {"version", version_}, {"protocol", api_protocol_version},  {"instance", instance_},
        {"readers", names},    {"methods", methods},  {"allow_write", config_.allow_write}};
  }
  if (method == "readers") return json{{"readers", api_readers(view)}};
  if (method == "status") {
    json s = api_status(view);
    s["version"] = version_;
    s["instance"] = instance_;
    return s;
  }
  if (method == "subscribe") return subscribe(c, params, view, replay);
  if (method == "unsubscribe") {
    c.subscribed = false;
    return json::object();
  }
  // Until set_card_operations() is called this list is empty and card methods end as
  // "unknown-method". An ApiError from start() is answered at once by handle_line(). allow_write
  // is read per request, so a reload applies from the next one.
  if (std::find(card_ops_.methods.begin(), card_ops_.methods.end(), method) != card_ops_.methods.end()) {
    card_ops_.start(method, params, config_.allow_write, PendingReply{c.number, id});
    return std::nullopt;
  }
  throw ApiError("unknown-method", "no method \"" + method + "\"; hello lists the methods");
}

// The history is copied and subscribed set within one call, with no publish() in between, so
// replayed and live events meet without a hole or an overlap.
json ApiServer::subscribe(Client &c, const json &params, const ServiceView &view, std::vector<std::string> &replay) {
  json last = json::object();
  for (const auto &r : view.readers) last[r->name()] = r->last_seq();
  json gap = json::object();
  if (auto s = params.find("since"); s != params.end() && !s->is_null()) {
    if (!s->is_object())
      throw ApiError("invalid-params", "expected \"since\" as an object of reader name: sequence number");
    for (const auto &[name, v] : s->items())
      if (!v.is_number_unsigned())
        throw ApiError("invalid-params", "since." + name + ": expected a sequence number (0 or more)");
    for (const auto &[name, v] : s->items()) {
      const Reader *r = find_reader(view, name);
      if (!r) throw ApiError("unknown-reader", "since: no reader \"" + name + "\"");
      std::uint64_t after = v.get<std::uint64_t>();
      const auto &ring = history_[name];
      // A position past the last event: the service's count began again
      // (a restart without a spool), so everything held is new to the client.
      if (after > r->last_seq()) after = 0;
      // With "since" 5 and events 9 to 12 held, the first missed is 6 and the oldest 9: gap 3, and
      // 9 to 12 are replayed. With an empty ring and last_seq 12, oldest counts as 13 and the gap
      // is 7. With "since" 12 it is 0.
      std::uint64_t first_missed = after + 1;
      std::uint64_t oldest = ring.empty() ? r->last_seq() + 1 : ring.front().first;
      gap[name] = oldest > first_missed ? oldest - first_missed : 0;
      for (const auto &[seq, line] : ring)
        if (seq > after) replay.push_back(line);
    }
  }
  c.subscribed = true;
  return {{"instance", instance_}, {"last_seq", last}, {"replayed", replay.size()}, {"gap", gap}};
}

// Searches by number because the client may have left while the operation ran, and erasing moves
// entries within clients_. The id is converted through text, as json and ordered_json are
// different types.
void ApiServer::reply(const PendingReply &to, const nlohmann::ordered_json &fields) {
  if (fields.contains("error")) ++counters_.errors;
  for (auto &c : clients_)
    if (c.number == to.client && c.fd >= 0 && !c.drop) {
      nlohmann::ordered_json answer = {{"id", nlohmann::ordered_json::parse(to.id.dump())}};
      for (const auto &[k, v] : fields.items()) answer[k] = v;
      send(c, answer.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
}

bool ApiServer::wait(Steady::time_point until, const ServiceView &view, const sigset_t *mask) {
  // The wait's end is a timer descriptor armed for the time left, kept over
  // early returns for the same `until`: the wait ends after that much real
  // time however busy the clients keep the loop (rc522-sim's clock follows
  // the real one while the service waits here), and the caller's own wait
  // afterwards covers what is left on the service's clock.
  auto left = until - Steady::now();
  // Once `until` has passed, the sockets still get one turn, with a zero timeout.
  bool due = left <= Steady::duration::zero();
  if (!due && (!armed_ || armed_for_ != until)) {
    // An all-zero it_value would disarm the timer, hence at least 1 ns. With 1.5 s left, tv_sec is
    // 1 and tv_nsec 500000000; setting it replaces an earlier deadline.
    auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    timerfd_settime(timer_fd_, 0, &its, nullptr);
    armed_ = true;
    armed_for_ = until;
  }
  // Slots 0 to 2 are fixed, and client i sits at i + 3. The wake-up descriptor is not read here,
  // so its owner has to drain it, or ppoll() would keep returning at once.
  std::vector<pollfd> fds;
  fds.push_back({timer_fd_, POLLIN, 0});
  fds.push_back({listen_fd_, POLLIN, 0});
  fds.push_back({wake_fd_, POLLIN, 0});  // -1: ignored by poll
  const std::size_t first_client = 3;
  bool pending = false;  // lines still waiting (read_from stops after a line's worth) are served first
  for (const auto &c : clients_) {
    short ev = 0;
    // An ended socket stays readable and an idle one writable, so asking for either without need
    // would make ppoll() return at once, turn after turn.
    if (!c.closing && !c.eof) ev |= POLLIN;
    if (!c.out.empty()) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
    if (c.in.find('\n') != std::string::npos && !c.closing) pending = true;
  }
  const timespec zero{0, 0};
  // ppoll() swaps in the mask and sleeps as one step, so a signal blocked until then cannot slip
  // by just before the sleep. The null timeout is bounded by the timer descriptor.
  int n = ppoll(fds.data(), fds.size(), (due || pending) ? &zero : nullptr, mask);
  if (n < 0) return true;  // EINTR: a signal; the loop looks at its flags
  bool fired = due;
  if (fds[0].revents & POLLIN) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t r = read(timer_fd_, &expirations, sizeof expirations);
    armed_ = false;
    fired = true;
  }
  if (fds[1].revents & POLLIN) accept_clients();
  // accept_clients() may have appended clients without a pollfd; the bound on fds.size() leaves
  // them for the next turn. Erasing entries before this loop would pair revents with the wrong
  // clients.
  for (std::size_t i = 0; i + first_client < fds.size() && i < clients_.size(); ++i) {
    Client &c = clients_[i];
    short re = fds[i + first_client].revents;
    if ((re & (POLLIN | POLLHUP | POLLERR)) || c.in.find('\n') != std::string::npos) read_from(c, view);
  }
  // Answers, and events queued by publish() since the last turn.
  for (auto &c : clients_)
    if (!c.out.empty() && !c.drop && c.fd >= 0) write_to(c);
  // A dropped client loses its queued output; the other two cases wait until out has been sent.
  for (auto &c : clients_) {
    if (c.drop) close_client(c, "closed (dropped)");
    else if (c.closing && c.out.empty()) close_client(c, "closed");
    else if (c.eof && c.out.empty()) close_client(c, "disconnected");
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client &c) { return c.fd < 0; }),
                 clients_.end());
  counters_.clients = clients_.size();
  return !fired;
}

}  // namespace rc522d
