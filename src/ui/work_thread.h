// Long work off the window's thread, so that the window keeps repainting
// and answering while it runs. The work's own calls into the window (its
// message boxes, its progress) are handed to the window's thread, the
// only one that may touch the window; a message box still blocks the work
// until it is dismissed, as it would on one thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "run/message_box.h"
#include "ui/dialog_host.h"

namespace velmora::ui {

class CWorkThread {
 public:
  explicit CWorkThread(DialogHost& host) : m_host(host) {}
  CWorkThread(const CWorkThread&) = delete;
  CWorkThread& operator=(const CWorkThread&) = delete;

  // Runs work on a thread of its own while the host keeps the window
  // answering, and returns once work has returned and every call it handed
  // over has run; rethrows what work threw. On the window's thread, one
  // work at a time.
  void Run(const std::function<void()>& work);

  // From the work: runs call on the window's thread and returns once it
  // has run there (rethrowing what it threw). Outside Run, or on the
  // window's thread, call runs at once.
  void Call(const std::function<void()>& call);

  // From the work: has call run on the window's thread soon, without
  // waiting for it. A call posted earlier that has not run yet is dropped:
  // only the latest progress is worth drawing.
  void PostLatest(std::function<void()> call);

 private:
  // On the window's thread: runs what the work handed over; true once the
  // work has finished and nothing is left to run.
  bool RunHandedOver();
  bool OnWindowThread() const;
  void Wake();

  DialogHost& m_host;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_running = false;  // between the start and the end of Run
  bool m_finished = false;
  std::thread::id m_windowThread;
  const std::function<void()>* m_call = nullptr;  // a Call waiting to run
  std::exception_ptr m_callFailure;
  bool m_callDone = false;
  std::function<void()> m_latest;
};

// Message boxes shown through the work thread: from the work, each is
// drawn by target on the window's thread.
class CWorkThreadMessages final : public MessageBoxSink {
 public:
  CWorkThreadMessages(CWorkThread& work, MessageBoxSink& target) : m_work(work), m_target(target) {}
  void Show(const MessageBoxRequest& request) override {
    m_work.Call([this, &request] { m_target.Show(request); });
  }

 private:
  CWorkThread& m_work;
  MessageBoxSink& m_target;
};

}  // namespace velmora::ui
