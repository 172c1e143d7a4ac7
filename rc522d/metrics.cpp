/*
 * Turns a snapshot of the service's state into metrics text and puts it in a file by writing a
 * temporary one and renaming it. Exposition collects the text one family at a time, and
 * metrics_text feeds it through small lambdas for values per reader, per hook runner and for the
 * whole service. MetricsWriter decides when a write is due, replaces the file as a whole, and logs
 * a write error when it changes and not at each attempt. No counter is kept here: the values are
 * read from the view on each call, so the view's objects must stay alive and unchanged meanwhile.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

namespace rc522d {

namespace {

// A label value: backslash, double quote and newline escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // For a backslash or quote the escape goes in front and the character itself follows at the
    // end of the loop. A newline is replaced altogether, hence the continue. Example: a"b becomes
    // a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The format wants all samples of a family together under one HELP and TYPE. Taking the samples
// through a callback keeps them there, because a family is complete before the next can start.
class Exposition {
 public:
  // One family: its HELP and TYPE, then the samples that `fill` adds.
  void family(const std::string &name, const char *type, const char *help,
              const std::function<void(const std::function<void(const std::string &labels, std::uint64_t)> &)> &fill) {
    out_ << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
    // The function passed to fill refers to name and out_, so fill must use it during the call and
    // not store it.
    fill([&](const std::string &labels, std::uint64_t value) {
      out_ << name;
      if (!labels.empty()) out_ << '{' << labels << '}';
      out_ << ' ' << value << '\n';
    });
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Returned without the braces, so callers can append further labels such as ,step="reinit";
// family() adds the braces.
std::string reader_label(const Reader &r) { return "reader=\"" + label(r.name()) + "\""; }

}  // namespace

std::string metrics_text(const ServiceView &view) {
  using Sample = std::function<void(const std::string &, std::uint64_t)>;
  Exposition e;
  auto per_reader = [&](const std::string &name, const char *type, const char *help,
                        const std::function<std::uint64_t(const Reader &)> &value) {
    e.family(name, type, help, [&](const Sample &add) {
      for (const auto &r : view.readers) add(reader_label(*r), value(*r));
    });
  };
  per_reader("rc522d_reader_up", "gauge", "1 while the reader answers, 0 while it is lost.",
             [](const Reader &r) { return r.lost() ? 0u : 1u; });
  per_reader("rc522d_polls_total", "counter", "Polls for cards.", [](const Reader &r) { return r.counters().polls; });
  per_reader("rc522d_reader_losses_total", "counter", "Times the reader was lost.",
             [](const Reader &r) { return r.counters().losses; });
  per_reader("rc522d_reader_errors_total", "counter",
             "Failed polls or checks that the next check did not confirm (transient faults).",
             [](const Reader &r) { return r.counters().transient_faults; });
  // Writes all three steps for each reader, zeros included, so a series exists before its first
  // recovery.
  e.family("rc522d_reader_recoveries_total", "counter",
           "Times a lost reader came back, by the step that brought it back.", [&](const Sample &add) {
             for (const auto &r : view.readers) {
               const ReaderCounters &c = r->counters();
               add(reader_label(*r) + ",step=\"reinit\"", c.recovered_reinit);
               add(reader_label(*r) + ",step=\"softreset\"", c.recovered_softreset);
               add(reader_label(*r) + ",step=\"rst-pin\"", c.recovered_rst_pin);
             }
           });
  e.family("rc522d_events_total", "counter", "Events by reader and kind.", [&](const Sample &add) {
    for (const auto &r : view.readers)
      for (EventKind k : all_event_kinds)
        add(reader_label(*r) + ",kind=\"" + std::string(event_name(k)) + "\"", view.events.get(r->name(), k));
  });
  per_reader("rc522d_cards_present", "gauge", "Cards in the reader's field now.",
             [](const Reader &r) { return static_cast<std::uint64_t>(r.present().size()); });
  e.family("rc522d_bus_accesses_total", "counter", "Register accesses of all readers together.",
           [&](const Sample &add) { add("", view.bus_accesses); });

  // The counter is chosen by a pointer to member, so one lambda serves all hook families. Readers
  // with a null runner are skipped; if none has one, the family has its HELP and TYPE lines but no
  // sample.
  auto per_hook = [&](const std::string &name, const char *help, std::uint64_t HookCounters::*field) {
    e.family(name, "counter", help, [&](const Sample &add) {
      for (const auto &[reader, h] : view.hooks)
        if (h) add("reader=\"" + label(reader) + "\"", h->counters().*field);
    });
  };
  per_hook("rc522d_hook_runs_total", "Hooks started.", &HookCounters::started);
  per_hook("rc522d_hook_failures_total", "Hooks that ended with a status other than 0 or by a signal.",
           &HookCounters::failed);
  per_hook("rc522d_hook_timeouts_total", "Hooks ended because they ran past timeout_ms.", &HookCounters::timed_out);
  per_hook("rc522d_hook_drops_total", "Hooks dropped from a full queue.", &HookCounters::dropped);

  // A family of one sample without labels.
  auto one = [&](const std::string &name, const char *type, const char *help, std::uint64_t v) {
    e.family(name, type, help, [&](const Sample &add) { add("", v); });
  };
  if (view.mqtt) {
    // One copy, taken under the client's lock, so the five values below belong to the same moment.
    MqttStats m = view.mqtt->stats();
    one("rc522d_mqtt_connected", "gauge", "1 while connected to the broker.", m.connected ? 1 : 0);
    one("rc522d_mqtt_queue_depth", "gauge", "Events waiting for the broker or in flight.", m.queued);
    one("rc522d_mqtt_published_total", "counter", "Events the broker acknowledged.", m.published);
    one("rc522d_mqtt_dropped_total", "counter", "Events dropped from a full queue.", m.dropped);
    one("rc522d_mqtt_reconnects_total", "counter", "Connections to the broker after the first.", m.reconnects());
  }
  if (view.api) {
    const ApiCounters &a = *view.api;
    one("rc522d_api_clients", "gauge", "Clients connected to the socket now.", a.clients);
    one("rc522d_api_connections_total", "counter", "Connections accepted.", a.connections);
    one("rc522d_api_clients_dropped_total", "counter", "Clients dropped because they did not read.", a.dropped);
    one("rc522d_api_requests_total", "counter", "Request lines received.", a.requests);
    one("rc522d_api_errors_total", "counter", "Requests answered with an error.", a.errors);
  }
  // Uses the steady clock, so setting the system time does not move it. Whole seconds: 59.9 s
  // gives 59.
  e.family("rc522d_uptime_seconds", "gauge", "Seconds since the service started.", [&](const Sample &add) {
    add("", static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - view.started).count()));
  });
  return e.text();
}

MetricsWriter::MetricsWriter(const MetricsConfig &config, LogSink log) : config_(config), log_(std::move(log)) {}

MetricsWriter::~MetricsWriter() = default;

void MetricsWriter::service(Steady::time_point now, const ServiceView &view, bool force) {
  if (!force && now < next_) return;
  // Set before the write, so a failed write also waits a full interval before the next try. It
  // counts from now, not from the previous due time, so a late call shifts the later ones instead
  // of causing a burst.
  next_ = now + config_.interval;
  std::string text = metrics_text(view);
  // In the same directory as the target, because rename replaces a file atomically only within one
  // filesystem.
  std::string tmp = config_.textfile + ".tmp";
  std::string error;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = tmp + ": cannot create: " + std::strerror(errno);
  } else {
    fchmod(fd, 0644);  // node_exporter runs as another user; the unit's umask is 0077
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = tmp + ": cannot write: " + std::strerror(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close can report a write error that write did not. An earlier error is kept, as it is nearer
    // the cause.
    if (close(fd) != 0 && error.empty()) error = tmp + ": cannot write: " + std::strerror(errno);
    // Reached with the complete text in the temporary file; after an error the previous metrics
    // file stays as it was.
    if (error.empty() && rename(tmp.c_str(), config_.textfile.c_str()) != 0)
      error = config_.textfile + ": cannot rename " + tmp + " to it: " + std::strerror(errno);
    if (!error.empty()) unlink(tmp.c_str());
  }
  // An empty string stands for success. Two equal failures followed by a success log two lines:
  // the error once, then "written again". A first write that succeeds logs nothing.
  if (error != last_error_) {
    log_(error.empty() ? "metrics: " + config_.textfile + " written again" : "metrics: " + error);
    last_error_ = error;
  }
}

}  // namespace rc522d
