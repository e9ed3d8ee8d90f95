#pragma once

#include <cstddef>
#include <functional>

namespace lockwell::commands {

// Splits the crypto work of one project (decrypting or re-encrypting its values) over a few
// threads. The caller keeps every result in a slot per index and reads them in index order
// afterwards, so results, their order and the first failure are those of a plain loop.

// How many threads for_each_chunk may use: the hardware's count, at most 4 (one project's
// values rarely justify more), at least 1.
[[nodiscard]] std::size_t default_workers();

// Calls body(begin, end) for contiguous chunks covering [0, count), one chunk per worker. With
// workers <= 1, or too few items to pay for a thread, it is one call on the calling thread.
// Chunk 0 always runs on the calling thread; the others on short-lived threads that have ended
// when this returns. When a thread cannot be started its chunk runs on the calling thread.
// body must be safe to run concurrently on disjoint ranges.
void for_each_chunk(std::size_t count, std::size_t workers,
                    const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace lockwell::commands
