// Work on many items spread over threads: independent ones for the
// publisher's matching, framing and section building, handed out one at a
// time, so that a slow one holds up no other, and a failure ends the
// handing out and comes back to the caller as it was thrown; and the
// pieces of a file that must be taken in order (the applier's decoding and
// rewriting of a program), made on threads a few pieces ahead of the one
// taking them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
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

// Calls make(i, slot) for every i below count on at most threads threads
// of their own, and take(i, slot) on the calling thread in the order of i,
// each as soon as its item is made; the slots (slots[i % slots.size()])
// bound how far the making runs ahead. One thread makes and takes each
// item on the calling thread alone. Either returning false stops the rest;
// then so does this. An exception of make is thrown again here once every
// thread has stopped.
template <typename Slot, typename Make, typename Take>
bool InOrderOnThreads(std::size_t count, unsigned threads, std::vector<Slot>& slots,
                      const Make& make, const Take& take) {
  const std::size_t ahead = std::max<std::size_t>(slots.size(), 1);
  if (slots.size() < ahead) slots.resize(ahead);
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!make(i, slots[i % ahead]) || !take(i, slots[i % ahead])) return false;
    }
    return true;
  }
  enum : unsigned char { kWaiting, kMade, kFailed };
  std::vector<unsigned char> state(ahead, kWaiting);
  std::mutex lock;
  // Only the calling thread waits for an item made, and only one worker
  // can go on per item taken: each is woken alone.
  std::condition_variable made;
  std::condition_variable freed;
  std::size_t next = 0;
  std::size_t taken = 0;
  bool stop = false;
  std::exception_ptr failure;
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> guard(lock);
        freed.wait(guard, [&] { return stop || next >= count || next < taken + ahead; });
        if (stop || next >= count) return;
        i = next++;
      }
      bool ok = false;
      try {
        ok = make(i, slots[i % ahead]);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        if (!failure) failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> guard(lock);
        state[i % ahead] = ok ? kMade : kFailed;
      }
      made.notify_one();
    }
  };
  // Declared after the threads, so that it stops them first on every way
  // out, an exception of take included.
  struct Stopper {
    std::mutex& lock;
    std::condition_variable& freed;
    bool& stop;
    ~Stopper() {
      {
        const std::lock_guard<std::mutex> guard(lock);
        stop = true;
      }
      freed.notify_all();
    }
  };
  bool done = true;
  {
    std::vector<std::jthread> workers;
    const Stopper stopper{lock, freed, stop};
    const std::size_t wanted = std::min<std::size_t>({threads, count, ahead});
    // As many as the system gives; with none, the calling thread makes
    // every item itself.
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) return InOrderOnThreads(count, 1, slots, make, take);
    for (std::size_t i = 0; i < count && done; ++i) {
      {
        std::unique_lock<std::mutex> guard(lock);
        made.wait(guard, [&] { return state[i % ahead] != kWaiting; });
        if (state[i % ahead] == kFailed) {
          done = false;
          break;
        }
      }
      done = take(i, slots[i % ahead]);
      {
        const std::lock_guard<std::mutex> guard(lock);
        state[i % ahead] = kWaiting;
        taken = i + 1;
      }
      freed.notify_one();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace velmora::package
