// Work on many independent items spread over threads, for the publisher's
// matching, framing and section building: the items are handed out one at
// a time, so that a slow one holds up no other, and a failure ends the
// handing out and comes back to the caller as it was thrown.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::package {

// Calls work(i) for every i below count on at most threads threads, the
// calling thread among them (so one thread starts none). Items not yet
// handed out when one throws are left; the first exception is thrown again
// once every thread has stopped.
template <typename Work>
void ForEachOnThreads(std::size_t count, unsigned threads, const Work& work) {
  const auto workers =
      static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1)));
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failure;
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  {
    std::vector<std::jthread> started;
    for (unsigned t = 1; t < workers; ++t) started.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::package
