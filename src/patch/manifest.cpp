/*
 * Turns file entries into a signed little-endian byte stream and back. The writer emits the header
 * in its constructor, takes the entries through Add and is closed by Finish, which signs the hash
 * of the same buffers that went to the file. Reading runs one Cursor over the signed part twice:
 * Open parses, hashes and verifies it whole and rewinds, then Next parses it again entry by entry
 * and compares the content hash at the end. A field or rule changed on one side needs the same
 * change on the other.
 */
#include "patch/manifest.h"

#include <algorithm>
#include <stdexcept>

#include "patch/format2/layout.h"
#include "patch/package2_signature.h"
#include "patch/format1/layout.h"
#include "patch/section_name.h"
#include "platform/folder_walk.h"
#include "platform/file.h"

namespace velmora {

namespace mf = manifest;

// The piece in which manifests are read and written.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Rounds up without adding to size, so a size near the 64-bit limit cannot wrap: 0 bytes give 0
// blocks, 4 MiB gives 1, 4 MiB and one byte gives 2.
std::uint64_t BlockCountOf(std::uint64_t size) {
  return size / mf::kBlockSize + (size % mf::kBlockSize != 0 ? 1 : 0);
}

// index must be below BlockCountOf(size), or size - start wraps around. For 5 MiB, block 0 is 4
// MiB long and block 1 is the remaining 1 MiB.
std::uint32_t BlockLengthOf(std::uint64_t size, std::uint64_t index) {
  const std::uint64_t start = index * mf::kBlockSize;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(mf::kBlockSize, size - start));
}

std::optional<std::string> CheckManifestName(std::string_view name) {
  if (name.size() > mf::kMaxNameLength) return "the Name is longer than 4096 bytes";
  if (auto problem = CheckSectionName(std::string(name))) return problem;
  if (name.find('\\') != std::string_view::npos) return "the Name holds a '\\'";
  // No control byte either: a Name is shown in the player's texts, whose
  // own line breaks must stay the only ones.
  for (const char c : name) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 text as
    // negative and refuse them as control bytes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "the Name holds a control byte";
  }
  std::size_t start = 0;
  // The bound is <= so that an empty last component is seen too: for "a/", start becomes 2, the
  // size, and the empty part found there is refused. An empty Name fails the same way in the first
  // round. After the last component, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return "the Name has an empty, '.' or '..' component";
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  package::WriteLe32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

void PutLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  package2::WriteLe64(bytes, value);
  out.insert(out.end(), bytes, bytes + 8);
}

// Whether next may follow previous: later in tree order, and previous no
// folder of it.
bool FollowsInTreeOrder(std::string_view previous, std::string_view next) {
  // An empty previous stands for "no entry yet"; it cannot be a real one, since CheckManifestName
  // refuses an empty Name.
  if (previous.empty()) return true;
  // Strictly less, so the same Name twice in a row is refused as well.
  if (platform::CompareTreeOrder(previous, next) != std::strong_ordering::less) return false;
  // After "data", "data/a.txt" is refused, because "data" would have to be a file and a folder at
  // once. The test for '/' keeps "data2" from being taken for something inside "data".
  return !(next.size() > previous.size() && next.substr(0, previous.size()) == previous &&
           next[previous.size()] == '/');
}

}  // namespace

// path is the final name, while file is staged at path + ".part". previous and added carry the
// order and the count from one Add to the next.
struct ManifestWriter::State {
  std::string path;
  std::unique_ptr<platform::StagedFile> file;
  PrehashedMessage message{mf::kSignedPrefix};
  std::uint64_t fileCount = 0;
  std::uint64_t added = 0;
  std::string previous;
  std::vector<std::uint8_t> bytes;

  // Hashes and writes the same buffer, so the signature covers just what the file holds. The
  // signature block itself must not pass through here, or it would become part of the message it
  // signs.
  void Emit() {
    message.Update(bytes);
    if (!file->Content().Write(bytes.data(), bytes.size())) {
      throw std::runtime_error(
          path + ": cannot be written: " + platform::SystemErrorText(file->Content().LastError()));
    }
    bytes.clear();
  }
};

// Checks the game's length before a file is created. The fields go out in the order ReadHeader
// takes them: 28 fixed bytes, then the game's identity.
ManifestWriter::ManifestWriter(std::string path, std::string_view game, PackedVersion version,
                               std::uint64_t fileCount)
    : m_state(std::make_unique<State>()) {
  if (game.empty() || game.size() > mf::kMaxGameLength) {
    throw std::invalid_argument("the game's identity must be 1 to 255 bytes");
  }
  m_state->path = std::move(path);
  m_state->fileCount = fileCount;
  platform::SystemError error;
  m_state->file = platform::StagedFile::Create(m_state->path + ".part", m_state->path, &error);
  if (!m_state->file) {
    throw std::runtime_error(m_state->path +
                             ".part: cannot be created: " + platform::SystemErrorText(error));
  }
  std::vector<std::uint8_t>& out = m_state->bytes;
  PutLe32(out, mf::kMagic);
  PutLe32(out, mf::kFormat);
  PutLe32(out, version.Value());
  PutLe32(out, mf::kBlockSize);
  PutLe64(out, fileCount);
  PutLe32(out, static_cast<std::uint32_t>(game.size()));
  out.insert(out.end(), game.begin(), game.end());
  m_state->Emit();
}

// Defined here, where State is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
ManifestWriter::~ManifestWriter() = default;

void ManifestWriter::Add(const ManifestEntry& entry) {
  State& state = *m_state;
  // The count is already written and hashed with the header, so it cannot be raised afterwards.
  if (state.added == state.fileCount) throw std::invalid_argument("more entries than announced");
  if (auto problem = CheckManifestName(entry.name)) {
    throw std::invalid_argument(entry.name + ": " + *problem);
  }
  if (!FollowsInTreeOrder(state.previous, entry.name)) {
    throw std::invalid_argument(entry.name + ": not in tree order after " + state.previous);
  }
  // The number of blocks is not stored: ReadEntry derives it from the size, and a wrong number
  // here would shift everything after this entry.
  if (entry.blocks.size() != BlockCountOf(entry.size)) {
    throw std::invalid_argument(entry.name + ": wrong number of blocks");
  }
  std::vector<std::uint8_t>& out = state.bytes;
  PutLe32(out, static_cast<std::uint32_t>(entry.name.size()));
  out.insert(out.end(), entry.name.begin(), entry.name.end());
  PutLe64(out, entry.size);
  out.insert(out.end(), entry.hash.begin(), entry.hash.end());
  for (const PieceRef& piece : entry.blocks) {
    // The entry's head is already in the buffer when this throws, so a writer whose Add threw must
    // be dropped, not given another entry.
    if (piece.storedLength == 0 || piece.storedLength > mf::kMaxStoredLength) {
      throw std::invalid_argument(entry.name + ": a piece of a wrong length");
    }
    // A single block is the whole file, so its hash would repeat entry.hash; it is left out and
    // ReadEntry fills it in from there.
    if (entry.blocks.size() > 1) out.insert(out.end(), piece.hash.begin(), piece.hash.end());
    PutLe32(out, piece.pack);
    PutLe64(out, piece.offset);
    PutLe32(out, piece.storedLength);
  }
  state.previous = entry.name;
  ++state.added;
  // Entries gather until about 1 MiB is due, which saves small writes; whatever is left over goes
  // out in Finish.
  if (out.size() >= kPiece) state.Emit();
}

// To be called once, after the last Add: it gives up the file at the end, so neither Add nor
// Finish may follow.
void ManifestWriter::Finish(const SecretKey& key) {
  State& state = *m_state;
  if (state.added != state.fileCount) throw std::invalid_argument("fewer entries than announced");
  state.Emit();
  const std::vector<std::uint8_t> block =
      SignatureBlockBytes(key.Public().Id(), state.message.Sign(key));
  platform::SystemError error;
  const std::string temporary = state.path + ".part";
  // The order matters: signature block, end of the staged file, flush to the disk, and only then
  // the rename below. Renaming earlier could leave a cut-off manifest under the final name after a
  // power loss.
  if (!state.file->Content().Write(block.data(), block.size()) || !state.file->Finish(&error) ||
      !platform::SyncPaths({temporary}, nullptr, &error)) {
    throw std::runtime_error(temporary +
                             ": cannot be written: " + platform::SystemErrorText(error));
  }
  if (!state.file->Place(&error)) {
    throw std::runtime_error(state.path +
                             ": cannot be renamed into place: " + platform::SystemErrorText(error));
  }
  state.file.reset();
}

std::string ManifestErrorText(const ManifestError& error) {
  std::string text;
  switch (error.fault) {
    case ManifestFault::kCannotOpen:
      text = "cannot be read";
      break;
    case ManifestFault::kNotManifest:
      text = "not a manifest";
      break;
    case ManifestFault::kInvalid:
      text = "invalid manifest";
      break;
    case ManifestFault::kNoValidSignature:
      text = "no valid publisher signature";
      break;
    case ManifestFault::kOtherGame:
      text = "a manifest for another game";
      break;
    case ManifestFault::kOtherVersion:
      text = "a manifest for another version";
      break;
    case ManifestFault::kChanged:
      text = "the manifest changed while it was read";
      break;
  }
  return error.detail.empty() ? text : text + ": " + error.detail;
}

// The bytes of the signed part, read front to back through a window, each
// byte handed to the hashes once as it is taken.
struct ManifestReader::Cursor {
  std::unique_ptr<platform::ReadAtFile> file;
  std::uint64_t end = 0;  // the signed length
  // Bytes taken so far, and so the file offset of the next byte to take.
  std::uint64_t position = 0;
  std::vector<std::uint8_t> window;
  std::size_t windowStart = 0;  // the window's first byte not taken yet
  std::uint64_t windowOffset = 0;
  std::unique_ptr<ContentHash> hash;
  // Set during the first pass only, where the signature is checked; the second pass gets by with
  // the content hash.
  PrehashedMessage* message = nullptr;
  // Tells a failed read from a manifest that is too short, since Take returns false for both.
  bool readFailed = false;

  // Goes back to the first byte with an empty hash; file, end and message stay as they are.
  void Restart() {
    position = 0;
    window.clear();
    windowStart = 0;
    windowOffset = 0;
    hash = std::make_unique<ContentHash>();
    readFailed = false;
  }

  std::uint64_t Left() const { return end - position; }

  // n bytes into out; false when fewer than n are left or the read fails.
  bool Take(void* out, std::size_t n) {
    // Checked before anything is copied, so a request past the signed part takes nothing and the
    // signature block can never be parsed as an entry.
    if (n > Left()) return false;
    auto* to = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      // A value may straddle two windows: with 3 bytes left here and 8 wanted, 3 are copied, the
      // window is refilled and 5 more follow. want is never 0, because n is at most Left().
      if (windowStart == window.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, Left()));
        window.resize(want);
        windowOffset = position;
        windowStart = 0;
        if (file->ReadAt(position, window.data(), want) != want) {
          readFailed = true;
          window.clear();
          return false;
        }
        // Whole windows are hashed as they are read, ahead of the bytes taken. The hash therefore
        // covers the signed part in full only once Left() is 0, which both passes check before
        // calling Final().
        hash->Update(window);
        if (message != nullptr) message->Update(window);
      }
      const std::size_t step = std::min(n, window.size() - windowStart);
      std::copy_n(window.data() + windowStart, step, to);
      windowStart += step;
      position += step;
      to += step;
      n -= step;
    }
    return true;
  }
  bool TakeLe32(std::uint32_t* value) {
    unsigned char bytes[4];
    if (!Take(bytes, 4)) return false;
    *value = package::ReadLe32(bytes);
    return true;
  }
  bool TakeLe64(std::uint64_t* value) {
    unsigned char bytes[8];
    if (!Take(bytes, 8)) return false;
    *value = package2::ReadLe64(bytes);
    return true;
  }
};

namespace {

using Cursor = ManifestReader::Cursor;

// Lets callers name a layout problem after any failed Take: if the real cause was a read error,
// that is reported instead.
ManifestError Invalid(const Cursor& cursor, std::string detail) {
  if (cursor.readFailed)
    return {ManifestFault::kCannotOpen, platform::SystemErrorText(cursor.file->LastError())};
  return {ManifestFault::kInvalid, std::move(detail)};
}

// Leaves the cursor at the first entry. The 45 bytes of the smallest entry are 4 for the Name's
// length, 1 for the Name, 8 for the size and 32 for the hash; an empty file has no blocks.
std::optional<ManifestError> ReadHeader(Cursor& cursor, ManifestSummary* summary) {
  std::uint32_t magic = 0;
  std::uint32_t format = 0;
  if (!cursor.TakeLe32(&magic) || magic != mf::kMagic || !cursor.TakeLe32(&format) ||
      format != mf::kFormat) {
    if (cursor.readFailed) return Invalid(cursor, "");
    return ManifestError{ManifestFault::kNotManifest, ""};
  }
  std::uint32_t version = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t gameLength = 0;
  if (!cursor.TakeLe32(&version) || !cursor.TakeLe32(&blockSize) ||
      !cursor.TakeLe64(&summary->fileCount) || !cursor.TakeLe32(&gameLength)) {
    return Invalid(cursor, "the header is cut short");
  }
  if (blockSize != mf::kBlockSize) return Invalid(cursor, "a block size other than 4 MiB");
  // Bounds the length before the resize, as these bytes are not verified yet.
  if (gameLength == 0 || gameLength > mf::kMaxGameLength) {
    return Invalid(cursor, "a game identity of a wrong length");
  }
  summary->game.resize(gameLength);
  if (!cursor.Take(summary->game.data(), gameLength)) {
    return Invalid(cursor, "the header is cut short");
  }
  summary->version = PackedVersion(version);
  // Every entry takes at least 45 bytes: a file count beyond that is a lie
  // that would otherwise only be found at the end.
  if (summary->fileCount > cursor.Left() / 45)
    return Invalid(cursor, "too many files for its size");
  return std::nullopt;
}

// Fills *entry in place, so one entry's memory serves the whole run; after an error it may be half
// filled.
std::optional<ManifestError> ReadEntry(Cursor& cursor, const std::string& previous,
                                       ManifestEntry* entry) {
  std::uint32_t nameLength = 0;
  if (!cursor.TakeLe32(&nameLength)) return Invalid(cursor, "an entry is cut short");
  if (nameLength == 0 || nameLength > mf::kMaxNameLength) {
    return Invalid(cursor, "a Name of a wrong length");
  }
  entry->name.resize(nameLength);
  if (!cursor.Take(entry->name.data(), nameLength) || !cursor.TakeLe64(&entry->size) ||
      !cursor.Take(entry->hash.data(), entry->hash.size())) {
    return Invalid(cursor, "an entry is cut short");
  }
  if (auto problem = CheckManifestName(entry->name)) {
    return Invalid(cursor, entry->name + ": " + *problem);
  }
  if (!FollowsInTreeOrder(previous, entry->name)) {
    return Invalid(cursor, entry->name + ": out of tree order");
  }
  const std::uint64_t blocks = BlockCountOf(entry->size);
  // 16 bytes are pack, offset and stored length (4 + 8 + 4); with several blocks each also carries
  // its 32-byte hash.
  const std::uint64_t recordSize = blocks > 1 ? 48 : 16;
  // Must come before the resize: a claimed size of 2^64 - 1 would mean 2^42 blocks. Dividing what
  // is left, rather than multiplying blocks, cannot overflow.
  if (blocks > cursor.Left() / recordSize) return Invalid(cursor, "an entry is cut short");
  entry->blocks.resize(static_cast<std::size_t>(blocks));
  for (PieceRef& piece : entry->blocks) {
    if (blocks > 1 && !cursor.Take(piece.hash.data(), piece.hash.size())) {
      return Invalid(cursor, "an entry is cut short");
    }
    if (blocks == 1) piece.hash = entry->hash;
    if (!cursor.TakeLe32(&piece.pack) || !cursor.TakeLe64(&piece.offset) ||
        !cursor.TakeLe32(&piece.storedLength)) {
      return Invalid(cursor, "an entry is cut short");
    }
    if (piece.storedLength == 0 || piece.storedLength > mf::kMaxStoredLength) {
      return Invalid(cursor, entry->name + ": a piece of a wrong length");
    }
  }
  return std::nullopt;
}

}  // namespace

ManifestReader::ManifestReader() : m_cursor(std::make_unique<Cursor>()) {}
ManifestReader::~ManifestReader() = default;

std::unique_ptr<ManifestReader> ManifestReader::Open(const std::string& path,
                                                     const PublisherKeys& keys,
                                                     std::string_view game,
                                                     std::optional<PackedVersion> version,
                                                     ManifestError* error) {
  std::unique_ptr<ManifestReader> reader(new ManifestReader());
  Cursor& cursor = *reader->m_cursor;
  platform::SystemError systemError;
  cursor.file = platform::ReadAtFile::Open(path, &systemError);
  const std::optional<std::uint64_t> length = cursor.file ? cursor.file->Length() : std::nullopt;
  if (!length) {
    *error = {ManifestFault::kCannotOpen, platform::SystemErrorText(systemError)};
    return nullptr;
  }
  // The block is found from the end, as for a package.
  std::vector<std::uint8_t> tail(
      static_cast<std::size_t>(std::min<std::uint64_t>(*length, signature::kBlockSize)));
  if (cursor.file->ReadAt(*length - tail.size(), tail.data(), tail.size()) != tail.size()) {
    *error = {ManifestFault::kCannotOpen, platform::SystemErrorText(cursor.file->LastError())};
    return nullptr;
  }
  BlockSearch block = FindSignatureBlock(tail);
  // The search counted from the start of tail; this makes it an offset in the file. In a file of
  // 10000 bytes with a tail of 100, a signed part ending at 0 in the tail ends at 9900.
  block.signedLength = static_cast<std::size_t>(*length - tail.size() + block.signedLength);
  cursor.end = block.signedLength;

  PrehashedMessage message(mf::kSignedPrefix);
  cursor.Restart();
  cursor.message = &message;
  ManifestSummary& summary = reader->m_summary;
  if (auto problem = ReadHeader(cursor, &summary)) {
    *error = *problem;
    return nullptr;
  }
  ManifestEntry entry;
  std::string previous;
  // The signature can be judged only after every byte was hashed, so this loop parses unverified
  // data and relies on the limits in ReadEntry.
  for (std::uint64_t i = 0; i < summary.fileCount; ++i) {
    if (auto problem = ReadEntry(cursor, previous, &entry)) {
      *error = *problem;
      return nullptr;
    }
    summary.totalBytes += entry.size;
    previous = std::move(entry.name);
  }
  // No signed byte may go unexplained, and the hash taken below is complete only when nothing is
  // left.
  if (cursor.Left() != 0) {
    *error = {ManifestFault::kInvalid, "bytes after the last entry"};
    return nullptr;
  }
  // message is a local of this function, so the cursor must let go of it before the reader is
  // handed out.
  cursor.message = nullptr;
  reader->m_firstPass = cursor.hash->Final();
  const Verification verdict = VerifyPrehashed(block, message, keys);
  if (keys.IsEmpty() || verdict.verdict != Verdict::kValid) {
    *error = {ManifestFault::kNoValidSignature, keys.IsEmpty() ? "no keys" : VerdictText(verdict)};
    return nullptr;
  }
  // Game and version are compared after the signature, so these two faults speak of a manifest
  // that the publisher did sign.
  if (summary.game != game) {
    *error = {ManifestFault::kOtherGame, summary.game};
    return nullptr;
  }
  if (version && summary.version != *version) {
    *error = {ManifestFault::kOtherVersion, summary.version.ToDisplay()};
    return nullptr;
  }
  // Rewinds for Next and reads the header again to stand at the first entry. Differences in the
  // header show here, those in the entries when Next reaches the end.
  cursor.Restart();
  ManifestSummary again;
  if (auto problem = ReadHeader(cursor, &again); problem || again.game != summary.game ||
                                                 again.version != summary.version ||
                                                 again.fileCount != summary.fileCount) {
    *error = {ManifestFault::kChanged, ""};
    return nullptr;
  }
  return reader;
}

// Entries are handed out before the hash of the second pass is compared, so a caller must not rely
// on them for good until this has returned false and Error() is empty.
bool ManifestReader::Next(ManifestEntry* entry) {
  if (m_error) return false;
  Cursor& cursor = *m_cursor;
  if (m_entriesRead == m_summary.fileCount) {
    if (cursor.Left() != 0 || cursor.hash->Final() != m_firstPass) {
      m_error = ManifestError{ManifestFault::kChanged, ""};
    }
    cursor.hash = std::make_unique<ContentHash>();
    // One past the count marks the end check as done; later calls return false without repeating
    // it.
    m_entriesRead = m_summary.fileCount + 1;
    return false;
  }
  if (m_entriesRead > m_summary.fileCount) return false;
  // The first pass found this layout sound, so an entry that does not parse now is reported as a
  // change of the file.
  if (ReadEntry(cursor, m_previous, entry)) {
    m_error = ManifestError{ManifestFault::kChanged, ""};
    return false;
  }
  m_previous = entry->name;
  ++m_entriesRead;
  return true;
}

}  // namespace velmora
