// Writes the fuzzer's seed packages into a folder: valid packages in both
// compressions and a few broken ones, all for version 1.2.6 against the
// harness's game folder (data/a.dat, b.dat, data/maps/).
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_key.h"
#include "patch/deflate_ranges.h"
#include "patch/package2_writer.h"
#include "patch/package_writer.h"
#include "patch/reference_frame.h"
#include "patch/signature.h"

namespace {

using velmora::Bytes;
using velmora::ByteVector;
using velmora::LzoMethod;
using velmora::PackageWriter;

// Every package below is built with this one version, so a change here moves the whole seed set at
// once.
constexpr velmora::PackedVersion kVersion = velmora::PackedVersion::FromParts(1, 2, 6);

// Returns the writer unbuilt, so that main can still choose a compression, spoil a field or drop
// the terminator before Build. Each call makes a fresh writer, so one seed's changes don't reach
// the next.
PackageWriter Typical() {
  PackageWriter writer(kVersion);
  writer.Modify("data/a.dat", 20, {{2, Bytes("XY")}, {-1, Bytes("Z")}, {10, Bytes("tail")}})
      .Add("data/maps/town/new.map", Bytes("a new map"))
      .Add("c.dat", {})
      .Modify("b.dat", 0, {});
  return writer;
}

// Format 2 against the same folder: a delta of every command kind on
// data/a.dat ("0123456789abcdef"), a whole new file, and b.dat as a delta.
velmora::Package2Writer Typical2() {
  using velmora::package::DeltaOp;
  velmora::package::DeltaScript script;
  // Op, old offset, length. The copy takes "89abcdef" and ends at old position 16; the add then
  // goes back to 0, which puts a negative seek into the seed. Together the commands make 8 + 4 + 3
  // = 15 bytes, the length of the new content given to Delta.
  script.commands = {{DeltaOp::kCopy, 8, 8}, {DeltaOp::kAdd, 0, 4}, {DeltaOp::kLiteral, 0, 3}};
  // One byte for each byte of the add command, summed with the old bytes at its offset: "0123"
  // plus 1, 0, 0, 2 gives "1125".
  script.addBytes = {1, 0, 0, 2};
  script.literalBytes = Bytes("new");
  velmora::Package2Options options;
  options.threads = 1;
  options.blockStream = 64;
  velmora::Package2Writer writer(kVersion, options);
  // Old content, new content and script have to agree: whoever edits one must work out the others
  // again. The script for b.dat is all literal and copies nothing from "bbbb".
  writer.Delta("data/a.dat", Bytes("0123456789abcdef"), Bytes("89abcdef1125new"), script)
      .File("data/maps/town/new.map", Bytes("a new map"))
      .Delta("b.dat", Bytes("bbbb"), Bytes("bb"), velmora::LiteralScript(Bytes("bb")));
  return writer;
}

// An XDLT section on data/a.dat whose new content is one raw deflate
// stream, which the recipe deflates again from its inflated form.
ByteVector Transformed2() {
  const ByteVector form = Bytes("a new map, a new map, a new map of the town");
  // Used twice, to make the deflated bytes and in the recipe. With different values in the two
  // places, deflating the form again need not give the same bytes.
  const velmora::package::DeflateParameters parameters{6, 8, 15, 0};
  ByteVector deflated;
  velmora::package::DeflateRange(form, parameters, [&](std::span<const unsigned char> bytes) {
    deflated.insert(deflated.end(), bytes.begin(), bytes.end());
    return true;
  });
  velmora::package::DeflateRecipe recipe;
  // The range is counted in the inflated form, not in the deflated bytes, and covers all of it.
  recipe.newRanges = {{0, form.size(), parameters}};
  const ByteVector old = Bytes("0123456789abcdef");
  velmora::Package2Options options;
  options.threads = 1;
  // The old bytes are passed twice because the recipe sets no old ranges: the old file is its own
  // form. The script builds the inflated form, not the deflated content.
  return velmora::Package2Writer(kVersion, options)
      .Section(velmora::DeflateDeltaSectionBytes("data/a.dat", old, deflated, recipe, old, form,
                                                 velmora::LiteralScript(form)))
      .Build();
}

// A DLTA section on data/a.dat whose middle is a reference frame: zstd
// against the old bytes "456789ab", between two copies.
ByteVector Framed2() {
  const ByteVector old = Bytes("0123456789abcdef");
  const ByteVector piece = Bytes("456789ab456789ab456789ab");
  ByteVector fresh = Bytes("0123");
  fresh.insert(fresh.end(), piece.begin(), piece.end());
  const ByteVector tail = Bytes("cdef");
  fresh.insert(fresh.end(), tail.begin(), tail.end());
  using velmora::package::DeltaOp;
  velmora::package::DeltaScript script;
  // The copies give only "0123" and "cdef", 8 of the 32 new bytes; the frame supplies the 24
  // between them.
  script.commands = {{DeltaOp::kCopy, 0, 4}, {DeltaOp::kCopy, 12, 4}};
  velmora::package::DeltaPlacedFrame frame;
  // Puts the frame ahead of command 1, so between the two copies.
  frame.before = 1;
  // Old offset 4, 8 reference bytes, 24 bytes of output. The first two must match the subspan the
  // frame is compressed against on the next line.
  frame.frame = {4, 8, static_cast<std::uint32_t>(piece.size())};
  frame.bytes = velmora::package::MakeReferenceFrame(std::span(old).subspan(4, 8), piece, 19);
  const std::vector<velmora::package::DeltaPlacedFrame> frames = {frame};
  velmora::Package2Options options;
  options.threads = 1;
  // DeltaRaw gets sizes, hashes and finished block bytes, so the new content itself serves only
  // for its size and hash.
  return velmora::Package2Writer(kVersion, options)
      .DeltaRaw("data/a.dat", old.size(), velmora::HashBytes(old), fresh.size(),
                velmora::HashBytes(fresh),
                velmora::DeltaBlockBytes(script, velmora::package2::kMaxBlockStream, frames))
      .Build();
}

velmora::Package2Writer Xz2() {
  velmora::Package2Options options;
  options.threads = 1;
  options.compression = velmora::package2::kCompressionXz;
  options.level = 6;
  velmora::Package2Writer writer(kVersion, options);
  writer.File("data/maps/town/new.map", Bytes("a new map"));
  return writer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora_fuzz_seeds OUT_DIR\n");
    return 2;
  }
  // The folder has to exist already, since fopen creates files but no folders.
  const std::string dir = std::string(argv[1]) + "/";
  const velmora::SecretKey key = velmora::fuzz::FuzzSecretKey();
  struct Seed {
    // Becomes the file name, so it must be unique: a second seed of the same name would overwrite
    // the first.
    const char* name;
    ByteVector bytes;
  };
  // All seeds are built in memory before the first file is opened. Signing takes the finished
  // package bytes, so it comes after Build.
  const std::vector<Seed> seeds = {
      {"typical-bzip2", Typical().Build()},
      {"typical-bzip2-block1", Typical().Bzip2(1).Build()},
      {"typical-lzo1x", Typical().Lzo1x().Build()},
      {"typical-lzo1x-999", Typical().Lzo1x(LzoMethod::kBest).Build()},
      {"terminator-only", PackageWriter(kVersion).Build()},
      {"lzo1x-stray-bytes", Typical().Lzo1x().AfterStream(Bytes("stray")).Build()},
      {"unknown-tag",
       PackageWriter(kVersion).Add("b.dat", Bytes("x")).Raw(Bytes("JUNKJUNKJUNK")).Build()},
      {"no-terminator", Typical().Lzo1x().WithoutTerminator().Build()},
      {"escaping-name", PackageWriter(kVersion).Add("../x.dat", Bytes("x")).Build()},
      {"length-mismatch", Typical().UncompressedSizeField(7).Build()},
      {"header-only", PackageWriter(kVersion).CompressedBody({}).Build()},
      {"signed-bzip2", velmora::SignPackage(Typical().Build(), key)},
      {"signed-lzo1x", velmora::SignPackage(Typical().Lzo1x().Build(), key)},
      {"signed-terminator-only", velmora::SignPackage(PackageWriter(kVersion).Build(), key)},
      {"format2-typical", Typical2().Build()},
      {"format2-signed", Typical2().BuildSigned(key)},
      {"format2-terminator-only", velmora::Package2Writer(kVersion).Build()},
      {"format2-deflate-ranges", Transformed2()},
      {"format2-reference-frame", Framed2()},
      {"format2-xz", Xz2().Build()},
  };
  for (const Seed& seed : seeds) {
    const std::string path = dir + seed.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr ||
        std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), out) != seed.bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      // The condition above also holds when fopen failed, and fclose must not be given a null
      // pointer.
      if (out != nullptr) std::fclose(out);
      return 1;
    }
    std::fclose(out);
  }
  return 0;
}
