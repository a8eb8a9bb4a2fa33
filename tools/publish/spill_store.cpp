#include "publish/spill_store.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "publish/publish.h"

namespace velmora::tool {

SpillStore::SpillStore(std::filesystem::path folder, std::size_t inMemory,
                       std::atomic<std::uint64_t>& budget)
    : m_folder(std::move(folder)), m_inMemory(inMemory), m_budget(budget) {}

SpillStore::~SpillStore() {
  m_budget += m_taken;
  m_file.reset();
  if (!m_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
  }
}

void SpillStore::Spill() {
  // A name no other run picks: created only where nothing is, so that a
  // name already there is passed over, never written into.
  std::random_device seed;
  for (int attempt = 0; attempt < 16 && !m_file; ++attempt) {
    const auto tag = (std::uint64_t{seed()} << 32) | seed();
    char name[64];
    std::snprintf(name, sizeof name, ".velmora-spill-%016llx.tmp",
                  static_cast<unsigned long long>(tag));
    const std::filesystem::path path = m_folder / name;
    platform::SystemError error;
    m_file = platform::File::Open(Utf8FromPath(path), platform::File::Mode::kCreateNew, &error);
    if (m_file) {
      m_path = path;
    } else if (attempt == 15 || !std::filesystem::exists(path)) {
      throw std::runtime_error("cannot make a temporary file in '" + Utf8FromPath(m_folder) +
                               "': " + OpenProblemText(error));
    }
  }
  if (!m_file->Write(m_bytes.data(), m_bytes.size())) {
    throw std::runtime_error("cannot write the temporary file '" + Utf8FromPath(m_path) +
                             "': " + platform::SystemErrorText(m_file->LastError()));
  }
  ByteVector().swap(m_bytes);
  m_budget += m_taken;
  m_taken = 0;
}

void SpillStore::Seal() {
  if (m_file && !m_file->Close()) {
    throw std::runtime_error("cannot write the temporary file '" + Utf8FromPath(m_path) +
                             "': " + platform::SystemErrorText(m_file->LastError()));
  }
  m_file.reset();
}

void SpillStore::Append(std::span<const std::uint8_t> bytes) {
  m_size += bytes.size();
  if (m_path.empty()) {
    // Taken from the budget before the bytes are held, so that stores on
    // other threads see it gone.
    std::uint64_t left = m_budget.load();
    bool taken = false;
    while (m_bytes.size() + bytes.size() <= m_inMemory && left >= bytes.size() &&
           !(taken = m_budget.compare_exchange_weak(left, left - bytes.size()))) {
    }
    if (taken) {
      m_taken += bytes.size();
      m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
      return;
    }
    Spill();
  }
  if (!m_file->Write(bytes.data(), bytes.size())) {
    throw std::runtime_error("cannot write the temporary file '" + Utf8FromPath(m_path) +
                             "': " + platform::SystemErrorText(m_file->LastError()));
  }
}

ByteSource SpillStore::Source() {
  if (m_path.empty()) {
    return [this, at = std::size_t{0}](std::span<std::uint8_t> into) mutable {
      const std::size_t take = std::min(into.size(), m_bytes.size() - at);
      std::memcpy(into.data(), m_bytes.data() + at, take);
      at += take;
      return take;
    };
  }
  Seal();
  platform::SystemError error;
  std::shared_ptr<platform::File> reader(
      platform::File::Open(Utf8FromPath(m_path), platform::File::Mode::kRead, &error));
  if (!reader) {
    throw std::runtime_error("cannot read the temporary file '" + Utf8FromPath(m_path) +
                             "': " + OpenProblemText(error));
  }
  return [reader, path = m_path](std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
      const std::size_t piece = reader->Read(into.data() + got, into.size() - got);
      if (piece == 0) break;
      got += piece;
    }
    if (got < into.size() && reader->LastError()) {
      throw std::runtime_error("cannot read the temporary file '" + Utf8FromPath(path) +
                               "': " + platform::SystemErrorText(reader->LastError()));
    }
    return got;
  };
}

void SpillStore::CopyTo(ByteVector& out) {
  const ByteSource source = Source();
  const std::size_t start = out.size();
  out.resize(start + m_size);
  if (source(std::span<std::uint8_t>(out.data() + start, m_size)) != m_size) {
    throw std::runtime_error("the temporary file '" + Utf8FromPath(m_path) + "' ended early");
  }
}

std::filesystem::path SpillFolderFor(const std::string& out) {
  const std::filesystem::path folder = PathFromUtf8(out).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace velmora::tool
