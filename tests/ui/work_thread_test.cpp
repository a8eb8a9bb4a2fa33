// The work thread on the scripted host: what the work hands over runs on
// the window's thread in the order it was handed over, a call blocks the
// work until it has run, the window is served while the work runs, and
// failures reach whoever waits for them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "doubles/recording_message_box.h"
#include "doubles/scripted_host.h"
#include "ui/work_thread.h"

namespace velmora::ui {
namespace {

TEST(WorkThread, HandedOverCallsRunOnTheWindowThreadInOrder) {
  ScriptedHost host;
  CWorkThread work(host);
  const std::thread::id window = std::this_thread::get_id();
  std::vector<std::string> ran;  // touched on the window's thread only
  bool othersOnWindowThread = true;
  std::thread::id workThread;
  auto note = [&](const char* what) {
    if (std::this_thread::get_id() != window) othersOnWindowThread = false;
    ran.push_back(what);
  };
  work.Run([&] {
    workThread = std::this_thread::get_id();
    work.Call([&] { note("call 1"); });
    work.PostLatest([&] { note("posted"); });
    work.Call([&] { note("call 2"); });
    work.PostLatest([&] { note("posted last"); });
  });
  // The last post ran before Run returned.
  EXPECT_EQ(ran, (std::vector<std::string>{"call 1", "posted", "call 2", "posted last"}));
  EXPECT_TRUE(othersOnWindowThread);
  EXPECT_NE(workThread, window);
  EXPECT_EQ(host.AnswerUntilCount(), 1);
}

TEST(WorkThread, WindowIsServedWhileTheWorkRuns) {
  ScriptedHost host;
  CWorkThread work(host);
  std::atomic<bool> released{false};
  host.WhileWorking([&](ScriptedHost&) { released = true; });
  // The work ends only once the window's thread has done something else.
  work.Run([&] {
    while (!released) std::this_thread::yield();
  });
  EXPECT_TRUE(released);
}

TEST(WorkThread, BoxesFromTheWorkAreShownOnTheWindowThreadAndBlockIt) {
  ScriptedHost host;
  CWorkThread work(host);
  RecordingMessageBox target;
  CWorkThreadMessages messages(work, target);
  std::vector<std::size_t> seenByWork;
  work.Run([&] {
    messages.ShowError("first");
    seenByWork.push_back(target.Messages().size());
    messages.ShowError("second");
    seenByWork.push_back(target.Messages().size());
  });
  EXPECT_EQ(target.Texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seenByWork, (std::vector<std::size_t>{1, 2}));
  // Outside a run the box is shown at once.
  messages.ShowError("third");
  EXPECT_EQ(target.Messages().size(), 3u);
}

TEST(WorkThread, FailuresReachWhoeverWaits) {
  ScriptedHost host;
  CWorkThread work(host);
  // A failed call fails the work's Call, not the window.
  std::string caught;
  work.Run([&] {
    try {
      work.Call([] { throw std::runtime_error("in a call"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "in a call");
  // A failed work fails Run once the thread has ended; the next run works.
  EXPECT_THROW(work.Run([] { throw std::runtime_error("in the work"); }), std::runtime_error);
  bool ran = false;
  work.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmora::ui
