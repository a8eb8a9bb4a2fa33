/*
 * Cuts the files of each tree into blocks, puts the blocks not stored yet into one new pack, and
 * writes a signed manifest per tree. PublishTrees first fills a map from content hash to stored
 * piece out of the manifests already in the folder, then reads the trees in turn. Blocks missing
 * from the map wait in a batch that worker threads compress and the calling thread appends. The
 * trees of one call share the map, so a later tree reuses what an earlier one stored. New
 * manifests stay in memory until the pack has its final name.
 */
#include "publish_trees.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "install/release_folder.h"
#include "install/settings.h"
#include "patch/manifest.h"
#include "patch/store_pack.h"
#include "platform/file.h"
#include "platform/folder_walk.h"

namespace velmora::tool {

namespace {

// An empty folder stays empty, since a separator added to it would turn a relative path into one
// from the root.
std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != platform::DirectorySeparator()) {
    folder += platform::DirectorySeparator();
  }
  return folder;
}

// The pack this publish adds, written beside its name until it is whole.
class NewPack {
 public:
  NewPack(std::string path, std::uint32_t number) : m_path(std::move(path)), m_number(number) {}
  // An unfinished pack is removed with its staged file.
  ~NewPack() = default;
  NewPack(const NewPack&) = delete;
  NewPack& operator=(const NewPack&) = delete;

  PieceRef Append(const ContentHashValue& hash, const std::vector<std::uint8_t>& piece) {
    // The file is created by the first piece, so a publish that brings no new block leaves no pack
    // behind.
    if (!m_file) {
      platform::SystemError error;
      m_file = platform::StagedFile::Create(m_path + ".part", m_path, &error);
      if (!m_file) {
        throw std::runtime_error(m_path +
                                 ".part: cannot be created: " + platform::SystemErrorText(error));
      }
    }
    if (!m_file->Content().Write(piece.data(), piece.size())) {
      throw std::runtime_error(m_path + ".part: cannot be written: " +
                               platform::SystemErrorText(m_file->Content().LastError()));
    }
    // A piece's offset is the length before it is added: pieces of 100 and 50 bytes get offsets 0
    // and 100, and m_length ends at 150.
    const PieceRef ref{hash, m_number, m_length, static_cast<std::uint32_t>(piece.size())};
    m_length += piece.size();
    return ref;
  }

  // Runs after the last Append. The staged file takes its final name only once finishing and
  // syncing have succeeded; with nothing appended there is nothing to do.
  void Commit() {
    if (!m_file) return;
    platform::SystemError error;
    if (!m_file->Finish(&error) || !platform::SyncPaths({m_path + ".part"}, nullptr, &error)) {
      throw std::runtime_error(m_path +
                               ".part: cannot be written: " + platform::SystemErrorText(error));
    }
    if (!m_file->Place(&error)) {
      throw std::runtime_error(
          m_path + ": cannot be renamed into place: " + platform::SystemErrorText(error));
    }
    m_file.reset();
  }

 private:
  std::string m_path;
  std::uint32_t m_number;
  std::uint64_t m_length = 0;
  std::unique_ptr<platform::StagedFile> m_file;
};

// A block waiting for compression. entry and block are indexes into the entries of the tree being
// read, since a pointer would dangle when that vector grows; piece is empty until flush fills it.
struct PendingBlock {
  std::size_t entry = 0;
  std::size_t block = 0;
  ContentHashValue hash{};
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> piece;
};

}  // namespace

std::vector<PublishedTree> PublishTrees(const std::string& releaseDirText,
                                        const std::vector<std::string>& trees, const SecretKey& key,
                                        const TreePublishOptions& options) {
  const std::string releaseDir = WithSeparator(releaseDirText);
  const std::string storeDir = releaseDir + platform::SystemSeparators(kStoreFolder);
  platform::CreateOneDirectory(releaseDir.substr(0, releaseDir.size() - 1));
  platform::CreateOneDirectory(storeDir.substr(0, storeDir.size() - 1));

  // What the store holds already, learnt from the manifests that use it.
  const PublisherKeys ownKey(std::vector<PublicKey>{key.Public()});
  std::map<ContentHashValue, PieceRef> known;
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(releaseDir.substr(0, releaseDir.size() - 1), &entries);
  for (const platform::FolderEntry& file : entries) {
    if (!file.name.starts_with("manifest") || !file.name.ends_with(".vlmf")) continue;
    ManifestError error;
    const std::unique_ptr<ManifestReader> reader =
        ManifestReader::Open(releaseDir + file.name, ownKey, options.game, std::nullopt, &error);
    if (!reader) throw std::runtime_error(file.name + ": " + ManifestErrorText(error));
    ManifestEntry entry;
    while (reader->Next(&entry)) {
      // emplace keeps the first reference when several manifests list the same hash.
      for (const PieceRef& piece : entry.blocks) known.emplace(piece.hash, piece);
    }
    // Next returns false at the end and on an error alike, so the two are told apart here.
    if (reader->Error())
      throw std::runtime_error(file.name + ": " + ManifestErrorText(*reader->Error()));
  }
  std::uint32_t packNumber = 1;
  entries.clear();
  platform::ListFolder(storeDir.substr(0, storeDir.size() - 1), &entries);
  for (const platform::FolderEntry& file : entries) {
    // Leftover .part names count too, so the new pack does not take the number of an unfinished
    // one. Numbers 1 and 3 give 4: gaps are not filled.
    const std::string_view name = std::string_view(file.name).substr(
        0, file.name.ends_with(".part") ? file.name.size() - 5 : file.name.size());
    if (const auto number = PackNumberOfName(name)) packNumber = std::max(packNumber, *number + 1);
  }
  NewPack pack(storeDir + PackFileName(packNumber), packNumber);

  struct TreeManifest {
    PublishedTree published;
    std::vector<ManifestEntry> entries;
  };
  std::vector<TreeManifest> manifests;
  // With 0 threads no worker would start, and flush would append pieces left empty.
  const unsigned threads = std::max(1u, options.threads);
  std::vector<PendingBlock> pending;
  // Compresses what is pending on every thread, then appends it in order,
  // so the pack follows the tree order.
  auto flush = [&](TreeManifest& tree) {
    std::vector<std::thread> workers;
    // Worker t takes every threads-th block from t on: with 4 threads and 6 blocks, worker 0
    // compresses blocks 0 and 4. No two workers touch the same element, so no lock is needed.
    for (unsigned t = 0; t < threads && t < pending.size(); ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = t; i < pending.size(); i += threads) {
          pending[i].piece = CompressPiece(pending[i].bytes, options.level);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (PendingBlock& block : pending) {
      PieceRef& ref = tree.entries[block.entry].blocks[block.block];
      if (const auto found = known.find(block.hash); found != known.end()) {
        ref = found->second;  // the same block twice in this batch
        continue;
      }
      ref = pack.Append(block.hash, block.piece);
      known.emplace(block.hash, ref);
      // A new block counts for the tree that brings it first, at its compressed size, while
      // published.bytes counts whole files uncompressed.
      ++tree.published.newBlocks;
      tree.published.newStoredBytes += block.piece.size();
    }
    pending.clear();
  };

  for (const std::string& treeText : trees) {
    const std::string tree = WithSeparator(treeText);
    const std::optional<PackedVersion> version = ReadInstalledVersion(tree);
    if (!version) throw std::runtime_error(treeText + ": no version in var/kiv/update.ini");
    TreeManifest& manifest = manifests.emplace_back();
    manifest.published.version = *version;
    platform::TreeWalk walk(tree);
    std::string name;
    platform::EntryKind kind = platform::EntryKind::kOther;
    std::vector<std::uint8_t> buffer;
    while (walk.Next(&name, &kind)) {
      if (kind != platform::EntryKind::kFile) {
        throw std::runtime_error(treeText + ": " + name + " is not a file (a link or a device)");
      }
      if (auto problem = CheckManifestName(name)) {
        throw std::runtime_error(treeText + ": " + name + ": " + *problem);
      }
      const std::string path = tree + platform::SystemSeparators(name);
      platform::SystemError error;
      const std::unique_ptr<platform::ReadAtFile> file = platform::ReadAtFile::Open(path, &error);
      const std::optional<std::uint64_t> size = file ? file->Length() : std::nullopt;
      if (!size) {
        throw std::runtime_error(path + ": cannot be read: " + platform::SystemErrorText(error));
      }
      ManifestEntry& entry = manifest.entries.emplace_back();
      entry.name = name;
      entry.size = *size;
      // Sized up front, because flush fills the slots by index, possibly while later blocks of the
      // file are still being read.
      entry.blocks.resize(BlockCountOf(*size));
      ContentHash whole;
      for (std::size_t index = 0; index < entry.blocks.size(); ++index) {
        const std::uint32_t length = BlockLengthOf(*size, index);
        buffer.resize(length);
        if (file->ReadAt(std::uint64_t{index} * manifest::kBlockSize, buffer.data(), length) !=
            length) {
          throw std::runtime_error(path + ": cannot be read whole");
        }
        // The file's hash covers its blocks in order, so even a block the store holds is read and
        // added.
        whole.Update(buffer);
        const ContentHashValue hash = ContentHash::Of(buffer);
        if (const auto found = known.find(hash); found != known.end()) {
          entry.blocks[index] = found->second;
          continue;
        }
        entry.blocks[index].hash = hash;
        pending.push_back({manifest.entries.size() - 1, index, hash, buffer, {}});
        // Bounds the blocks held in memory: 4 threads flush at 8 blocks, two for each worker.
        if (pending.size() >= std::size_t{2} * threads) flush(manifest);
      }
      entry.hash = whole.Final();
      manifest.published.files += 1;
      manifest.published.bytes += *size;
    }
    // The rest must go before the next tree starts, as the pending indexes refer to this tree's
    // entries.
    flush(manifest);
  }
  // The pack is in place before the first manifest is written, so no manifest names a piece of a
  // pack that is still unfinished.
  pack.Commit();
  platform::SyncDirectory(storeDir.substr(0, storeDir.size() - 1));

  std::vector<PublishedTree> published;
  for (TreeManifest& manifest : manifests) {
    ManifestWriter writer(releaseDir + ManifestFileName(manifest.published.version), options.game,
                          manifest.published.version, manifest.entries.size());
    for (const ManifestEntry& entry : manifest.entries) writer.Add(entry);
    writer.Finish(key);
    published.push_back(manifest.published);
  }
  platform::SyncDirectory(releaseDir.substr(0, releaseDir.size() - 1));
  return published;
}

}  // namespace velmora::tool
