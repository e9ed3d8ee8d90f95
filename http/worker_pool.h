#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lockwell::http {

// A fixed set of threads running jobs in the order given. Jobs never wait behind an unbounded
// number of threads: the pool has exactly `size` of them. submit() from any thread; the destructor
// stops the threads once the job each is running returns (jobs still queued are destroyed without
// running).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::move_only_function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  std::vector<std::thread> threads_;                  // set at construction
};

}  // namespace lockwell::http
