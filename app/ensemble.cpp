/*
 * Worker threads take requests from one queue, run each outside the lock and put its outcome on a
 * second queue that the caller empties. One mutex guards both queues, the counts of runs added and
 * taken, and the closed flag; the stop signal is an atomic, handed to each run by pointer. A stop
 * also closes the queue, so the workers pass the remaining requests through as stopped outcomes
 * and then end.
 */
#include "app/ensemble.hpp"

#include "app/kelvor_03.hpp"
#include "app/stop_signals.hpp"
#include "context/failure.hpp"

#include <signal.h>

#include <algorithm>

namespace kelvor {

std::string stopMessageText(int signal) {
  char text[48];
  return std::string(text, static_cast<std::size_t>(stopMessage(signal, text)));
}

Ensemble::Ensemble(unsigned threads) {
  const unsigned count = std::max(1u, threads);
  workers_.reserve(count);
  for (unsigned k = 0; k < count; ++k) workers_.emplace_back([this] { work(); });
}

Ensemble::~Ensemble() {
  stop(SIGINT);
  join();
}

std::size_t Ensemble::add(RunRequest request) {
  std::size_t index = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    index = added_++;
    waiting_.emplace_back(index, std::move(request));
  }
  queued_.notify_one();
  return index;
}

void Ensemble::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
}

std::optional<EnsembleMember> Ensemble::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With three runs added and two taken this waits for the third; with all three taken it returns
  // at once instead of sleeping out the timeout.
  if (!finished_.wait_for(lock, timeout, [this] { return !done_.empty() || taken_ == added_; })) return std::nullopt;
  if (done_.empty()) return std::nullopt;
  EnsembleMember member = std::move(done_.front());
  done_.pop_front();
  ++taken_;
  return member;
}

bool Ensemble::drained() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return taken_ == added_;
}

void Ensemble::stop(int signal) {
  int none = 0;
  // The exchange succeeds only from 0, so the first signal is kept: after stop(SIGTERM) the
  // destructor's SIGINT changes nothing.
  stop_.compare_exchange_strong(none, signal);
  close();
}

void Ensemble::join() {
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

EnsembleMember Ensemble::runOne(std::size_t index, RunRequest request, std::size_t rowsHint) {
  EnsembleMember member;
  member.index = index;
  try {
    if (const int sig = stop_.load()) throw RunStopped(sig);
    TextInputs inputs(std::move(request.texts));
    // The names are read inside this block because unwinding destroys `inputs` before the outer
    // handlers run.
    try {
      member.run = runInMemory(inputs, request.modelname, request.tmax, &stop_, rowsHint);
    } catch (...) {
      member.unconsumed = inputs.names();
      throw;
    }
    member.unconsumed = inputs.names();
  } catch (const RunStopped& e) {
    member.stopped = true;
    member.error = stopMessageText(e.signal);
  } catch (...) {
    member.error = capturedFailureMessage();
  }
  return member;
}

namespace {
// A worker's runs are mostly alike (a scan's, an ensemble's): each reserves the rows of the one
// before with some room to spare, so that its tables do not grow by copying.
std::size_t nextRowsHint(std::size_t rows) { return rows + rows / 8; }
}  // namespace

void Ensemble::work() {
  std::size_t rowsHint = 0;
  for (;;) {
    std::pair<std::size_t, RunRequest> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) return;
      item = std::move(waiting_.front());
      waiting_.pop_front();
    }
    EnsembleMember member = runOne(item.first, std::move(item.second), rowsHint);
    // A failed run has no row count, so the previous hint stands; 800 rows give a hint of 900.
    if (member.run) rowsHint = nextRowsHint(member.run->rows);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(member));
    }
    finished_.notify_all();
  }
}

}  // namespace kelvor
