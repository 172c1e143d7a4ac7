// Card operations of the socket API, each on a thread of its own for the
// reader it names: that reader is not polled meanwhile (the operation has
// its chip session), the other readers are.  An operation that runs past its
// timeout is answered with "timeout" and stopped at its next register
// access; its reader is polled again once it has stopped.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api.h"
#include "port.h"
#include "presence.h"

namespace rc522d {

class CardRunner {
 public:
  // Runs on the operation's thread with the reader's port; returns the
  // answer's fields ({"result": ...} and more), or throws ApiError.
  using Op = std::function<nlohmann::ordered_json(ReaderPort &port, const std::atomic<bool> &abort)>;

  explicit CardRunner(LogSink log);
  ~CardRunner();  // stops and joins every operation
  CardRunner(const CardRunner &) = delete;
  CardRunner &operator=(const CardRunner &) = delete;

  // Readable when an operation has finished (for the loop's wait).
  int wake_fd() const { return wake_fd_; }
  bool busy(const std::string &reader) const;
  // Throws ApiError "busy" when the reader runs an operation already.
  void start(const std::string &reader, ReaderPort &port, Millis timeout, PendingReply reply, Op op);
  // Answers what finished and what ran past its time; joins what stopped.
  void service(Steady::time_point now, ApiServer &api);
  std::optional<Steady::time_point> next_deadline() const;
  // Stops every operation, waits for it and answers "cancelled" (a reload).
  void cancel_all(ApiServer &api);

 private:
  struct Job {
    std::string reader;
    PendingReply reply;
    Steady::time_point deadline;
    bool answered = false;
    std::atomic<bool> abort{false};
    std::atomic<bool> done{false};
    nlohmann::ordered_json answer;  // written by the thread before done
    std::thread thread;
  };
  LogSink log_;
  int wake_fd_ = -1;
  std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace rc522d
