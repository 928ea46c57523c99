// Many runs in memory on a pool of threads: each run has its own context and solvers, so the
// runs share nothing but the queue they are taken from. The runs are added one at a time and
// their outcomes taken in the order they finish, so that a caller keeps only as many inputs and
// tables in flight as it chooses.
#pragma once

#include "app/run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvor {

// The inputs of one run: the texts of its input files by name, its model name and tmax.
struct RunRequest {
  std::map<std::string, std::string> texts;
  std::string modelname;
  std::string tmax;
};

// What became of one run: its tables, or the message it failed with (a stop included).
struct EnsembleMember {
  std::size_t index = 0;  // the order in which it was added, from 0
  std::optional<FinishedRun> run;
  std::string error;
  bool stopped = false;
  // The inputs the run did not consume, whose files the program would have left in place.
  std::vector<std::string> unconsumed;
};

class Ensemble {
 public:
  // Starts `threads` workers (at least one).
  explicit Ensemble(unsigned threads);
  // Stops what still runs (as by SIGINT) and waits for the workers.
  ~Ensemble();
  Ensemble(const Ensemble&) = delete;
  Ensemble& operator=(const Ensemble&) = delete;

  // Queues a run; returns its index.
  std::size_t add(RunRequest request);
  // No more runs will be added: the workers end when the queue is empty.
  void close();
  // The next finished run, or none when `timeout` passes first or when every run added has been
  // taken.
  std::optional<EnsembleMember> next(std::chrono::milliseconds timeout);
  // Every run added has been taken.
  bool drained();
  // Runs that are solving stop at their next output point with the stop message of `signal`;
  // the queued ones end with it without running.
  void stop(int signal);
  // Waits for the workers to end (after close() or stop()).
  void join();

 private:
  void work();
  // `rowsHint`: the rows to reserve (see prepareRun).
  EnsembleMember runOne(std::size_t index, RunRequest request, std::size_t rowsHint);

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<std::pair<std::size_t, RunRequest>> waiting_;
  std::deque<EnsembleMember> done_;
  std::size_t added_ = 0;
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::atomic<int> stop_{0};
  std::vector<std::thread> workers_;
};

// The stop message of `signal`, as the program writes it.
std::string stopMessageText(int signal);

}  // namespace kelvor
