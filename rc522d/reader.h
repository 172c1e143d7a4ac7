// One reader's poll and health logic: presence, the recovery ladder of a
// reader that stopped answering, and the events that come out of it.
#pragma once

#include <functional>
#include <memory>

#include "port.h"
#include "presence.h"

namespace rc522d {

struct ReaderCounters {
  std::uint64_t polls = 0;
  std::uint64_t losses = 0;
  std::uint64_t recovered_reinit = 0;
  std::uint64_t recovered_softreset = 0;
  std::uint64_t recovered_rst_pin = 0;
  std::uint64_t transient_faults = 0;  // a failed poll or check that the next check did not confirm
  std::uint64_t poll_faults = 0;       // polls in which the chip did not behave (each then checked)
};

using EventSink = std::function<void(const Event &)>;

class Reader {
 public:
  Reader(const ReaderConfig &config, Millis health_interval, std::unique_ptr<ReaderPort> port, EventSink events,
         LogSink log);

  // Opens and sets up the chip; a reader that does not come up is lost from the start.
  void start(Steady::time_point now);
  // Runs what is due at `now` (a poll, a health check, a recovery attempt).
  void run_due(Steady::time_point now);
  // When run_due has something to do next.
  Steady::time_point next_due() const;

  const std::string &name() const { return config_.name; }
  const ReaderConfig &config() const { return config_; }
  ReaderPort &port() { return *port_; }  // card operations, while the daemon does not poll this reader
  bool lost() const { return lost_; }
  const std::string &lost_why() const { return lost_why_; }
  const ReaderCounters &counters() const { return counters_; }
  // Register accesses on this reader's bus so far (the port's count).
  std::uint64_t bus_accesses() const { return port_->bus_accesses(); }
  std::vector<Card> present() const { return presence_.present(); }
  std::uint64_t last_seq() const { return seq_; }
  // Carries the sequence number on over a reload, so consumers never see it go back.
  void continue_sequence(std::uint64_t seq) { seq_ = seq; }
  void adopt_presence(const Reader &old);

 private:
  void poll(Steady::time_point now, bool with_check);
  void recover(Steady::time_point now);
  // "" when healthy; a failed check is repeated once.  first: what a check
  // already made found ("": none made yet).
  std::string diagnose(std::string first = {});
  void go_lost(Steady::time_point now, const std::string &why);
  void emit(EventKind kind, std::optional<Card> card, std::optional<Millis> present, std::string detail,
            std::optional<nlohmann::ordered_json> ndef = std::nullopt);
  nlohmann::ordered_json read_ndef(const Card &card, Steady::time_point poll_start);

  ReaderConfig config_;
  Millis health_interval_;
  std::unique_ptr<ReaderPort> port_;
  EventSink events_;
  LogSink log_;
  Presence presence_;
  ReaderCounters counters_;
  std::uint64_t seq_ = 0;
  bool lost_ = false;
  std::string lost_why_;
  unsigned recovery_attempts_ = 0;
  bool poll_again_ = false;  // a recovery during the poll: poll again at once, not an interval later
  Steady::time_point next_poll_{}, next_health_{}, next_recovery_{};
};

}  // namespace rc522d
