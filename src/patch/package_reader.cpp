/*
 * Loads a format 1 package into memory and takes its body apart. LoadPackage checks the header,
 * the signature if keys are given, and the decompressed length, then hands over the body;
 * ReadSection parses one section of such a body at a given offset and reports where the next
 * begins. A caller starts at offset 0 and follows next until the end tag or an invalid section.
 * Failures come back as a status, and LoadPackage also shows a message for most of them, but not
 * for a short header or body.
 */
#include "patch/package_reader.h"

#include <algorithm>
#include <memory>
#include <new>

#include "patch/decompress.h"
#include "platform/file.h"
#include "platform/message_box.h"

namespace velmora {

namespace package_messages {

// The argument is inserted without being searched, so a "%s" inside a file name survives as text.
std::string Format(std::string_view message, std::string_view argument) {
  const std::size_t at = message.find("%s");
  if (at == std::string_view::npos) return std::string(message);
  std::string text;
  text.reserve(message.size() + argument.size());
  text.append(message.substr(0, at));
  text.append(argument);
  text.append(message.substr(at + 2));
  return text;
}

}  // namespace package_messages

namespace {

namespace msg = package_messages;

void ShowNamed(MessageBoxSink& messages, const std::string& name, std::string_view text) {
  std::string full = name;
  full.append(text);
  messages.ShowError(full);
}

// A buffer whose bytes are left uninitialised: the decompressor or the read
// fills what is used, and a large declared size must not touch every page
// up front.
std::unique_ptr<unsigned char[]> AllocateBuffer(std::size_t size) {
  // A size of 0 still gets one byte, so the pointer refers to real storage even for an empty body.
  return std::make_unique_for_overwrite<unsigned char[]>(size == 0 ? 1 : size);
}

}  // namespace

LoadStatus LoadPackage(const std::string& path, const std::string& name,
                       std::optional<PackedVersion> expected, const PublisherKeys& keys,
                       MessageBoxSink& messages, PackageBody* body) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) {
    messages.ShowError(msg::Format(msg::kOpenPackage, name));
    return LoadStatus::kCannotOpen;
  }
  // Taken now but judged only after the header checks, so a 5-byte file is reported as a short
  // header and not as a short body.
  const std::optional<std::uint64_t> length = file->Length();

  unsigned char header[package::kHeaderSize];
  if (file->Read(header, sizeof header) != sizeof header) return LoadStatus::kShortHeader;

  PackageHeader parsed;
  parsed.magic = package::ReadLe32(header + package::kMagicOffset);
  if (parsed.magic == package::kMagicLzo1x) {
    parsed.compression = package::Compression::kLzo1x;
  } else if (parsed.magic == package::kMagicBzip2) {
    parsed.compression = package::Compression::kBzip2;
  } else {
    ShowNamed(messages, name, msg::kNotPackage);
    return LoadStatus::kBadMagic;
  }
  parsed.version = PackedVersion(package::ReadLe32(header + package::kVersionOffset));
  // Compared before the body is read, so a package for another version costs 12 bytes of reading
  // and no large buffer.
  if (expected && parsed.version != *expected) {
    ShowNamed(messages, name, msg::kWrongVersion);
    return LoadStatus::kWrongVersion;
  }
  parsed.uncompressedSize = package::ReadLe32(header + package::kUncompressedSizeOffset);

  // The body is everything after the header, read in one read. A length
  // that cannot be told, or a file that ends early, leaves it unread.
  if (!length || *length < package::kHeaderSize) return LoadStatus::kShortBody;
  const std::uint64_t bodyLength64 = *length - package::kHeaderSize;
  // Matters where size_t is narrower than 64 bits: a body too large to address is treated like a
  // failed allocation instead of being cut by the cast below.
  if (bodyLength64 > SIZE_MAX) throw std::bad_alloc();
  std::size_t bodyLength = static_cast<std::size_t>(bodyLength64);
  std::unique_ptr<unsigned char[]> compressed;
  std::optional<PackageImage> image;
  const unsigned char* source = nullptr;
  // An empty key set means that no signature is asked for.
  if (keys.IsEmpty()) {
    compressed = AllocateBuffer(bodyLength);
    if (file->Read(compressed.get(), bodyLength) != bodyLength) return LoadStatus::kShortBody;
    source = compressed.get();
  } else {
    // The whole file in one buffer: the signature is checked over exactly
    // the bytes that are then decompressed, read once.
    image.emplace(package::kHeaderSize + bodyLength);
    std::copy_n(header, package::kHeaderSize, image->FileBytes());
    unsigned char* rest = image->FileBytes() + package::kHeaderSize;
    if (file->Read(rest, bodyLength) != bodyLength) return LoadStatus::kShortBody;
    const Verification verification = VerifyPackage(*image, keys);
    // The length test protects the subtraction below, which would wrap to a huge value for a
    // signed part shorter than the header.
    if (verification.verdict != Verdict::kValid || verification.signedLength < package::kHeaderSize) {
      ShowNamed(messages, name, msg::kNoValidSignature);
      return LoadStatus::kNoValidSignature;
    }
    // source now points into image, so image has to live until decompression is done.
    source = rest;
    // Only the signed bytes are decompressed; what follows them in the file is left out. A signed
    // length of 1012 gives a body of 1000 bytes.
    bodyLength = verification.signedLength - package::kHeaderSize;
  }
  file.reset();

  const std::size_t slack = parsed.compression == package::Compression::kBzip2
                                ? package::kBzip2Slack
                                : package::kLzo1xSlack;
  // With 100 bytes declared, an LZO1X body gets room for 116. If it yields 110, decoding can
  // finish and the comparison with the declared size then refuses it.
  const std::size_t capacity = static_cast<std::size_t>(parsed.uncompressedSize) + slack;
  std::unique_ptr<unsigned char[]> uncompressed = AllocateBuffer(capacity);
  std::size_t produced = 0;
  if (parsed.compression == package::Compression::kBzip2) {
    if (DecompressBzip2(source, bodyLength, uncompressed.get(), capacity, &produced) !=
        DecompressStatus::kOk) {
      ShowNamed(messages, name, msg::kBzip2Failed);
      return LoadStatus::kDecompressFailed;
    }
    if (produced != parsed.uncompressedSize) {
      ShowNamed(messages, name, msg::kBzip2Length);
      return LoadStatus::kLengthMismatch;
    }
  } else {
    const DecompressStatus status =
        DecompressLzo1x(source, bodyLength, uncompressed.get(), capacity, &produced);
    // Both LZO1X failures show the same text; only the returned status tells them apart.
    if (status != DecompressStatus::kOk || produced != parsed.uncompressedSize) {
      ShowNamed(messages, name, msg::kLzo1xFailed);
      return status != DecompressStatus::kOk ? LoadStatus::kDecompressFailed
                                             : LoadStatus::kLengthMismatch;
    }
  }
  compressed.reset();
  image.reset();

  // *body is written only here, so every earlier return leaves it as the caller passed it.
  body->header = parsed;
  body->bytes = std::move(uncompressed);
  body->size = produced;
  return LoadStatus::kOk;
}

bool IsReservedDeviceName(std::string_view component) {
  // Windows takes the part before the first '.' (or ':'), without trailing
  // spaces, as the device, whatever follows: "com1.dat" and "NUL .txt" are
  // devices too.
  std::string_view base = component.substr(0, component.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Only ASCII letters are raised; bytes of longer UTF-8 characters pass unchanged, which the
  // comparison with the superscript digits below relies on.
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  // A port name needs something after its three letters, so plain "COM" is an ordinary name. One
  // digit from 1 to 9 must follow: "LPT1" is reserved, "COM0" and "COM10" are not.
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string_view number = std::string_view(upper).substr(3);
  // Windows counts the superscript digits 1 to 3 as port numbers as well.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Loads without asking for a signature, by passing an empty key set.
LoadStatus LoadPackage(const std::string& path, const std::string& name,
                       std::optional<PackedVersion> expected, MessageBoxSink& messages,
                       PackageBody* body) {
  return LoadPackage(path, name, expected, PublisherKeys(), messages, body);
}

// Decides from the text alone, without looking at the disk, whether a section's name may be
// appended to the game directory. Any ".." component is refused, even where the path would come
// back inside, as in "a/../b"; "a/..b" passes, since components are compared whole.
bool NameStaysInside(std::string_view name) {
  if (name.empty()) return true;
  // An absolute path, a UNC or device path (\\server\..., \\?\...).
  if (name.front() == '/' || name.front() == '\\') return false;
  // A drive prefix: C:, C:\..., C:name.
  if (name.size() >= 2 && name[1] == ':') {
    const char c = name[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  }
  std::size_t start = 0;
  // The bound includes size() so that the empty piece after a trailing slash is visited too. For
  // "ab/c" start goes 0, 3, 5 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == ".." || IsReservedDeviceName(component)) return false;
    start = end + 1;
  }
  return true;
}

// Checks that the records fill the data exactly; an empty list does. With 20 bytes, a record of
// length 4 takes 12 and one of length 0 takes the last 8. Lengths are compared with what is left,
// never added to the offset first, so a huge value cannot wrap. The skip field is not looked at.
bool ChunkListIsWhole(const unsigned char* data, std::size_t length) {
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset < package::kChunkHeaderSize) return false;
    const std::uint32_t chunkLength = package::ReadLe32(data + offset + 4);
    if (length - offset - package::kChunkHeaderSize < chunkLength) return false;
    offset += package::kChunkHeaderSize + chunkLength;
  }
  return true;
}

// Fields are checked in file order, each length before the bytes it covers are read. *section is
// filled only for kSection, and its data points into body, which must therefore outlive it.
SectionStatus ReadSection(const unsigned char* body, std::size_t size, std::size_t offset,
                          SectionView* section) {
  // The end tag stands alone, so four bytes are enough here; the longer minimum applies once a
  // real tag is seen.
  if (offset > size || size - offset < 4) return SectionStatus::kInvalid;
  const unsigned char* at = body + offset;
  const std::size_t left = size - offset;
  const std::uint32_t tag = package::ReadLe32(at);
  if (tag == package::kTagEnd) return SectionStatus::kEnd;
  if (tag != package::kTagModify && tag != package::kTagAdd) return SectionStatus::kInvalid;
  if (left < package::kSectionNameOffset) return SectionStatus::kInvalid;

  const std::uint32_t nameLength = package::ReadLe32(at + 8);
  if (nameLength == 0) return SectionStatus::kInvalid;
  // The first comparison keeps the subtraction in the second from wrapping.
  if (left < package::kSectionFixedSize || left - package::kSectionFixedSize < nameLength) {
    return SectionStatus::kInvalid;
  }
  const char* nameBytes = reinterpret_cast<const char*>(at + package::kSectionNameOffset);
  const std::string_view nameField(nameBytes, nameLength);
  // The name ends at its first NUL, which must be present, while the stored length still sets the
  // offsets. A field of 8 bytes holding "a.txt", a NUL and two more bytes names "a.txt", with the
  // data length at 20 and the data at 24.
  const std::size_t nul = nameField.find('\0');
  if (nul == std::string_view::npos) return SectionStatus::kInvalid;

  const std::size_t dataOffset = package::kSectionFixedSize + nameLength;
  const std::uint32_t dataLength = package::ReadLe32(at + package::kSectionNameOffset + nameLength);
  if (left - dataOffset < dataLength) return SectionStatus::kInvalid;
  const unsigned char* data = at + dataOffset;
  // Only MODI data is a chunk list; ADDF data has no inner structure to check.
  if (tag == package::kTagModify && !ChunkListIsWhole(data, dataLength)) {
    return SectionStatus::kInvalid;
  }

  std::string name = platform::PackageNameToUtf8(std::string(nameField.substr(0, nul)));
  // Tested after conversion, on the very string that is stored below.
  if (!NameStaysInside(name)) return SectionStatus::kInvalid;

  section->tag = tag;
  section->finalSize = package::ReadLe32(at + 4);
  section->name = std::move(name);
  section->data = data;
  section->dataLength = dataLength;
  // Counted from the start of the body, not of the section: at offset 0 with 8 name bytes and 100
  // data bytes it is 124.
  section->next = offset + dataOffset + dataLength;
  return SectionStatus::kSection;
}

}  // namespace velmora
