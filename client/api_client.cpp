/*
 * Sends one JSON request line over a Unix stream socket and waits for the answer line until a
 * deadline. Each request opens its own connection in call, so requests share no state and need no
 * order. Socket failures and timeouts become ApiUnreachable, while an error reported by the
 * service comes back as an ordinary answer. api_hello and the reader lookups turn ApiUnreachable
 * into nullopt, so their callers can treat silence as no service.
 */
#include "api_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace rc522d {

namespace {

// Closes the socket on every way out of call, including the throws. Copying is deleted because two
// owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The reason comes from errno, so call this straight after the failing system call; where no call
// failed, the caller sets errno first.
[[noreturn]] void unreachable(const std::string &path, const std::string &what) {
  throw ApiUnreachable(path + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

std::string api_default_socket() {
  const char *env = std::getenv("RC522D_SOCKET");
  // An empty variable counts as unset.
  return env && *env ? env : "/run/rc522d/rc522d.sock";
}

namespace {

// One request, its answer parsed as Json (ordered or not).
template <class Json>
Json call(const std::string &path, const std::string &method, const nlohmann::json &params,
          std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminating zero must fit into sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    unreachable(path, "connect");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) unreachable(path, "socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) unreachable(path, "connect");
  // dump escapes line breaks inside strings, so the added newline is the only one and ends the
  // request.
  std::string line = nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump() + "\n";
  // send may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would end the program.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) unreachable(path, "send");
    done += static_cast<std::size_t>(n);
  }
  // The wait is counted from the end of sending. The deadline is fixed, so a stream of events
  // cannot extend it.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string in;
  for (;;) {
    // One recv may bring several lines or part of one; an unfinished line stays in the buffer for
    // the next round. Text that does not parse gives a discarded value instead of an exception,
    // and is skipped like an event.
    for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
      auto j = Json::parse(in.substr(0, nl), nullptr, false);
      in.erase(0, nl + 1);
      if (j.is_object() && (j.contains("result") || j.contains("error"))) return j;  // events are skipped
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      unreachable(path, "no answer to " + method);
    }
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) unreachable(path, "poll");
    // A poll timeout or an interrupting signal goes back to the top, where the deadline check
    // decides.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) unreachable(path, "recv");
    // An orderly close sets no errno, so one is supplied for the message.
    if (n == 0) {
      errno = ECONNRESET;
      unreachable(path, "the service closed the connection before answering " + method);
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

nlohmann::json api_call(const std::string &path, const std::string &method, const nlohmann::json &params,
                        std::chrono::milliseconds timeout) {
  return call<nlohmann::json>(path, method, params, timeout);
}

nlohmann::ordered_json api_call_ordered(const std::string &path, const std::string &method,
                                        const nlohmann::json &params, std::chrono::milliseconds timeout) {
  return call<nlohmann::ordered_json>(path, method, params, timeout);
}

std::optional<nlohmann::json> api_hello(const std::string &path, std::chrono::milliseconds timeout) {
  try {
    auto a = api_call(path, "hello", nlohmann::json::object(), timeout);
    if (a.contains("result") && a["result"].is_object()) return a["result"];
  } catch (const ApiUnreachable &) {}
  return std::nullopt;
}

std::optional<nlohmann::json> api_reader_entry(const std::string &path, const std::string &device,
                                               std::chrono::milliseconds timeout) {
  nlohmann::json answer;
  try {
    answer = api_call(path, "readers", nlohmann::json::object(), timeout);
  } catch (const ApiUnreachable &) {
    return std::nullopt;
  }
  // contains returns false on anything but an object, so an error answer or an odd result ends in
  // nullopt without an exception.
  if (!answer.contains("result") || !answer["result"].contains("readers") || !answer["result"]["readers"].is_array())
    return std::nullopt;
  const auto &readers = answer["result"]["readers"];
  // On a file system error the path is compared as given.
  auto resolved = [](const std::string &p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : r.string();
  };
  // With several readers an empty device is ambiguous and gives nullopt.
  if (device.empty()) {
    if (readers.size() == 1 && readers[0].contains("name")) return readers[0];
    return std::nullopt;
  }
  for (const auto &r : readers) {
    if (!r.contains("device") || !r["device"].is_string() || !r.contains("name")) continue;
    std::string d = r["device"].get<std::string>();
    if (d == device || resolved(d) == resolved(device)) return r;
  }
  return std::nullopt;
}

std::optional<std::string> api_reader_for_device(const std::string &path, const std::string &device,
                                                 std::chrono::milliseconds timeout) {
  const auto entry = api_reader_entry(path, device, timeout);
  if (!entry) return std::nullopt;
  // api_reader_entry returns only entries that have a name member, which this lookup relies on.
  return (*entry)["name"].get<std::string>();
}

}  // namespace rc522d
