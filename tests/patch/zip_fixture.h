// Small zip archives of deflated entries, made with zlib as archivers make
// them, for the tests of format 2's deflate ranges.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "patch/deflate_ranges.h"
#include "patch_test_support.h"

namespace velmora::test {

using package::DeflateParameters;

inline ByteVector RawDeflate(std::string_view text, const DeflateParameters& p) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, p.level, Z_DEFLATED, -p.windowBits, p.memLevel, p.strategy), Z_OK);
  ByteVector out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void Put16(ByteVector& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(ByteVector& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct ZipEntry {
  std::string name;
  std::string content;
  DeflateParameters parameters;
};

// A zip archive of deflated entries: local headers, data, central
// directory and its end record, as archivers write them.
inline ByteVector Zip(const std::vector<ZipEntry>& entries) {
  ByteVector out;
  ByteVector directory;
  for (const ZipEntry& entry : entries) {
    const ByteVector data = RawDeflate(entry.content, entry.parameters);
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                         static_cast<uInt>(entry.content.size())));
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, 8);
    Put32(out, 0);
    Put32(out, crc);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put32(out, static_cast<std::uint32_t>(entry.content.size()));
    Put16(out, static_cast<unsigned>(entry.name.size()));
    Put16(out, 0);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), data.begin(), data.end());
    Put32(directory, 0x02014B50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, 0);
    Put16(directory, 8);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<std::uint32_t>(data.size()));
    Put32(directory, static_cast<std::uint32_t>(entry.content.size()));
    Put16(directory, static_cast<unsigned>(entry.name.size()));
    for (int i = 0; i < 4; ++i) Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory.insert(directory.end(), entry.name.begin(), entry.name.end());
  }
  const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<unsigned>(entries.size()));
  Put16(out, static_cast<unsigned>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, directoryOffset);
  Put16(out, 0);
  return out;
}

// Text that deflates well and differs in every line from one version to the
// next where it says so, like a resource file of a new build.
inline std::string Lines(int count, int version) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "resource." + std::to_string(i) + " = value " + std::to_string(i * 7 % 13);
    if (i % 50 == 0) text += " v" + std::to_string(version);
    text += "\n";
  }
  return text;
}

}  // namespace velmora::test
