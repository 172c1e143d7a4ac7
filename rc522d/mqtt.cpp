// MqttClient: the event queue, the spool file and libmosquitto's connection,
// all driven from one network thread.
#include "mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace rc522d {

namespace {

// Events handed to libmosquitto at a time; the rest wait in our queue, in order.
constexpr std::size_t in_flight_window = 16;
// The spool is rewritten (compacted) after this many acknowledgements, and
// whenever the queue runs empty.
constexpr std::size_t spool_compact_every = 64;
// A connection (TCP, TLS and CONNACK) that takes longer is given up and tried
// again: a broker that is firewalled or whose host is gone never answers.
constexpr Millis connect_timeout{10000};
// At stop: how long the last messages ("offline", empty present lists) may
// take to leave, and how long the network thread may take to end after that.
constexpr Millis stop_send_wait{500};
// stop() waits for both limits together: 500 + 1000 = 1500 ms.
constexpr Millis stop_thread_wait{1000};
// At the last stop, while events wait for a broker that is away: the pause
// between connection attempts (instead of the backoff, which after an outage
// of a few seconds would put the next attempt past the stop).
constexpr Millis stop_retry_pause{100};
// Width of a sequence number in the spool's first line, so that it can be
// rewritten in place (no new space needed on a full filesystem).
constexpr std::size_t seq_width = 20;
// Files the client reads whole: password and TLS files.
constexpr std::size_t max_small_file = 1 << 20;

// The buffer starts zeroed and gethostname gets one byte less than its size, so a name that is cut
// short still ends in a null byte.
std::string hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Makes a string fit for a client id or one topic level: each byte outside letters, digits, _ and
// - becomes an underscore. Example: my.host gives my_host.
std::string id_part(std::string s) {
  for (char &c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) c = '_';
  return s;
}

// Held as a static in the client's constructor: the library is set up once, with the first client,
// and cleaned up at process exit, not when a client goes.
struct LibInit {
  LibInit() { mosquitto_lib_init(); }
  ~LibInit() { mosquitto_lib_cleanup(); }
};

// Opens a file that must be a regular one (never a FIFO, which would block,
// nor a directory); throws naming it and what it was for.
int open_regular(const std::string &path, const std::string &what) {
  // O_NONBLOCK makes the open of a FIFO return at once, so that the fstat below can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    throw MqttSetupError(path + ": cannot read " + what + ": " + std::strerror(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw MqttSetupError(path + ": cannot read " + what + ": " +
                         (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file"));
  }
  return fd;
}

std::string read_small_file(const std::string &path, const std::string &what) {
  int fd = open_regular(path, what);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      throw MqttSetupError(path + ": cannot read " + what + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so no more than one buffer beyond the limit is held in memory,
    // however large the file is.
    if (text.size() > max_small_file) {
      close(fd);
      throw MqttSetupError(path + ": cannot read " + what + ": larger than " + std::to_string(max_small_file) +
                           " bytes");
    }
  }
  close(fd);
  return text;
}

std::string read_password(const std::string &file) {
  std::string text = read_small_file(file, "the MQTT password");
  // Just the first line counts, and a carriage return at its end is removed: a file holding abc,
  // CR, LF gives abc. Without a newline the whole text is the line.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// A PEM file holding at least one certificate (or, for a key, a private key).
void check_pem(const std::string &path, const std::string &what, bool key) {
  std::string text = read_small_file(path, what);
  BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  bool ok = false;
  if (bio) {
    if (key) {
      // With no callback, OpenSSL takes a non-null last argument as the passphrase itself. With
      // null it would prompt on the terminal, which would hang a service.
      EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""));
      ok = k != nullptr;
      EVP_PKEY_free(k);
    } else {
      // Reads the first certificate and no further, which is enough to tell a PEM file from
      // something else.
      X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      ok = x != nullptr;
      X509_free(x);
    }
    BIO_free(bio);
  }
  if (!ok)
    throw MqttSetupError(
        path + ": cannot use " + what + ": " +
        (key ? "no PEM private key in it (or one protected by a passphrase)" : "no PEM certificate in it"));
}

// Gives the name as a quoted and escaped JSON string, because header_text() puts its JSON together
// by hand.
std::string seq_key(const std::string &reader) { return nlohmann::json(reader).dump(); }

// MOSQ_ERR_ERRNO means that the reason is in errno, so callers must save errno right after the
// library call and pass it in.
std::string mosq_reason(int rc, int err) {
  return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(err)) : std::string(mosquitto_strerror(rc));
}

// Publish results that say the message itself cannot go (a retry would fail the same way).
bool message_refused(int rc) {
  // send_due() takes an event with one of these results out of the queue. Kept there, it would
  // fail again on every pass and hold a place in the sending window.
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

}  // namespace

// Throws for a file that cannot be used and returns warnings for what still works. Both the
// configuration check and the client's constructor call it, so the check finds the same problems
// as the service would.
std::vector<std::string> check_mqtt_files(const MqttConfig &config) {
  std::vector<std::string> warnings;
  if (!config.password_file.empty()) {
    int fd = open_regular(config.password_file, "the MQTT password");
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    // Tests the permission bits for other users: 0644 has the read bit and warns, 0640 has neither
    // bit and does not.
    if (st.st_mode & (S_IROTH | S_IWOTH)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      warnings.push_back(config.password_file + ": every user can read the MQTT password (mode " + mode +
                         "); make it owner root, group of the service, mode 0640");
    }
  }
  if (!config.tls_ca_file.empty()) check_pem(config.tls_ca_file, "the MQTT TLS CA file", false);
  if (!config.tls_cert_file.empty()) check_pem(config.tls_cert_file, "the MQTT TLS certificate", false);
  if (!config.tls_key_file.empty()) check_pem(config.tls_key_file, "the MQTT TLS key", true);
  return warnings;
}

// ---- The shared state: owned by the client and by its network thread ----

struct MqttClient::Core {
  // waiting: in our queue, may be dropped. sending: handed to mosquitto_publish while the mutex is
  // free, outcome not known yet. sent: accepted, with its mid recorded, until the acknowledgement
  // removes it. A disconnect turns sending back to waiting but leaves sent alone, since
  // libmosquitto keeps unacknowledged QoS 1 and 2 messages and sends them again itself.
  enum class State { waiting, sending, sent };
  struct Pending {
    Event event;
    std::uint64_t token = 0;  // ours, to find it again after an unlocked publish
    State state = State::waiting;
    int mid = 0;  // libmosquitto's message id once sent
  };
  // A message copied out under the mutex, so that publish_all() can send it with the mutex free
  // while other threads change the queue.
  struct Out {
    std::string topic, payload;
    int qos;
    bool retain;
    std::uint64_t token;  // 0: not an event
  };

  // These five are set in the constructor and not changed afterwards, which is why the network
  // thread reads them without the mutex.
  MqttConfig config;
  std::vector<std::string> readers;
  LogSink log_sink;
  std::string client_id, password, broker;
  // Owns the libmosquitto client and destroys it with the core; mosq is the same pointer, kept for
  // the calls.
  std::unique_ptr<mosquitto, void (*)(mosquitto *)> handle{nullptr, mosquitto_destroy};
  mosquitto *mosq = nullptr;
  // An eventfd that wake() writes to, so that the network thread leaves poll at once when there is
  // something to do.
  int wake_fd = -1;

  // Guards the queue and the state below it. The callbacks take it too, and libmosquitto can run
  // one inside mosquitto_publish, so it must be free during such calls or the thread would
  // deadlock on itself.
  mutable std::mutex mutex;
  std::condition_variable changed;  // queue drained, disconnected, thread ended
  std::deque<Pending> queue;
  std::set<int> early_acks;  // QoS 0: acknowledged inside mosquitto_publish, before its mid was recorded
  // Starts at 1 because a token of 0 in Out means "not an event".
  std::uint64_t next_token = 1;
  std::map<std::string, std::string> present;  // reader → retained payload
  std::set<std::string> present_dirty;
  std::map<std::string, std::uint64_t> dropped_by_reader;
  bool stats_dirty = false;
  std::uint64_t dropped_since_connect = 0;
  std::map<std::string, std::uint64_t> last_seq;
  MqttStats stats;
  // need_retained asks send_due() for all retained messages after a connection; subscribe_ha asks
  // for the Home Assistant discovery messages.
  bool need_retained = false, subscribe_ha = false;
  bool started = false, stopping = false, exited = false;
  bool hurry = false;  // stopping soon with events waiting: reconnect without the backoff
  // Atomic, as both are also read without the mutex. quit tells the thread to end. abandoned
  // silences log(), because a thread left behind may outlive what the log sink refers to.
  std::atomic<bool> quit{false}, abandoned{false};
  std::thread thread;

  // Spool.
  int spool_fd = -1;  // read-write, no O_APPEND: appends at spool_end, the first line in place
  off_t spool_end = 0;
  // Length of the first line now in the file. record_seq_locked() may overwrite that line only
  // when the new one has exactly this length.
  std::size_t header_len = 0;
  std::size_t acked_since_rewrite = 0;
  bool spool_failing = false, seq_unrecorded = false;
  std::vector<std::pair<std::string, std::string>> rejected_lines;  // line, why: set aside at start()

  ~Core() {
    if (spool_fd >= 0) close(spool_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void log(const std::string &line) const {
    if (!abandoned) log_sink(line);
  }
  // Needs no lock. An eventfd adds up its writes, so several wakes before the thread looks are
  // cleared by a single read.
  void wake() const {
    std::uint64_t one = 1;
    if (wake_fd >= 0) [[maybe_unused]]
      auto n = ::write(wake_fd, &one, sizeof one);
  }

  // -- queue (under mutex) --
  void push_locked(Event event) {
    // Makes room by dropping one waiting event. If all are handed over, none is dropped and the
    // queue grows past its limit: with a limit of 10 and ten events sent, the eleventh still goes
    // in.
    if (queue.size() >= config.queue) {
      // Full: the oldest waiting event goes (one handed over stays with libmosquitto).
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->state == State::waiting) {
          // Logs the first drop since the last connection and just counts the rest; on_connect()
          // reports the sum and resets it.
          if (dropped_since_connect++ == 0)
            log("MQTT queue full (" + std::to_string(config.queue) + " events): dropping the oldest (" +
                it->event.reader + " seq " + std::to_string(it->event.seq) +
                "); drops are counted in stats and summed up when the broker is back");
          ++stats.dropped;
          ++dropped_by_reader[it->event.reader];
          stats_dirty = true;
          queue.erase(it);
          break;
        }
    }
    queue.push_back({std::move(event), next_token++, State::waiting, 0});
    stats.queued = queue.size();
  }
  // Removes an acknowledged event, so the iterator is invalid afterwards. The spool is not
  // rewritten each time: up to 63 acknowledged events may still be in the file, and after a crash
  // they are published again.
  void acked_locked(std::deque<Pending>::iterator it) {
    queue.erase(it);
    ++stats.published;
    ++acked_since_rewrite;
    stats.queued = queue.size();
    if (spool_fd >= 0 && (queue.empty() || acked_since_rewrite >= spool_compact_every)) spool_write_all_locked();
    if (queue.empty()) changed.notify_all();
  }
  // For an event that cannot be delivered: it is counted and its JSON kept, in the .rejected file
  // if there is a spool, otherwise in the log. The caller takes it out of the queue.
  void set_aside_locked(const Event &event, const std::string &why) {
    ++stats.set_aside;
    std::string line = to_json(event);
    log("MQTT: event " + event.reader + " seq " + std::to_string(event.seq) + " set aside: " + why +
        (config.spool_file.empty() ? ": " + line : " (kept in " + config.spool_file + ".rejected)"));
    if (!config.spool_file.empty()) append_rejected({{line, why}});
  }

  // -- spool (under mutex) --
  std::string header_text() const {
    // Readers without a number yet are listed with 0, so their first event does not change the
    // length of the line.
    std::map<std::string, std::uint64_t> all = last_seq;
    for (const auto &r : readers) all.emplace(r, 0);
    std::string h = "{\"last_seq\":{";
    bool first = true;
    for (const auto &[reader, seq] : all) {
      std::string n = std::to_string(seq);
      // Pads to 20 characters, the length of the largest 64-bit number; JSON allows spaces there.
      // 42 is written as two digits and 18 spaces, so the length of the line depends on the reader
      // names alone.
      h += (first ? "" : ",") + seq_key(reader) + ":" + n + std::string(seq_width - n.size(), ' ');
      first = false;
    }
    return h + "}}\n";
  }
  // Writes all of text at a given offset, going on after a short write. On failure err is set and
  // part of the text may be in the file; callers must deal with that.
  bool write_at(int fd, const std::string &text, off_t at, int &err) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void spool_problem(const std::string &what, int err) {
    if (spool_failing) return;  // said once until it works again
    spool_failing = true;
    log(config.spool_file + ": cannot " + what + ": " + std::strerror(err) +
        "; events go on in memory and are lost if the service ends before the broker has them");
  }
  void spool_ok() {
    if (spool_failing) log(config.spool_file + ": spool written again");
    spool_failing = false;
  }
  // The whole spool: a new file renamed over the old one; when that cannot be
  // written (a full filesystem), the old file rewritten in place if the new
  // text fits in it.
  void spool_write_all_locked() {
    if (config.spool_file.empty()) return;
    std::string header = header_text();
    std::string text = header;
    for (const auto &p : queue) text += to_json(p.event) + "\n";
    std::string tmp = config.spool_file + ".tmp";
    int err = 0;
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
    bool ok = fd >= 0 && write_at(fd, text, 0, err);
    // The data must be on disk before the rename. The other way round, a power failure could leave
    // the new name on an empty or partial file in place of the good spool.
    if (ok && fsync(fd) != 0) ok = false, err = errno;
    if (ok && rename(tmp.c_str(), config.spool_file.c_str()) != 0) ok = false, err = errno;
    if (ok) {
      // The old descriptor refers to the replaced file, so appends must go to the new one from
      // here on.
      if (spool_fd >= 0) close(spool_fd);
      spool_fd = fd;
    } else {
      if (fd >= 0) close(fd), unlink(tmp.c_str());
      struct stat st {};
      // Overwriting bytes that the file already has needs no new space on a common filesystem,
      // hence the size condition. The file is cut to length after the write, so that an
      // interruption leaves old lines behind rather than losing them; load_spool() skips the
      // repeated events.
      if (spool_fd >= 0 && fstat(spool_fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= text.size()) {
        int err2 = 0;
        ok = write_at(spool_fd, text, 0, err2) && ftruncate(spool_fd, static_cast<off_t>(text.size())) == 0 &&
             fdatasync(spool_fd) == 0;
      }
      if (!ok) {
        // Reports the first error, the one that made the fallback necessary. acked_since_rewrite
        // keeps its value, so once it has reached the limit the next acknowledgement tries again.
        spool_problem("rewrite the spool", err);
        return;
      }
    }
    // Changed only after a successful write, so that these values describe the file as it really
    // is.
    spool_end = static_cast<off_t>(text.size());
    header_len = header.size();
    acked_since_rewrite = 0;
    seq_unrecorded = false;
    spool_ok();
  }
  // The first line with the current sequence numbers, in place.
  bool record_seq_locked(int &err) {
    std::string header = header_text();
    if (spool_fd < 0) {
      err = EBADF;
      return false;
    }
    if (header.size() != header_len) {  // a reader the first line does not have yet
      // The full rewrite logs its own error and returns none, so this is what the caller's message
      // shows if it fails.
      err = ENOSPC;
      spool_write_all_locked();
      return !spool_failing;
    }
    if (!write_at(spool_fd, header, 0, err)) return false;
    if (fdatasync(spool_fd) != 0) {
      err = errno;
      return false;
    }
    return true;
  }
  // Adds the newest event (already in the queue) to the spool.
  void spool_append_locked(const Event &event) {
    // The event must already be at the end of the queue, since the first write stores the whole
    // queue. The sync before returning means that a spooled event survives a crash from then on,
    // at the price of one disk sync per event.
    if (config.spool_file.empty()) return;
    if (spool_fd < 0) {  // never written yet: the whole spool, this event included
      spool_write_all_locked();
      if (!spool_failing) return;
    } else {
      int err = 0;
      std::string line = to_json(event) + "\n";
      // Written at spool_end, not at the end of the file, so leftovers of a failed append are
      // overwritten even if the ftruncate below failed too.
      bool ok = write_at(spool_fd, line, spool_end, err);
      if (ok && fdatasync(spool_fd) != 0) ok = false, err = errno;
      if (ok) {
        spool_end += static_cast<off_t>(line.size());
        spool_ok();
        return;
      }
      [[maybe_unused]] int t = ftruncate(spool_fd, spool_end);  // no half line
      spool_problem("add to the spool", err);
    }
    // The event is not in the spool: its sequence number must be, or a
    // restart would issue it again.
    int err = 0;
    // Overwrites bytes that exist already, so it can work on a full filesystem where the append
    // did not. The event itself then lives in memory alone, but its number is not given out again.
    if (!record_seq_locked(err)) {
      if (!seq_unrecorded)
        log(config.spool_file + ": cannot record sequence number " + std::to_string(event.seq) + " of " + event.reader +
            ": " + std::strerror(err) + "; after a crash numbers from here on may be issued again");
      seq_unrecorded = true;
    }
  }
  void append_rejected(const std::vector<std::pair<std::string, std::string>> &lines) {
    std::string path = config.spool_file + ".rejected";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      log(path + ": cannot keep what was set aside: " + std::strerror(errno));
      return;
    }
    std::string text;
    for (const auto &[line, why] : lines) {
      nlohmann::ordered_json j;
      j["time"] = format_time(Clock::now());
      j["why"] = why;
      j["line"] = line;
      // A damaged line may hold invalid UTF-8, on which dump() would throw by default; the replace
      // handler puts a substitute character there.
      text += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    int err = 0;
    if (!write_at(fd, text, lseek(fd, 0, SEEK_END), err))
      log(path + ": cannot keep what was set aside: " + std::strerror(err));
    close(fd);
  }
  void load_spool();

  // -- network thread --
  void network();
  void pause(Millis &backoff);
  void send_due();
  void send_last();
  void publish_all(std::vector<Out> &outs, std::vector<std::pair<std::uint64_t, int>> &results);

  static void on_connect(mosquitto *, void *self, int rc);
  static void on_disconnect(mosquitto *, void *self, int rc);
  static void on_publish(mosquitto *, void *self, int mid);
  static void on_message(mosquitto *, void *self, const mosquitto_message *message);
};

// Called by the constructor, before the network thread exists, so it takes no lock. It fills the
// queue and last_seq and changes no file. A missing spool is a normal first start; one that exists
// but cannot be read throws, because going on without it could issue numbers again.
void MqttClient::Core::load_spool() {
  if (config.spool_file.empty()) return;
  int fd = ::open(config.spool_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    int err = errno;
    throw MqttSetupError(config.spool_file + ": cannot read the MQTT spool: " + std::strerror(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw MqttSetupError(config.spool_file + ": cannot read the MQTT spool: not a regular file");
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      throw MqttSetupError(config.spool_file + ": cannot read the MQTT spool: " + std::strerror(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);

  bool have_header = false;
  std::uint64_t highest = 0;
  std::set<std::pair<std::string, std::uint64_t>> seen;
  std::size_t n = 0, line_no = 0, dropped = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline after a write that was cut short. It is still looked at:
    // complete JSON is accepted, a fragment is set aside.
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto reject = [&](const std::string &why) {
      rejected_lines.emplace_back(line, "line " + std::to_string(line_no) + ": " + why);
    };
    if (line.rfind("{\"last_seq\"", 0) == 0) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j["last_seq"].is_object()) {
        reject("an unreadable record of sequence numbers");
        continue;
      }
      bool good = true;
      for (auto &[reader, seq] : j["last_seq"].items()) {
        // One bad entry does not spoil the others: their numbers are used and the line is set
        // aside as well. have_header then stays false, unless another record is good, so the
        // time-based fallback below applies.
        if (!seq.is_number_unsigned() || !valid_reader_name(reader)) {
          good = false;
          continue;
        }
        auto v = seq.get<std::uint64_t>();
        // The largest value has no successor: adding 1 would wrap to 0 and start the numbers over.
        if (v == std::numeric_limits<std::uint64_t>::max())
          throw MqttSetupError(config.spool_file + ":" + std::to_string(line_no) + ": last sequence number of " +
                               reader + " is " + std::to_string(v) +
                               ", the largest there is: no number is left to go on with "
                               "(move the spool away to start again from 1)");
        last_seq[reader] = std::max(last_seq[reader], v);
      }
      if (!good) reject("a record of sequence numbers with entries that are not reader names and numbers");
      have_header = have_header || good;
      continue;
    }
    auto e = event_from_json(line);
    if (!e) {
      reject("not an event (cut short or damaged)");
      continue;
    }
    if (!valid_reader_name(e->reader)) {
      reject("reader name " + nlohmann::json(e->reader).dump() + " cannot be part of a topic");
      continue;
    }
    if (e->seq == 0 || e->seq == std::numeric_limits<std::uint64_t>::max()) {
      reject("sequence number " + std::to_string(e->seq) + " out of range");
      continue;
    }
    highest = std::max(highest, e->seq);
    // Done before the duplicate and queue checks, so that an event dropped below still counts as
    // an issued number.
    last_seq[e->reader] = std::max(last_seq[e->reader], e->seq);
    if (!seen.insert({e->reader, e->seq}).second) continue;  // twice in the file (a compaction cut short)
    e->delayed = true;
    // Keeps the newest events. With queue = 100 and 130 events in the file, the first 30 go; n
    // counts all 130, dropped those 30. Everything here is still waiting, so the front can go
    // without a look at its state.
    if (queue.size() >= config.queue) {
      ++stats.dropped;
      ++dropped_by_reader[queue.front().event.reader];
      ++dropped;
      queue.pop_front();
    }
    queue.push_back({*e, next_token++, State::waiting, 0});
    ++n;
  }
  stats.queued = queue.size();
  stats.set_aside += rejected_lines.size();
  if (n) log("MQTT spool " + config.spool_file + ": " + std::to_string(n) + " event(s) from before the restart");
  if (dropped) {
    stats_dirty = true;
    log("MQTT spool " + config.spool_file + ": " + std::to_string(dropped) +
        " older event(s) dropped (queue = " + std::to_string(config.queue) + ")");
  }
  if (!have_header && text.find_first_not_of(" \t\r\n") != std::string::npos) {
    // Without the record the numbers issued before are unknown: go on from
    // the time in milliseconds, above anything issued at fewer than one
    // event per millisecond since 1970 (and above what the file shows).
    auto now_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count());
    // highest also covers events of readers that are no longer configured, and a clock that is
    // behind the file.
    std::uint64_t from = std::max(highest, now_ms);
    for (const auto &r : readers) last_seq[r] = std::max(last_seq[r], from);
    log("MQTT spool " + config.spool_file + ": no readable record of sequence numbers; every reader goes on from " +
        std::to_string(from) + " so that no number is issued twice");
  }
}

// Sleeps for the backoff and then doubles it up to reconnect_max: from 1000 with a maximum of 5000
// it goes 1000, 2000, 4000, 5000. A wake does not end the pause by itself; the loop looks at the
// flags again and sleeps for what is left, so new events do not cause early reconnects.
void MqttClient::Core::pause(Millis &backoff) {
  pollfd p{wake_fd, POLLIN, 0};
  const auto started_at = Steady::now();
  while (!quit) {
    Millis wait = backoff;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      if (hurry) wait = std::min(backoff, stop_retry_pause);
    }
    // Counted from the start of the pause, so a shorter wait works at once: 300 ms into a long
    // backoff, hurry gives 100 - 300, below 0, and the pause ends.
    auto left = std::chrono::duration_cast<Millis>(started_at + wait - Steady::now()).count();
    if (left <= 0) break;
    if (poll(&p, 1, static_cast<int>(left)) > 0) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
    }
  }
  backoff = std::min(backoff * 2, config.reconnect_max);
}

// Call it without the mutex, see there. It reports one number for each event: the message id on
// success, the negated error code otherwise, for example -4 for MOSQ_ERR_NO_CONN.
void MqttClient::Core::publish_all(std::vector<Out> &outs, std::vector<std::pair<std::uint64_t, int>> &results) {
  for (auto &o : outs) {
    int mid = 0;
    int rc = mosquitto_publish(mosq, &mid, o.topic.c_str(), static_cast<int>(o.payload.size()), o.payload.data(), o.qos,
                               o.retain);
    if (o.token) {
      results.emplace_back(o.token, rc == MOSQ_ERR_SUCCESS ? mid : -rc);
    } else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST) {
      log("MQTT publish " + o.topic + ": " + mosquitto_strerror(rc));
    }
  }
}

// Works in three steps: collect what is due under the mutex, publish without it, then take it
// again to record the results. The network thread calls it on each pass while connected, and it
// returns early when nothing is due.
void MqttClient::Core::send_due() {
  std::vector<Out> outs;
  bool subscribe = false;
  {
    std::lock_guard lock(mutex);
    if (!stats.connected || stopping) return;
    auto present_out = [&](const std::string &reader) {
      if (auto it = present.find(reader); it != present.end())
        outs.push_back({config.prefix + "/" + reader + "/present", it->second, 1, true, 0});
    };
    // After a connection the broker may still hold "offline" from the will and old present lists,
    // so all retained messages are sent anew. The subscription is repeated too, since a clean
    // session does not keep it.
    if (need_retained) {
      need_retained = false;
      stats_dirty = true;
      outs.push_back({config.prefix + "/status", "online", 1, true, 0});
      for (const auto &reader : readers) present_out(reader);
      present_dirty.clear();
      if (config.homeassistant.enabled) {
        subscribe = true;
        subscribe_ha = true;
      }
    }
    if (subscribe_ha) {
      subscribe_ha = false;
      const std::string node = id_part(client_id);
      for (const auto &reader : readers) {
        nlohmann::ordered_json j;
        j["topic"] = config.prefix + "/" + reader + "/tag";
        // tag_id: a Home Assistant tag's own ID (written by the companion app), else the UID in uid_format.
        j["value_template"] = "{{ value_json.tag_id }}";
        nlohmann::ordered_json device;
        device["identifiers"] = nlohmann::json::array({node + "_" + reader});
        device["name"] = reader;
        device["manufacturer"] = "rc522d";
        device["model"] = "MFRC522 reader";
        j["device"] = device;
        outs.push_back(
            {config.homeassistant.discovery_prefix + "/tag/" + node + "/" + reader + "/config", j.dump(), 1, true, 0});
      }
    }
    // Sends the latest list: a reader that changed three times since the last pass gets one
    // message.
    for (const auto &reader : present_dirty) present_out(reader);
    present_dirty.clear();
    if (stats_dirty) {
      stats_dirty = false;
      for (const auto &reader : readers) {
        nlohmann::ordered_json s;
        s["dropped"] = dropped_by_reader[reader];
        outs.push_back({config.prefix + "/" + reader + "/stats", s.dump(), 1, true, 0});
      }
    }
    std::size_t in_flight = 0;
    for (auto &p : queue) {
      if (p.state != State::waiting) {
        ++in_flight;
        continue;
      }
      // Messages already handed over count against the window. With 16 unacknowledged nothing more
      // goes; after two acknowledgements the next two events follow, in queue order.
      if (in_flight >= in_flight_window) break;
      std::string payload = to_json(p.event, config.uid_format);
      std::string base = config.prefix + "/" + p.event.reader;
      outs.push_back({base + "/event", payload, config.qos, false, p.token});
      // An extra message with token 0: its outcome is not tracked, and the event's own message
      // decides when the event leaves the queue.
      if (p.event.kind == EventKind::arrived && config.homeassistant.enabled)
        outs.push_back({base + "/tag", tag_scan_json(p.event, config.uid_format), config.qos, false, 0});
      // Set before the mutex is released, so that push_locked() cannot drop the event while it is
      // being published.
      p.state = State::sending;
      ++in_flight;
    }
  }
  if (subscribe) mosquitto_subscribe(mosq, nullptr, (config.homeassistant.discovery_prefix + "/status").c_str(), 1);
  if (outs.empty()) return;
  std::vector<std::pair<std::uint64_t, int>> results;
  publish_all(outs, results);
  std::lock_guard lock(mutex);
  for (const auto &result : results) {
    const std::uint64_t token = result.first;  // a plain variable: lambdas cannot capture bindings (C++20, clang 14)
    const int mid = result.second;
    // Looked up by token, because iterators into the queue may have become invalid while the mutex
    // was free. An event that has gone meanwhile is skipped.
    auto it = std::find_if(queue.begin(), queue.end(), [token](const Pending &p) { return p.token == token; });
    if (it == queue.end()) continue;
    if (mid > 0 || (mid == 0 && config.qos == 0)) {
      it->mid = mid;
      it->state = State::sent;
      // With QoS 0 the acknowledgement can come inside mosquitto_publish, when the event was still
      // sending and had no mid. on_publish() kept the mid, and the event is finished here.
      if (early_acks.erase(mid)) acked_locked(it);
    } else if (message_refused(-mid)) {
      // Copied, because the erase destroys the event and setting it aside needs its reader, number
      // and JSON.
      Event e = it->event;
      queue.erase(it);
      stats.queued = queue.size();
      set_aside_locked(e, std::string("the broker connection refuses it: ") + mosquitto_strerror(-mid));
      if (queue.empty()) changed.notify_all();
    } else {
      it->state = State::waiting;  // not connected after all: sent again after the next CONNACK
    }
  }
  // What is left was acknowledged inside mosquitto_publish for a message
  // that is not an event (QoS 0 tags), or late for one already gone.
  early_acks.clear();
}

// At a clean stop: every reader with no card, "offline", then DISCONNECT.
void MqttClient::Core::send_last() {
  // Runs on the network thread after its loop has ended, so nothing else uses the connection. A
  // DISCONNECT makes the broker discard the will, so "offline" has to be published explicitly.
  std::vector<Out> outs;
  {
    std::lock_guard lock(mutex);
    if (!stats.connected) return;
    for (const auto &reader : readers) {
      nlohmann::ordered_json j;
      j["time"] = format_time(Clock::now());
      j["reader"] = reader;
      j["uids"] = nlohmann::json::array();
      outs.push_back({config.prefix + "/" + reader + "/present", j.dump(), 1, true, 0});
    }
    outs.push_back({config.prefix + "/status", "offline", 1, true, 0});
  }
  std::vector<std::pair<std::uint64_t, int>> results;
  publish_all(outs, results);
  auto until = Steady::now() + stop_send_wait;
  // The loop of network() no longer runs, so the output is pushed here, in steps of at most 20 ms
  // and for about 500 ms in all. A broker that does not read cannot hold up the stop.
  while (mosquitto_want_write(mosq) && Steady::now() < until) {
    int sock = mosquitto_socket(mosq);
    if (sock < 0) break;
    pollfd p{sock, POLLOUT, 0};
    poll(&p, 1, 20);
    if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
  }
  // The broker has read them before the DISCONNECT (which keeps the will to itself).
  mosquitto_disconnect(mosq);
  // Gives the DISCONNECT five short rounds to leave, about 50 ms at most, and ends early once the
  // socket is closed.
  for (int i = 0; i < 5 && mosquitto_socket(mosq) >= 0; ++i) {
    pollfd p{mosquitto_socket(mosq), POLLIN | POLLOUT, 0};
    poll(&p, 1, 10);
    if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

// The thread's body: connect, poll the socket and wake_fd, let libmosquitto read, write and do its
// upkeep, then send what is due. Failures go through failed(), which pauses and lets the loop
// begin a new attempt. The callbacks run inside these calls, on this same thread.
void MqttClient::Core::network() {
  Millis backoff = config.reconnect_min;
  bool have_socket = false, first = true;
  std::string last_error;
  Steady::time_point connect_started{};
  // Logs a reason once until it changes, so a long outage gives one line and not one per attempt.
  // Clearing have_socket makes the next pass connect again.
  auto failed = [&](const std::string &why) {
    if (why != last_error)
      log("MQTT " + broker + ": " + why + "; retrying (backoff up to " + std::to_string(config.reconnect_max.count()) +
          " ms)");
    last_error = why;
    have_socket = false;
    pause(backoff);
  };
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping || quit) break;
    }
    if (!have_socket) {
      // The first call hands over host, port and keepalive; later ones reuse them. Success here
      // does not mean connected: that comes with the CONNACK, in on_connect().
      int rc = first ? mosquitto_connect_async(mosq, config.host.c_str(), config.port,
                                               static_cast<int>(config.keepalive.count()))
                     : mosquitto_reconnect_async(mosq);
      int err = errno;
      first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        failed(mosq_reason(rc, err));
        continue;
      }
      have_socket = true;
      connect_started = Steady::now();
    }
    int sock = mosquitto_socket(mosq);
    if (sock < 0) {
      failed("connection closed");
      continue;
    }
    // Asks for POLLOUT only while there is output, as a writable socket would otherwise end each
    // poll at once. The 1000 ms limit makes the keepalive and the connection timeout get checked
    // even when nothing happens.
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
                     {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
      failed(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    if (fds[1].revents & POLLIN) {
      // Resets the eventfd; left unread, it would make every later poll return immediately.
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
    }
    int rc = MOSQ_ERR_SUCCESS;
    // Also called when poll reports just an error or hang-up, so that libmosquitto finds the
    // failure and returns it. The mutex must be free, since the callbacks run in here.
    if (fds[0].revents) rc = mosquitto_loop_read(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) rc = mosquitto_loop_write(mosq, 1);
    int err = errno;
    // Sends the keepalive pings and notices a broker that stopped answering them.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
      bool was;
      {
        std::lock_guard lock(mutex);
        was = stats.connected;
        stats.connected = false;
        changed.notify_all();
      }
      if (was) last_error.clear();  // the disconnect was logged; a failing reconnect is news
      failed(mosq_reason(rc, err));
      continue;
    }
    bool connected;
    {
      std::lock_guard lock(mutex);
      connected = stats.connected;
    }
    if (connected) {
      // Reset after an accepted CONNACK, not after the TCP connection, so a broker that accepts
      // connections but refuses the login still gets growing pauses.
      backoff = config.reconnect_min;
      last_error.clear();
      send_due();
    } else if (Steady::now() - connect_started > connect_timeout) {
      failed("no answer within " + std::to_string(connect_timeout.count()) + " ms");
    }
  }
  {
    std::lock_guard lock(mutex);
    if (!stopping) quit = true;
  }
  // quit is already set when stop() has given up on this thread; the last messages are then left
  // out.
  if (!quit) send_last();
  std::lock_guard lock(mutex);
  // Set under the mutex that stop() waits with, so the notification cannot slip in between its
  // check and its wait. The thread uses nothing of the core after this but its reference to it.
  exited = true;
  changed.notify_all();
}

// Only records the new state; publishing is left to send_due(), which follows in the same pass of
// the loop. After a refusal connected stays false, and the network loop tries again later.
void MqttClient::Core::on_connect(mosquitto *, void *self, int rc) {
  auto *c = static_cast<Core *>(self);
  std::lock_guard lock(c->mutex);
  if (rc != 0) {
    c->log("MQTT " + c->broker + ": connection refused: " + mosquitto_connack_string(rc));
    return;
  }
  c->stats.connected = true;
  ++c->stats.connects;
  c->need_retained = true;
  c->log("MQTT " + c->broker + ": connected as " + c->client_id + ", " + std::to_string(c->queue.size()) +
         " event(s) waiting");
  if (c->dropped_since_connect) {
    c->log("MQTT: " + std::to_string(c->dropped_since_connect) +
           " event(s) were dropped while the broker was away (queue = " + std::to_string(c->config.queue) + ")");
    c->dropped_since_connect = 0;
  }
}

void MqttClient::Core::on_disconnect(mosquitto *, void *self, int rc) {
  auto *c = static_cast<Core *>(self);
  std::lock_guard lock(c->mutex);
  bool was = c->stats.connected;
  // Cleared here as well as in network(), because libmosquitto can report the loss from inside
  // another call, such as a publish.
  c->stats.connected = false;
  for (auto &p : c->queue)
    if (p.state == State::sending) p.state = State::waiting;
  // rc is 0 for a disconnect that the client asked for, which needs no message.
  if (was && !c->stopping && rc != 0)
    c->log("MQTT " + c->broker + ": disconnected (" + mosquitto_strerror(rc) + "); reconnecting, events wait (up to " +
           std::to_string(c->config.queue) + ")");
  c->changed.notify_all();
}

void MqttClient::Core::on_publish(mosquitto *, void *self, int mid) {
  auto *c = static_cast<Core *>(self);
  std::lock_guard lock(c->mutex);
  // Matches sent events only, because an event still in the sending state has no mid recorded and
  // would be compared with 0.
  auto it = std::find_if(c->queue.begin(), c->queue.end(),
                         [mid](const Pending &p) { return p.state == State::sent && p.mid == mid; });
  if (it != c->queue.end()) {
    c->acked_locked(it);
  } else {
    c->early_acks.insert(mid);  // inside mosquitto_publish: send_due records it
  }
}

void MqttClient::Core::on_message(mosquitto *, void *self, const mosquitto_message *message) {
  auto *c = static_cast<Core *>(self);
  std::lock_guard lock(c->mutex);
  // The payload has a length and no null byte at its end, so the string is built from both.
  std::string payload(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
  // Home Assistant announces itself with "online" after a restart: discovery again.
  if (payload == "online" && std::string(message->topic) == c->config.homeassistant.discovery_prefix + "/status")
    c->subscribe_ha = true;  // send_due sends the discovery again
}

// ---- The client ----

MqttClient::MqttClient(const MqttConfig &config, std::vector<std::string> readers, LogSink log)
    : core_(std::make_shared<Core>()) {
  // Set-up that can fail is done here, before a thread exists, so an error reaches the caller as
  // an exception and the shared core cleans up. Nothing is sent or written until start().
  static LibInit lib;
  Core &c = *core_;
  c.config = config;
  c.readers = std::move(readers);
  c.log_sink = std::move(log);
  c.broker = config.host + ":" + std::to_string(config.port);
  for (const auto &w : check_mqtt_files(config)) c.log(w);
  c.client_id = config.client_id.empty() ? "rc522d-" + id_part(hostname()) : config.client_id;
  if (!config.password_file.empty()) c.password = read_password(config.password_file);
  // true asks for a clean session: the broker keeps no subscriptions or messages for this client
  // between connections. The core is passed as the callbacks' self; it owns the handle, so it
  // outlives it.
  c.handle.reset(mosquitto_new(c.client_id.c_str(), true, &c));
  c.mosq = c.handle.get();
  if (!c.mosq) throw MqttSetupError("MQTT: cannot create a client: " + std::string(std::strerror(errno)));
  mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  std::string status = config.prefix + "/status";
  // The broker publishes this retained message by itself when the connection breaks without a
  // DISCONNECT. 7 is the length of "offline".
  mosquitto_will_set(c.mosq, status.c_str(), 7, "offline", 1, true);
  if (!config.username.empty())
    mosquitto_username_pw_set(c.mosq, config.username.c_str(),
                              config.password_file.empty() ? nullptr : c.password.c_str());
  // TLS is switched on by the CA file; a certificate and key without one are not used.
  if (!config.tls_ca_file.empty()) {
    int rc = mosquitto_tls_set(c.mosq, config.tls_ca_file.c_str(), nullptr,
                               config.tls_cert_file.empty() ? nullptr : config.tls_cert_file.c_str(),
                               config.tls_key_file.empty() ? nullptr : config.tls_key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw MqttSetupError(config.tls_ca_file + ": MQTT TLS set-up: " + mosquitto_strerror(rc));
  }
  mosquitto_connect_callback_set(c.mosq, Core::on_connect);
  mosquitto_disconnect_callback_set(c.mosq, Core::on_disconnect);
  mosquitto_publish_callback_set(c.mosq, Core::on_publish);
  mosquitto_message_callback_set(c.mosq, Core::on_message);
  c.load_spool();
  c.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake_fd < 0) throw MqttSetupError("MQTT: eventfd: " + std::string(std::strerror(errno)));
}

// Stops without waiting for deliveries, and returns at once if stop() ran before. It is needed
// because destroying a std::thread that is still joinable ends the process.
MqttClient::~MqttClient() {
  try {
    stop(Millis(0));
    // NOLINTNEXTLINE(bugprone-empty-catch): a destructor does not throw, and there is nothing left to stop
  } catch (...) {}
}

// Puts the events of a previous client before those from the own spool and leaves out duplicates
// by reader and number: waiting 7 and 8 with own 8 and 9 gives 7, 8, 9. replace discards the own
// ones first. The spool is not written here; a start() that follows writes the whole queue.
void MqttClient::adopt(std::vector<Event> waiting, bool replace) {
  Core &c = *core_;
  std::lock_guard lock(c.mutex);
  if (replace) c.queue.clear();
  std::set<std::pair<std::string, std::uint64_t>> have;
  for (const auto &e : waiting) have.insert({e.reader, e.seq});
  std::deque<Core::Pending> own;
  own.swap(c.queue);
  for (auto &e : waiting) {
    // Raised for events dropped from a full queue too, so that their numbers are not issued again.
    c.last_seq[e.reader] = std::max(c.last_seq[e.reader], e.seq);
    c.push_locked(std::move(e));
  }
  for (auto &p : own)
    if (!have.count({p.event.reader, p.event.seq})) c.push_locked(std::move(p.event));
}

void MqttClient::start() {
  Core &c = *core_;
  std::lock_guard lock(c.mutex);
  if (c.started) return;
  c.started = true;
  // Comes before the spool is rewritten below, because the rewrite contains only the header and
  // the queue and so erases these lines from the file.
  if (!c.rejected_lines.empty()) {
    std::size_t shown = 0;
    for (const auto &[line, why] : c.rejected_lines)
      if (shown++ < 5) c.log("MQTT spool " + c.config.spool_file + ": " + why + ": set aside");
    if (c.rejected_lines.size() > 5)
      c.log("MQTT spool " + c.config.spool_file + ": " + std::to_string(c.rejected_lines.size() - 5) +
            " more line(s) set aside");
    c.append_rejected(c.rejected_lines);
    c.rejected_lines.clear();
  }
  if (!c.config.spool_file.empty()) {
    // The file as it is, so that a rewrite can fall back to writing in place.
    c.spool_fd = ::open(c.config.spool_file.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (c.spool_fd >= 0 && fstat(c.spool_fd, &st) == 0) c.spool_end = st.st_size;
    // Writes what load_spool(), adopt() and publish_event() have put into the queue so far, and
    // brings the header up to date.
    c.spool_write_all_locked();
  }
  // The thread holds its own reference to the core, so the core stays valid even if stop() has to
  // leave the thread behind. It waits at its first lock until this method returns.
  c.thread = std::thread([core = core_] { core->network(); });
}

void MqttClient::publish_event(const Event &event) {
  Core &c = *core_;
  {
    std::lock_guard lock(c.mutex);
    Event e = event;
    if (!c.stats.connected) {
      e.delayed = true;  // it waits for the broker
      ++c.stats.delayed;
    }
    c.last_seq[e.reader] = std::max(c.last_seq[e.reader], e.seq);
    c.push_locked(std::move(e));
    // Before start() the event is only queued, and start() spools it with the rest. Afterwards it
    // goes to disk under the same lock that queued it, so back() is this event and the network
    // thread cannot have sent it yet.
    if (c.started) c.spool_append_locked(c.queue.back().event);
  }
  c.wake();
}

// Keeps one payload per reader, the newest replacing the one before. It is neither queued nor
// spooled, since old lists are of no use; without a connection it waits for the next one.
void MqttClient::publish_present(const std::string &reader, const std::vector<Card> &cards) {
  Core &c = *core_;
  {
    std::lock_guard lock(c.mutex);
    nlohmann::ordered_json j;
    j["time"] = format_time(Clock::now());
    j["reader"] = reader;
    auto uids = nlohmann::json::array();
    for (const auto &card : cards) uids.push_back(format_uid(card.uid, UidFormat::lower));
    j["uids"] = uids;
    c.present[reader] = j.dump();
    c.present_dirty.insert(reader);
  }
  c.wake();
}

// The highest number known for a reader, from the spool or from events since; 0 when there is
// none. Numbers up to this one are used, so new ones have to start above it.
std::uint64_t MqttClient::spooled_seq(const std::string &reader) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->last_seq.find(reader);
  return it == core_->last_seq.end() ? 0 : it->second;
}

// Ends the client in four steps: wait up to flush for the queue to empty, tell the thread to
// finish, wait for it with a limit, then save what is left. A second call returns at once, and a
// client that was not started has no thread to wait for.
void MqttClient::stop(Millis flush, bool reach_broker) {
  Core &c = *core_;
  std::unique_lock lock(c.mutex);
  if (c.stopping) return;
  if (!c.started) {
    c.stopping = true;
    return;
  }
  if (reach_broker && !c.queue.empty()) {
    // The broker may be back while the backoff still waits: try it now, and
    // again every stop_retry_pause, for as long as the flush lasts.
    c.hurry = true;
    lock.unlock();
    c.wake();
    lock.lock();
  }
  // Gives the mutex back while it waits, so the network thread can go on delivering. Without
  // reach_broker it also ends as soon as there is no connection, as waiting would not help then.
  c.changed.wait_for(lock, flush, [&] { return c.queue.empty() || (!reach_broker && !c.stats.connected); });
  // From here on send_due() sends nothing more, and the network loop leaves at its next check.
  c.stopping = true;
  lock.unlock();
  c.wake();
  lock.lock();
  // The thread sends the last messages (bounded) and ends; a thread stuck in
  // a call that does not return (a name lookup with no answer) is left behind.
  bool ended = c.changed.wait_for(lock, stop_send_wait + stop_thread_wait, [&] { return c.exited; });
  // Also makes a late thread leave pause() and skip send_last() once its blocked call returns.
  c.quit = true;
  if (!ended) {
    c.log("MQTT " + c.broker + ": the connection did not end within " +
          std::to_string((stop_send_wait + stop_thread_wait).count()) + " ms; left behind");
    c.abandoned = true;
  }
  // Written after the waiting is over, so the file holds just the events that were not
  // acknowledged, and the next start sends them.
  c.spool_write_all_locked();
  if (reach_broker && !c.queue.empty() && c.config.spool_file.empty())
    c.log("MQTT " + c.broker + ": " + std::to_string(c.queue.size()) + " event(s) not delivered within " +
          std::to_string(flush.count()) + " ms; without a spool file they are lost");
  lock.unlock();
  if (ended) c.thread.join();
  else c.thread.detach();  // it holds the core; it ends when its call returns
}

// Empties the queue for a successor's adopt(), in order. Events that were sent but not
// acknowledged are included, so the broker may get such an event twice rather than not at all. The
// spool file is left as it is.
std::vector<Event> MqttClient::take_waiting() {
  std::lock_guard lock(core_->mutex);
  std::vector<Event> out;
  for (auto &p : core_->queue) out.push_back(std::move(p.event));
  core_->queue.clear();
  core_->stats.queued = 0;
  return out;
}

// Tells whether a new client would behave like this one, so that a reload can keep the connection.
// The password is compared on its own because the config holds just the path of its file, whose
// content may have changed. These fields are fixed after construction, so no lock is needed.
bool MqttClient::same_session(const MqttClient &other) const {
  return core_->config == other.core_->config && core_->readers == other.core_->readers &&
         core_->password == other.core_->password;
}

MqttStats MqttClient::stats() const {
  std::lock_guard lock(core_->mutex);
  // Copied while the lock is held, so the caller gets values that belong together.
  return core_->stats;
}

const MqttConfig &MqttClient::config() const { return core_->config; }

}  // namespace rc522d
