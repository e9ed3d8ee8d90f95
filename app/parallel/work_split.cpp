#include "app/parallel/work_split.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace lockwell::commands {
namespace {

// Starting a thread costs tens of microseconds, one X25519 decryption about as much; below
// this many values per extra thread the split does not pay.
constexpr std::size_t kMinPerWorker = 16;

}  // namespace

std::size_t default_workers() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 4);
}

void for_each_chunk(std::size_t count, std::size_t workers,
                    const std::function<void(std::size_t, std::size_t)>& body) {
  workers = std::clamp<std::size_t>(std::min(workers, count / kMinPerWorker), 1, 64);
  if (workers == 1) {
    if (count > 0) body(0, count);
    return;
  }
  const std::size_t per = count / workers;
  const std::size_t extra = count % workers;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  for (std::size_t i = 0, begin = 0; i < workers; ++i) {
    const std::size_t end = begin + per + (i < extra ? 1 : 0);
    chunks.emplace_back(begin, end);
    begin = end;
  }
  std::vector<std::jthread> threads;
  std::vector<std::size_t> not_started;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    try {
      threads.emplace_back([&body, chunk = chunks[i]] { body(chunk.first, chunk.second); });
    } catch (const std::system_error&) {
      not_started.push_back(i);
    }
  }
  body(chunks[0].first, chunks[0].second);
  for (std::size_t i : not_started) body(chunks[i].first, chunks[i].second);
  // The jthreads join here.
}

}  // namespace lockwell::commands
