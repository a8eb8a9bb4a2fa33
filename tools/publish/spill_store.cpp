/*
 * Keeps a store's bytes in memory while its own limit and the shared budget allow, then moves them
 * to a temporary file that several stores append to. Since other stores may write in between, a
 * store remembers its bytes as extents, runs of the file, and Source walks them in order.
 * SpillFile does its file work under one lock, and the budget is a shared atomic. Appending must
 * be over before a source is read, because sources look at the store's live state.
 */
#include "publish/spill_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "publish/publish.h"

namespace velmora::tool {

namespace {

// Pieces written at a time, so that a store's extents stay few while
// stores on other threads append between them.
constexpr std::size_t kWritePiece = std::size_t{4} << 20;

}  // namespace

std::uint64_t SpillFile::Append(std::span<const std::uint8_t> bytes) {
  const std::lock_guard<std::mutex> lock(m_lock);
  if (!m_file) {
    platform::SystemError error;
    m_file = platform::TemporaryFile::Create(Utf8FromPath(m_folder), ".velmora-spill-", &error);
    if (!m_file) {
      throw std::runtime_error("cannot make a temporary file in '" + Utf8FromPath(m_folder) +
                               "': " + platform::SystemErrorText(error));
    }
  }
  // The size before the append is where these bytes start. It holds only because the lock covers
  // both steps: another thread appending in between would make the offset point at its bytes.
  const std::uint64_t offset = m_file->Size();
  if (!m_file->Append(bytes.data(), bytes.size())) {
    throw std::runtime_error("cannot write the temporary file '" + m_file->Path() +
                             "': " + platform::SystemErrorText(m_file->LastError()));
  }
  return offset;
}

void SpillFile::Read(std::uint64_t offset, std::span<std::uint8_t> into) {
  const std::lock_guard<std::mutex> lock(m_lock);
  // A read that comes back short is a failure too, so a caller never goes on with a partly filled
  // buffer.
  if (!m_file || m_file->ReadAt(offset, into.data(), into.size()) != into.size()) {
    const std::string reason = m_file && m_file->LastError()
                                   ? platform::SystemErrorText(m_file->LastError())
                                   : std::string("it ended early");
    throw std::runtime_error("cannot read the temporary file '" +
                             (m_file ? m_file->Path() : Utf8FromPath(m_folder)) + "': " + reason);
  }
}

SpillStore::SpillStore(SpillFile& file, std::size_t inMemory, std::atomic<std::uint64_t>& budget)
    : m_file(file), m_inMemory(inMemory), m_budget(budget) {}

// Gives back what the store still holds. After a spill m_taken is zero, so nothing is returned
// twice.
SpillStore::~SpillStore() { m_budget += m_taken; }

void SpillStore::Spill() {
  // Set before the call to Append below, which would otherwise try memory again instead of writing
  // to the file.
  m_spilled = true;
  const ByteVector held = std::move(m_bytes);
  m_bytes = ByteVector();
  // Append counts the held bytes again as it writes them, so they are taken off first: with 60
  // held, the size goes 60, 0, 60.
  m_size -= held.size();
  Append(held);
  m_budget += m_taken;
  m_taken = 0;
}

void SpillStore::Append(std::span<const std::uint8_t> bytes) {
  if (!m_spilled) {
    // Taken from the budget before the bytes are held, so that stores on
    // other threads see it gone.
    std::uint64_t left = m_budget.load();
    bool taken = false;
    // A failed exchange reloads left, so both limits are tested again with the current budget.
    // With a limit of 100 and 60 held, appending 50 fails the first test; taken stays false and
    // the store spills.
    while (m_bytes.size() + bytes.size() <= m_inMemory && left >= bytes.size() &&
           !(taken = m_budget.compare_exchange_weak(left, left - bytes.size()))) {
    }
    if (taken) {
      m_taken += bytes.size();
      m_size += bytes.size();
      m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
      return;
    }
    Spill();
  }
  for (std::size_t at = 0; at < bytes.size(); at += kWritePiece) {
    const std::span<const std::uint8_t> piece =
        bytes.subspan(at, std::min(kWritePiece, bytes.size() - at));
    const std::uint64_t offset = m_file.Append(piece);
    // A piece that starts where the last extent ends extends it: {0, 60} followed by 50 bytes at
    // 60 becomes {0, 110}. If another store wrote in between, a new extent begins.
    if (!m_extents.empty() && m_extents.back().offset + m_extents.back().size == offset) {
      m_extents.back().size += piece.size();
    } else {
      m_extents.push_back({offset, piece.size()});
    }
    m_size += piece.size();
  }
}

ByteSource SpillStore::Source() const {
  if (!m_spilled) {
    return [this, at = std::size_t{0}](std::span<std::uint8_t> into) mutable {
      const std::size_t take = std::min(into.size(), m_bytes.size() - at);
      std::memcpy(into.data(), m_bytes.data() + at, take);
      at += take;
      return take;
    };
  }
  // The position lives in the closure, so each source reads independently, but the store must
  // outlive it. With extents of 10 and 5 bytes, a 12-byte request takes 10 and 2, the next gets 3,
  // and then 0 marks the end.
  return [this, extent = std::size_t{0},
          within = std::uint64_t{0}](std::span<std::uint8_t> into) mutable {
    std::size_t got = 0;
    while (got < into.size() && extent < m_extents.size()) {
      const Extent& part = m_extents[extent];
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, part.size - within));
      m_file.Read(part.offset + within, into.subspan(got, take));
      got += take;
      within += take;
      if (within == part.size) {
        ++extent;
        within = 0;
      }
    }
    return got;
  };
}

void SpillStore::CopyTo(ByteVector& out) const {
  const ByteSource source = Source();
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(m_size));
  source(std::span<std::uint8_t>(out.data() + start, static_cast<std::size_t>(m_size)));
}

std::filesystem::path SpillFolderFor(const std::string& out) {
  const std::filesystem::path folder = PathFromUtf8(out).parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace velmora::tool
