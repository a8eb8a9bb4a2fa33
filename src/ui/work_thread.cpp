#include "ui/work_thread.h"

#include <system_error>
#include <utility>

namespace velmora::ui {

bool CWorkThread::OnWindowThread() const {
  return !m_running || std::this_thread::get_id() == m_windowThread;
}

void CWorkThread::Wake() {
  m_changed.notify_all();
  m_host.WakeAnswering();
}

void CWorkThread::Run(const std::function<void()>& work) {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
    m_finished = false;
    m_windowThread = std::this_thread::get_id();
  }
  std::exception_ptr failure;
  std::thread thread;
  try {
    thread = std::thread([this, &work, &failure] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
      }
      Wake();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the work is done on this thread all the same,
    // and the window waits for it.
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_running = false;
    }
    work();
    return;
  }
  std::exception_ptr windowFailure;
  try {
    m_host.AnswerUntil([this] { return RunHandedOver(); });
  } catch (...) {
    // The work may be waiting for a call: serve it without the window's
    // messages, or the thread could never be joined.
    windowFailure = std::current_exception();
  }
  for (;;) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_finished || (m_call && !m_callDone) || m_latest; });
    lock.unlock();
    if (RunHandedOver()) break;
  }
  thread.join();
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }
  if (windowFailure) std::rethrow_exception(windowFailure);
  if (failure) std::rethrow_exception(failure);
}

bool CWorkThread::RunHandedOver() {
  std::function<void()> latest;
  const std::function<void()>* call = nullptr;
  bool finished = false;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    latest = std::exchange(m_latest, nullptr);
    if (!m_callDone) call = m_call;
    finished = m_finished;
  }
  // What was posted came before the call that waits now.
  if (latest) latest();
  if (call) {
    std::exception_ptr failure;
    try {
      (*call)();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_callFailure = std::move(failure);
      m_callDone = true;
    }
    m_changed.notify_all();
  }
  // Once the work has finished nothing more can be handed over.
  return finished;
}

void CWorkThread::Call(const std::function<void()>& call) {
  if (OnWindowThread()) {
    call();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_call = &call;
    m_callDone = false;
  }
  Wake();
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_callDone; });
    m_call = nullptr;
    failure = std::exchange(m_callFailure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void CWorkThread::PostLatest(std::function<void()> call) {
  if (OnWindowThread()) {
    call();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_latest = std::move(call);
  }
  Wake();
}

}  // namespace velmora::ui
