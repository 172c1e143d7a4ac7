// The service's counters in the Prometheus text exposition format, written
// every interval to [metrics] textfile for node_exporter's textfile
// collector: to PATH.tmp first, then renamed over PATH, so the collector
// never reads half a file.  docs/api.md lists the metrics with a sample.
#pragma once

#include <string>

#include "config.h"
#include "service_view.h"

namespace rc522d {

// The whole exposition (every line ends in a newline).
std::string metrics_text(const ServiceView &view);

class MetricsWriter {
 public:
  MetricsWriter(const MetricsConfig &config, LogSink log);
  ~MetricsWriter();  // leaves the last file: it holds the counters at the stop
  const MetricsConfig &config() const { return config_; }
  Steady::time_point next_due() const { return next_; }
  // Writes the file when it is due (or at once with force).
  void service(Steady::time_point now, const ServiceView &view, bool force = false);

 private:
  MetricsConfig config_;
  LogSink log_;
  Steady::time_point next_{};
  std::string last_error_;  // logged once until it changes or the writes work again
};

}  // namespace rc522d
