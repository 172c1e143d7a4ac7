/*
 * Runs card operations on threads of their own and brings their answers back to the caller's loop.
 * start() launches a job; its thread stores the answer, sets done and then writes the eventfd, so
 * that a wait on it ends and service() can reply and join. The job list has no lock, so these
 * methods belong on one thread; a job's thread shares only abort, done, answer and the port.
 */
#include "card_runner.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rc522d {

CardRunner::CardRunner(LogSink log) : log_(std::move(log)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("card operations: eventfd: ") + std::strerror(errno));
}

CardRunner::~CardRunner() {
  for (auto &j : jobs_) {
    j->abort = true;
    if (j->thread.joinable()) j->thread.join();
  }
  close(wake_fd_);
}

bool CardRunner::busy(const std::string &reader) const {
  for (const auto &j : jobs_)
    if (j->reader == reader) return true;
  return false;
}

void CardRunner::start(const std::string &reader, ReaderPort &port, Millis timeout, PendingReply reply, Op op) {
  if (busy(reader))
    throw ApiError("busy", reader + ": another card operation runs on this reader; try again when it has ended");
  auto job = std::make_unique<Job>();
  job->reader = reader;
  job->reply = std::move(reply);
  job->deadline = Steady::now() + timeout;
  // The thread keeps this address: the job lives on the heap and does not move when its unique_ptr
  // goes into the list.
  Job *j = job.get();
  int wake = wake_fd_;
  // The thread takes no signal: they are the main loop's (its waits end on them).
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so it is blocked around the creation.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  job->thread = std::thread([j, &port, op = std::move(op), wake] {
    nlohmann::ordered_json answer;
    try {
      answer = op(port, j->abort);
    } catch (const ApiError &e) {
      answer = {{"error", {{"code", e.code()}, {"message", e.what()}}}};
    } catch (const std::exception &e) {
      answer = {{"error", {{"code", "card-error"}, {"message", e.what()}}}};
    } catch (...) {  // stopped at its time (the port's abort)
      answer = {{"error", {{"code", "timeout"}, {"message", "the operation ran past its time and was stopped"}}}};
    }
    j->answer = std::move(answer);
    // Set after the answer, which service() reads only once it sees done.
    j->done = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  jobs_.push_back(std::move(job));
}

void CardRunner::service(Steady::time_point now, ApiServer &api) {
  std::uint64_t count = 0;
  // Drained before the scan: a job that ends during it leaves the descriptor readable again.
  [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job &j = **it;
    if (j.done) {
      j.thread.join();
      if (!j.answered) api.reply(j.reply, j.answer);
      it = jobs_.erase(it);
      continue;
    }
    if (!j.answered && now >= j.deadline) {
      j.abort = true;
      // The job stays listed, and its reader busy, until the thread ends; this flag drops the late
      // answer.
      j.answered = true;
      api.reply(j.reply,
                {{"error", {{"code", "timeout"}, {"message", "the operation ran past timeout_ms and was stopped"}}}});
      log_(j.reader + ": card operation past its time: stopped");
    }
    ++it;
  }
}

void CardRunner::cancel_all(ApiServer &api) {
  for (auto &j : jobs_) {
    j->abort = true;
    // Waits for the operation to notice abort, so this call can block.
    j->thread.join();
    if (!j->answered)
      api.reply(
          j->reply,
          {{"error",
            {{"code", "cancelled"}, {"message", "the service reloaded its configuration during the operation"}}}});
  }
  jobs_.clear();
}

std::optional<Steady::time_point> CardRunner::next_deadline() const {
  std::optional<Steady::time_point> next;
  for (const auto &j : jobs_)
    if (!j->answered && (!next || j->deadline < *next)) next = j->deadline;
  return next;
}

}  // namespace rc522d
