/*
 * A fixed set of threads takes jobs from one queue, oldest first: submit() appends a job and wakes
 * one thread, each thread runs jobs in work(), and the destructor raises stopping_ and joins every
 * thread.
 */
#include "http/worker_pool.h"

namespace lockwell::http {

WorkerPool::WorkerPool(std::size_t size) {
  threads_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  // Jobs still queued are moved out under the lock and destroyed only when the destructor ends,
  // after every thread has joined.
  std::deque<std::move_only_function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace lockwell::http
