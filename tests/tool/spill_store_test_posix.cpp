// The store of a bounded diff's sections and bodies: in memory within its
// budget, else in the run's temporary file, which no name leads to; read
// back whole as often as asked; a failed write names the file and the
// system's reason.
#include "publish/spill_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/scratch_folder.h"
#include "support/system_call_faults_posix.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using tool::SpillFile;
using tool::SpillStore;

std::size_t FilesIn(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::string ReadAll(const SpillStore& store) {
  const ByteSource source = store.Source();
  std::string bytes(static_cast<std::size_t>(store.Size()) + 10, '\0');
  std::size_t got = 0;
  // In uneven pieces, as the compressors ask.
  for (std::size_t piece = 1; got < bytes.size(); piece = piece * 3 + 1) {
    const std::size_t n = source(std::span<std::uint8_t>(
        reinterpret_cast<std::uint8_t*>(bytes.data()) + got, std::min(piece, bytes.size() - got)));
    got += n;
    if (n == 0) break;
  }
  bytes.resize(got);
  return bytes;
}

TEST(SpillStoreTest, HoldsWithinItsBudgetAndSpillsTheRest) {
  ScratchFolder folder;
  SpillFile file(folder.Path());
  std::atomic<std::uint64_t> budget{1000};
  const std::string first(800, 'a');
  std::string second(3000, '\0');
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i % 251);
  const auto bytes = [](const std::string& text, std::size_t from, std::size_t n) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + from, n);
  };
  {
    SpillStore held(file, 4096, budget);
    SpillStore spilled(file, 4096, budget);
    SpillStore other(file, 0, budget);
    held.Append(bytes(first, 0, first.size()));
    EXPECT_EQ(budget, 200u);
    // More than the budget has left: to the file, with what it held
    // before, between the pieces of another store.
    spilled.Append(bytes(second, 0, 100));
    other.Append(bytes(first, 0, 10));
    spilled.Append(bytes(second, 100, 300));
    other.Append(bytes(first, 10, 20));
    spilled.Append(bytes(second, 400, second.size() - 400));
    EXPECT_EQ(budget, 200u);
    // Made and gone at once: nothing in the folder to clean up.
    EXPECT_EQ(FilesIn(folder.Path()), 0u);
    EXPECT_EQ(ReadAll(held), first);
    EXPECT_EQ(ReadAll(spilled), second);
    EXPECT_EQ(ReadAll(spilled), second);  // a second body, read again
    EXPECT_EQ(ReadAll(other), first.substr(0, 30));
    ByteVector copy = {1, 2};
    spilled.CopyTo(copy);
    EXPECT_EQ(copy.size(), 2 + second.size());
    EXPECT_EQ(std::string(copy.begin() + 2, copy.end()), second);
  }
  EXPECT_EQ(budget, 1000u);
}

TEST(SpillStoreTest, AFailedWriteSaysWhy) {
  ScratchFolder folder;
  std::atomic<std::uint64_t> budget{0};
  const std::string bytes(5000, 'x');
  const auto all = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  {
    SpillFile file(folder.Path());
    SpillStore store(file, 0, budget);
    SystemCallFaults faults;
    faults.Fail(Call::kPwrite, ENOSPC, 100);
    try {
      store.Append(all);
      ADD_FAILURE() << "a write to a full disk went through";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(
          text.rfind(
              "cannot write the temporary file '" + folder.Path().string() + "/.velmora-spill-", 0),
          0u)
          << text;
      EXPECT_NE(text.find(".tmp': No space left on device"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(FilesIn(folder.Path()), 0u);
  // A folder that cannot take a file: the reason, and nothing made.
  SpillFile nowhere(folder.Path() / "missing");
  SpillStore store(nowhere, 0, budget);
  try {
    store.Append(all.first(1));
    ADD_FAILURE() << "a file was made in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot make a temporary file in '" +
                                         (folder.Path() / "missing").string() +
                                         "': No such file or directory");
  }
}

}  // namespace
}  // namespace velmora::test
