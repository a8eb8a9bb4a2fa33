// The downloader against real web servers: nginx for what a good server
// does, the project's own for what a bad one does. The same cases run on
// POSIX (libcurl) and under Wine (WinHTTP).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "support/scratch_folder.h"
#include "support/test_web.h"
#include "platform/download.h"

namespace velmora::test {
namespace {

using platform::DownloadOutcome;
using platform::DownloadRequest;
using platform::DownloadResult;
using platform::DownloadStart;

// Records what one transfer delivers and can be set to refuse it. Nothing resets the fields, so
// each request gets its own sink, and the tests read them directly once Get has returned.
class StringSink : public platform::DownloadSink {
 public:
  bool Start(const DownloadStart& start) override {
    ++starts;
    first = start;
    return acceptStart;
  }
  bool Write(const void* data, std::size_t size) override {
    // The check comes before the append, so a refused chunk leaves nothing behind: with a limit of
    // 1000 and 800 bytes held, a chunk of 300 is turned down whole and the 800 stay. The default
    // limit is the largest size_t, which no sum here exceeds.
    if (bytes.size() + size > limit) return false;
    bytes.append(static_cast<const char*>(data), size);
    // Called after the append, so a hook already finds the new chunk in bytes.
    if (onWrite) onWrite();
    return true;
  }
  void Progress(std::uint64_t received) override { lastProgress = received; }

  int starts = 0;
  DownloadStart first;
  std::string bytes;
  bool acceptStart = true;
  std::size_t limit = std::string::npos;
  std::uint64_t lastProgress = 0;
  std::function<void()> onWrite;
};

// Repeatable pseudo-random bytes: the same size and seed give the same string, so a failure can be
// reproduced. The content has no simple repetition, so data written at a wrong offset shows up in
// a comparison. The unsigned arithmetic wraps by definition.
std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u + static_cast<std::uint32_t>(seed);
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests use m_web without asking
    // again whether it is available.
    if (!m_web.Available()) GTEST_SKIP() << "no test web servers (VELMORA_TEST_WEB)";
    m_file = Pattern(300000, 1);
    WriteBytes(m_web.Root() / "file.bin", m_file);
  }
  // A new Downloader for each call means no object state passes from one request to the next; a
  // resumed download has only the offset and validator put in its request.
  DownloadResult Get(const DownloadRequest& request, StringSink& sink) {
    platform::Downloader downloader;
    return downloader.Get(request, sink);
  }
  DownloadRequest Request(const std::string& url) const {
    DownloadRequest request;
    request.url = url;
    request.extraCaFile = m_web.CaFile();
    // Short limits keep the stalled case well below the 20 seconds FailuresAreToldApart allows.
    request.lowSpeedSeconds = 3;
    request.connectSeconds = 5;
    return request;
  }

  TestWeb m_web;
  // What file.bin holds when a test begins; a test that rewrites the file on disk leaves this copy
  // as it was.
  std::string m_file;
};

TEST_F(DownloadTest, WholeFileWithItsLengthAndValidator) {
  for (const std::string& url :
       {m_web.Url("file.bin"), m_web.TlsUrl("file.bin"), m_web.MovedUrl("file.bin")}) {
    SCOPED_TRACE(url);
    StringSink sink;
    const DownloadResult result = Get(Request(url), sink);
    EXPECT_EQ(result.outcome, DownloadOutcome::kDone) << result.detail;
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_EQ(result.received, m_file.size());
    EXPECT_TRUE(sink.bytes == m_file);
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.first.offset, 0u);
    EXPECT_EQ(sink.first.fileLength, std::optional<std::uint64_t>(m_file.size()));
    EXPECT_FALSE(sink.first.validator.empty());
  }
}

TEST_F(DownloadTest, EmptyFileStartsTheSinkToo) {
  WriteBytes(m_web.Root() / "empty.bin", "");
  StringSink sink;
  const DownloadResult result = Get(Request(m_web.Url("empty.bin")), sink);
  EXPECT_EQ(result.outcome, DownloadOutcome::kDone) << result.detail;
  EXPECT_EQ(sink.starts, 1);
  EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(DownloadTest, RangeWithTheValidatorGivesTheRest) {
  StringSink whole;
  ASSERT_EQ(Get(Request(m_web.Url("file.bin")), whole).outcome, DownloadOutcome::kDone);
  for (const std::string& url :
       {m_web.Url("file.bin"), m_web.BadUrl("cut", 1 << 30) + "file.bin"}) {
    SCOPED_TRACE(url);
    StringSink first;
    ASSERT_EQ(Get(Request(url), first).outcome, DownloadOutcome::kDone);
    DownloadRequest request = Request(url);
    request.from = 123456;
    // The validator comes from the first answer of the same address, since two servers need not
    // form it alike.
    request.validator = first.first.validator;
    StringSink rest;
    const DownloadResult result = Get(request, rest);
    EXPECT_EQ(result.outcome, DownloadOutcome::kDone) << result.detail;
    EXPECT_EQ(result.httpStatus, 206);
    EXPECT_EQ(rest.first.offset, 123456u);
    // fileLength stays the length of the whole file, 300000, although only 300000 - 123456 =
    // 176544 bytes are sent.
    EXPECT_EQ(rest.first.fileLength, std::optional<std::uint64_t>(m_file.size()));
    EXPECT_TRUE(rest.bytes == m_file.substr(123456));
  }
}

TEST_F(DownloadTest, ChangedFileIsSentWholeAgain) {
  StringSink first;
  ASSERT_EQ(Get(Request(m_web.Url("file.bin")), first).outcome, DownloadOutcome::kDone);
  const std::string changed = Pattern(250000, 2);
  WriteBytes(m_web.Root() / "file.bin", changed);
  // Both writes can fall within one second, and HTTP dates count whole seconds; the added hour
  // makes the modification time differ for certain.
  std::filesystem::last_write_time(
      m_web.Root() / "file.bin",
      std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  DownloadRequest request = Request(m_web.Url("file.bin"));
  request.from = 1000;
  request.validator = first.first.validator;
  StringSink again;
  const DownloadResult result = Get(request, again);
  EXPECT_EQ(result.outcome, DownloadOutcome::kDone) << result.detail;
  EXPECT_EQ(result.httpStatus, 200);
  // Offset 0 despite the requested 1000 tells the receiver to drop what it holds; appending would
  // join the old file's start to the new one.
  EXPECT_EQ(again.first.offset, 0u);
  EXPECT_NE(again.first.validator, first.first.validator);
  EXPECT_TRUE(again.bytes == changed);
}

TEST_F(DownloadTest, FailuresAreToldApart) {
  struct Case {
    std::string url;
    bool withCa;
    DownloadOutcome outcome;
    // 0 means the status is not compared.
    int status;
  };
  const Case cases[] = {
      {m_web.Url("missing.bin"), true, DownloadOutcome::kHttpStatus, 404},
      {m_web.BadUrl("status", 500) + "file.bin", true, DownloadOutcome::kHttpStatus, 500},
      {m_web.LoopUrl() + "file.bin", true, DownloadOutcome::kTooManyRedirects, 0},
      {m_web.RefusedUrl() + "file.bin", true, DownloadOutcome::kNoConnection, 0},
      {m_web.TlsUrl("file.bin"), false, DownloadOutcome::kCertificate, 0},
      {m_web.WrongNameUrl("file.bin"), true, DownloadOutcome::kCertificate, 0},
      {m_web.BadUrl("cut", 5000) + "file.bin", true, DownloadOutcome::kCut, 200},
      {m_web.BadUrl("drop", 0) + "file.bin", true, DownloadOutcome::kBadResponse, 0},
      {m_web.BadUrl("garbage", 0) + "file.bin", true, DownloadOutcome::kBadResponse, 0},
      {m_web.BadUrl("stall", 5000) + "file.bin", true, DownloadOutcome::kTimedOut, 200},
      {"ftp://127.0.0.1/file.bin", true, DownloadOutcome::kBadResponse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DownloadRequest request = Request(c.url);
    if (!c.withCa) request.extraCaFile.clear();
    StringSink sink;
    const auto started = std::chrono::steady_clock::now();
    const DownloadResult result = Get(request, sink);
    EXPECT_EQ(result.outcome, c.outcome)
        << platform::DownloadOutcomeText(result.outcome) << ": " << result.detail;
    if (c.status != 0) {
      EXPECT_EQ(result.httpStatus, c.status);
    }
    // These two break off inside the body, so some bytes may have arrived. For the others the sink
    // must stay empty, which also keeps the body of a 404 or 500 page out of it.
    if (c.outcome != DownloadOutcome::kCut && c.outcome != DownloadOutcome::kTimedOut) {
      EXPECT_TRUE(sink.bytes.empty());
    }
    // A stall ends within a few windows, not never.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

TEST_F(DownloadTest, SinkAndCancelStopTheTransfer) {
  StringSink refusing;
  refusing.acceptStart = false;
  EXPECT_EQ(Get(Request(m_web.Url("file.bin")), refusing).outcome, DownloadOutcome::kStoppedBySink);
  EXPECT_TRUE(refusing.bytes.empty());

  StringSink limited;
  limited.limit = 1000;
  EXPECT_EQ(Get(Request(m_web.Url("file.bin")), limited).outcome, DownloadOutcome::kStoppedBySink);
  EXPECT_LE(limited.bytes.size(), 1000u);

  // The slow names send a little at a time; cancelled from another thread
  // once the first bytes are in.
  std::atomic<bool> cancel{false};
  DownloadRequest request = Request(m_web.SlowUrl("file.bin"));
  request.cancel = &cancel;
  StringSink cancelled;
  // The flag is set inside Write, during Get, so it has to be atomic and outlive the call.
  cancelled.onWrite = [&] { cancel = true; };
  const auto started = std::chrono::steady_clock::now();
  const DownloadResult result = Get(request, cancelled);
  EXPECT_EQ(result.outcome, DownloadOutcome::kCancelled) << result.detail;
  EXPECT_LT(cancelled.bytes.size(), m_file.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::test
