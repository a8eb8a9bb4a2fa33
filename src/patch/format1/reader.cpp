/*
 * Turns a patch package, read from a file or held in memory, into a checked, decompressed body and
 * hands that body out section by section. The file route checks the header first, then reads the
 * rest: the whole file when there are no keys, else the signature block at the end and the full
 * file only if the block names one of the keys. The bytes kept are then decoded, with the header
 * parsed again from them. Failures come back as an error kind with name and path, but memory that
 * cannot be had is thrown as std::bad_alloc. Sections are walked from offset 0, since each one
 * gives the offset of the next.
 */
#include "patch/format1/reader.h"

#include <algorithm>
#include <memory>
#include <new>

#include "patch/decompress.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

namespace {

// A buffer whose bytes are left uninitialised: the decompressor or the read
// fills what is used, and a large declared size must not touch every page
// up front.
std::unique_ptr<unsigned char[]> AllocateBuffer(std::size_t size) {
  // A size of 0 is raised to 1, so the pointer always has a byte behind it.
  return std::make_unique_for_overwrite<unsigned char[]>(size == 0 ? 1 : size);
}

// Needs kHeaderSize readable bytes. The magic is judged before the version, so a file of another
// kind is reported as no package rather than as a wrong version. On failure *parsed may be partly
// filled. The declared size is only taken over here; DecodeBody holds the body to it.
std::optional<PackageErrorKind> ParseHeader(const unsigned char* bytes,
                                            std::optional<PackedVersion> expected,
                                            PackageHeader* parsed) {
  parsed->magic = package::ReadLe32(bytes + package::kMagicOffset);
  if (parsed->magic == package::kMagicLzo1x) {
    parsed->compression = package::Compression::kLzo1x;
  } else if (parsed->magic == package::kMagicBzip2) {
    parsed->compression = package::Compression::kBzip2;
  } else {
    return PackageErrorKind::kNotPackage;
  }
  parsed->version = PackedVersion(package::ReadLe32(bytes + package::kVersionOffset));
  // Without expected, any version is accepted.
  if (expected && parsed->version != *expected) return PackageErrorKind::kWrongVersion;
  parsed->uncompressedSize = package::ReadLe32(bytes + package::kUncompressedSizeOffset);
  return std::nullopt;
}

// Decompresses source[0, length) for header into *body.
std::optional<PackageErrorKind> DecodeBody(const PackageHeader& header, const unsigned char* source,
                                           std::size_t length, const DecodeOptions& decode,
                                           PackageBody* body) {
  const bool bzip2 = header.compression == package::Compression::kBzip2;
  const std::size_t slack = bzip2 ? package::kBzip2Slack : package::kLzo1xSlack;
  // A bzip2 body that declares 1000 bytes gets 1600. If it yields 1010, they fit, and the
  // comparison below reports a length mismatch instead of a failed decompression.
  const std::size_t capacity = static_cast<std::size_t>(header.uncompressedSize) + slack;
  std::unique_ptr<unsigned char[]> uncompressed = AllocateBuffer(capacity);
  std::size_t produced = 0;
  const DecompressStatus status =
      bzip2
          ? DecompressBzip2Parallel(source, length, uncompressed.get(), capacity, &produced, decode)
          : DecompressLzo1x(source, length, uncompressed.get(), capacity, &produced);
  if (status != DecompressStatus::kOk) {
    return bzip2 ? PackageErrorKind::kBzip2Failed : PackageErrorKind::kLzo1xFailed;
  }
  if (produced != header.uncompressedSize) {
    return bzip2 ? PackageErrorKind::kBzip2LengthMismatch : PackageErrorKind::kLzo1xLengthMismatch;
  }
  // *body is filled only after both checks, so a failed decode leaves it as it was.
  body->header = header;
  body->bytes = std::move(uncompressed);
  body->size = produced;
  return std::nullopt;
}

// Reads file (length bytes, of which head, its first bytes, were read
// already) for its signature check. The block lies in the last bytes, so
// those are read first: a file with no block, a damaged one or one by a key
// that is not among keys is refused on them alone, whatever its size. Only
// a block by one of keys has the whole file read into *image, head as it
// was read (the header the caller checked is the one signed) and the rest
// after it, and checked. False when a read failed (file.LastError() says
// why), with *image left empty.
bool ReadForSignature(platform::File& file, std::uint64_t length,
                      std::span<const unsigned char> head, const PublisherKeys& keys,
                      std::optional<PackageImage>* image, Verification* verification) {
  // Neither caller passes a length below head: ReadPackageFile refuses it earlier as kShortBody,
  // and ReadSignedPackage passes an empty head.
  if (length > SIZE_MAX || length < head.size()) throw std::bad_alloc();
  const std::uint64_t tailStart =
      length > signature::kBlockSize ? length - signature::kBlockSize : 0;
  unsigned char tail[signature::kBlockSize];
  const std::size_t tailLength = static_cast<std::size_t>(length - tailStart);
  // The seek counts from the current position, which has to be just after head. With a 92-byte
  // block, a 1000-byte file and a 12-byte head, tailStart is 908 and the seek is +896. A 50-byte
  // file has tailStart 0 and seeks back by 12.
  if (!file.SeekRelative(static_cast<std::int64_t>(tailStart) -
                         static_cast<std::int64_t>(head.size())) ||
      file.Read(tail, tailLength) != tailLength) {
    return false;
  }
  const BlockSearch block = FindSignatureBlock({tail, tailLength});
  *verification = Verification{};
  verification->keyId = block.keyId;
  // The search saw only the tail, so its length counts from the tail's start; adding tailStart
  // makes it a length within the file.
  verification->signedLength = static_cast<std::size_t>(tailStart) + block.signedLength;
  // True means only that the reads worked. The caller has to look at the verdict, and *image stays
  // unfilled on this path.
  if (block.state != BlockState::kPresent) {
    verification->verdict =
        block.state == BlockState::kNone ? Verdict::kUnsigned : Verdict::kDamagedBlock;
    verification->damage = block.damage;
    return true;
  }
  // A matching id proves nothing about the signature; it only decides whether reading the whole
  // file is worthwhile. VerifyPackage gives the verdict.
  const bool known = std::any_of(keys.Keys().begin(), keys.Keys().end(),
                                 [&](const PublicKey& key) { return key.Id() == block.keyId; });
  if (!known) {
    verification->verdict = Verdict::kUnknownKey;
    return true;
  }
  image->emplace(static_cast<std::size_t>(length));
  std::copy(head.begin(), head.end(), (*image)->FileBytes());
  const std::size_t rest = static_cast<std::size_t>(length) - head.size();
  // Reading the tail left the position at the end of the file, so this goes back to just after
  // head: 12 - 1000 = -988 in the example above.
  if (!file.SeekRelative(static_cast<std::int64_t>(head.size()) -
                         static_cast<std::int64_t>(length)) ||
      file.Read((*image)->FileBytes() + head.size(), rest) != rest) {
    image->reset();
    return false;
  }
  *verification = VerifyPackage(**image, keys);
  return true;
}

}  // namespace

// The length is asked for before the header is read, but a missing length is reported only after
// the header has been judged, so a file that is no package is named as such first. On failures
// past that point read->m_image is emptied, so Bytes() gives an empty span.
std::optional<PackageError> ReadPackageFile(const std::string& path, const std::string& name,
                                            std::optional<PackedVersion> expected,
                                            const PublisherKeys& keys, PackageFileBytes* read,
                                            Verification* verification) {
  const auto failure = [&](PackageErrorKind kind, platform::SystemError system = {}) {
    return std::optional<PackageError>(PackageError{kind, name, path, system});
  };
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::Open(path, platform::File::Mode::kRead, &openError);
  if (!file) return failure(PackageErrorKind::kCannotOpenPackage, openError);
  const std::optional<std::uint64_t> length = file->Length();
  // Taken now: a failure below may come from either call.
  const platform::SystemError lengthError = file->LastError();

  unsigned char header[package::kHeaderSize];
  if (file->Read(header, sizeof header) != sizeof header) {
    return failure(PackageErrorKind::kShortHeader, file->LastError());
  }
  // A file that is no package is refused on its header, before a buffer
  // of its length is taken.
  PackageHeader parsed;
  if (const std::optional<PackageErrorKind> kind = ParseHeader(header, expected, &parsed)) {
    return failure(*kind);
  }

  // The body is everything after the header, read in one read. A length
  // that cannot be told, or a file that ends early, leaves it unread.
  if (!length || *length < package::kHeaderSize) {
    // This check also keeps the subtraction for bodyLength below from wrapping round.
    return failure(PackageErrorKind::kShortBody, lengthError);
  }
  if (*length > SIZE_MAX) throw std::bad_alloc();
  const std::size_t fileLength = static_cast<std::size_t>(*length);
  // Without keys no signature is looked for: *verification is not touched, and Bytes() covers the
  // file to its last byte.
  if (keys.IsEmpty()) {
    read->m_image.emplace(fileLength);
    std::copy(header, header + sizeof header, read->m_image->FileBytes());
    const std::size_t bodyLength = fileLength - package::kHeaderSize;
    if (file->Read(read->m_image->FileBytes() + package::kHeaderSize, bodyLength) != bodyLength) {
      read->m_image.reset();
      return failure(PackageErrorKind::kShortBody, file->LastError());
    }
    read->m_length = fileLength;
    return std::nullopt;
  }
  // The signature is checked over exactly the bytes that are then
  // decompressed, read once.
  Verification checked;
  if (!ReadForSignature(*file, *length, header, keys, &read->m_image, &checked)) {
    return failure(PackageErrorKind::kShortBody, file->LastError());
  }
  // Handed over before the verdict is judged, so that a caller who gets kNoValidSignature can
  // still tell an unsigned package from a damaged block or an unknown key.
  if (verification != nullptr) *verification = checked;
  // A signature over fewer than 12 bytes would not even cover the header, so it counts as no valid
  // signature.
  if (checked.verdict != Verdict::kValid || checked.signedLength < package::kHeaderSize ||
      !read->m_image) {
    read->m_image.reset();
    return failure(PackageErrorKind::kNoValidSignature);
  }
  // This cuts the signature block off from what is decoded. If 908 of 1000 bytes are signed,
  // Bytes() gives 908, of which DecodePackage decompresses the 896 after the header.
  read->m_length = checked.signedLength;
  return std::nullopt;
}

// The header is parsed from bytes itself, so the function works without ReadPackageFile before it,
// as in CheckPackageBytes. path serves only the error; no file is opened.
std::optional<PackageError> DecodePackage(std::span<const std::uint8_t> bytes,
                                          const std::string& name, const std::string& path,
                                          std::optional<PackedVersion> expected,
                                          const DecodeOptions& decode, PackageBody* body) {
  const auto failure = [&](PackageErrorKind kind) {
    return std::optional<PackageError>(PackageError{kind, name, path, {}});
  };
  if (bytes.size() < package::kHeaderSize) return failure(PackageErrorKind::kShortHeader);
  PackageHeader parsed;
  if (const std::optional<PackageErrorKind> kind = ParseHeader(bytes.data(), expected, &parsed)) {
    return failure(*kind);
  }
  if (const std::optional<PackageErrorKind> kind =
          DecodeBody(parsed, bytes.data() + package::kHeaderSize,
                     bytes.size() - package::kHeaderSize, decode, body)) {
    return failure(*kind);
  }
  return std::nullopt;
}

std::optional<PackageError> LoadPackage(const std::string& path, const std::string& name,
                                        std::optional<PackedVersion> expected, PackageBody* body,
                                        const ApplyOptions& options, Verification* verification) {
  std::optional<PackageError> error;
  {
    // The file's bytes are released before this returns.
    PackageFileBytes read;
    error = ReadPackageFile(path, name, expected, options.Keys(), &read, verification);
    // Runs only on bytes that were read without error. The compressed and the decompressed bytes
    // are both in memory during this call.
    if (!error) error = DecodePackage(read.Bytes(), name, path, expected, options.Decode(), body);
  }
  return error;
}

// Does not look at the package header; head is empty, so the seeks start from offset 0. complete
// is true for an unsigned package too, and image is set only when the block's key id is among
// keys. With no keys, a well-formed block gives kUnknownKey.
SignedPackageRead ReadSignedPackage(const std::string& path, const PublisherKeys& keys) {
  SignedPackageRead read;
  std::unique_ptr<platform::File> file =
      platform::File::Open(path, platform::File::Mode::kRead, &read.system);
  if (!file) return read;
  const std::optional<std::uint64_t> length = file->Length();
  // The second call is skipped when the length is missing, so LastError() belongs to the call that
  // failed.
  if (!length || !ReadForSignature(*file, *length, {}, keys, &read.image, &read.verification)) {
    read.system = file->LastError();
    return read;
  }
  read.complete = true;
  return read;
}

std::optional<PackageError> CheckPackageBytes(std::span<const std::uint8_t> bytes,
                                              const std::string& name, const std::string& path,
                                              std::optional<PackedVersion> expected,
                                              const DecodeOptions& decode) {
  PackageBody body;
  if (std::optional<PackageError> error =
          DecodePackage(bytes, name, path, expected, decode, &body)) {
    return error;
  }
  // The visitor does nothing, because ReadSection makes the checks while the walk steps through
  // the body.
  return WalkSections(body, name, path, [](const SectionView&) { return std::nullopt; });
}

// The walk ends because a valid section takes at least 17 bytes (16 fixed and a Name of one or
// more), so offset grows each time. A body that runs out before the zero tag gives
// kInvalidSection. Bytes after that tag are not looked at.
std::optional<PackageError> WalkSections(const PackageBody& body, const std::string& name,
                                         const std::string& path, const SectionVisitor& visit) {
  std::size_t offset = 0;
  for (;;) {
    SectionView section;
    const SectionStatus status = ReadSection(body.bytes.get(), body.size, offset, &section);
    if (status == SectionStatus::kEnd) return std::nullopt;
    if (status == SectionStatus::kInvalid) {
      return PackageError{PackageErrorKind::kInvalidSection, name, path, {}};
    }
    // visit has already run for the earlier sections when a later one proves invalid. A caller
    // that must not act on a broken package needs a full walk first.
    if (std::optional<PackageError> error = visit(section)) return error;
    offset = section.next;
  }
}

// An empty list counts as whole. With 15 bytes holding one record of 8 + 5, the cursor stops at 13
// because the 2 left are no record header, and the answer is false.
bool ChunkListIsWhole(const unsigned char* data, std::size_t length) {
  package::ChunkCursor cursor(data, length);
  while (cursor.Next()) {
  }
  return cursor.Whole();
}

SectionStatus ReadSection(const unsigned char* body, std::size_t size, std::size_t offset,
                          SectionView* section) {
  // offset is compared first so that size - offset cannot wrap.
  if (offset > size || size - offset < 4) return SectionStatus::kInvalid;
  const unsigned char* at = body + offset;
  const std::size_t left = size - offset;
  const std::uint32_t tag = package::ReadLe32(at);
  // Tested before the fixed fields are required, since the end tag is just 4 bytes and may be the
  // last thing in the body.
  if (tag == package::kTagEnd) return SectionStatus::kEnd;
  if (tag != package::kTagModify && tag != package::kTagAdd) return SectionStatus::kInvalid;
  if (left < package::kSectionNameOffset) return SectionStatus::kInvalid;

  const std::uint32_t nameLength = package::ReadLe32(at + package::kSectionNameLengthOffset);
  if (nameLength == 0) return SectionStatus::kInvalid;
  // Subtracting instead of adding keeps a huge nameLength from wrapping the sum. The 16 fixed
  // bytes include the Data length after the Name, so reading that field below stays within the
  // body.
  if (left < package::kSectionFixedSize || left - package::kSectionFixedSize < nameLength) {
    return SectionStatus::kInvalid;
  }
  const char* nameBytes = reinterpret_cast<const char*>(at + package::kSectionNameOffset);
  const std::string_view nameField(nameBytes, nameLength);
  // The Name ends at its first NUL; later bytes within nameLength are skipped, not refused.
  const std::size_t nul = nameField.find('\0');
  if (nul == std::string_view::npos) return SectionStatus::kInvalid;

  // With a Name length of 6, the Data length is at 12 + 6 = 18 and the Data at 22; with 13 bytes
  // of Data the next section starts 35 bytes after this one.
  const std::size_t dataOffset = package::kSectionFixedSize + nameLength;
  const std::uint32_t dataLength = package::ReadLe32(at + package::kSectionNameOffset + nameLength);
  if (left - dataOffset < dataLength) return SectionStatus::kInvalid;
  const unsigned char* data = at + dataOffset;
  // Only MODI data is read as a chunk list; ADDF data is checked for its bounds alone.
  if (tag == package::kTagModify && !ChunkListIsWhole(data, dataLength)) {
    return SectionStatus::kInvalid;
  }

  // Converted before it is checked, so that NameStaysInside judges the very text that callers
  // receive.
  std::string name = platform::PackageNameToUtf8(std::string(nameField.substr(0, nul)));
  if (!NameStaysInside(name)) return SectionStatus::kInvalid;

  // *section is written only once every check has passed; on kEnd or kInvalid it keeps what it
  // held.
  section->tag = tag;
  section->finalSize = package::ReadLe32(at + package::kSectionFinalSizeOffset);
  section->name = std::move(name);
  section->data = data;
  section->dataLength = dataLength;
  section->next = offset + dataOffset + dataLength;
  return SectionStatus::kSection;
}

}  // namespace velmora
