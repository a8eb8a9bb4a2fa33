// How a program applies packages, and which package it applies where. Each
// program decides its options once, where it starts (the updater's main,
// `velmora-patch apply` and `update`), and hands the same value down to the
// signature check and the decoder. There is no default on the way: a hop
// that forgot the publisher keys would silently turn the signature check
// off, so ApplyOptions has no default constructor and every function on the
// road takes it by const reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "install/packed_version.h"
#include "patch/bzip2_parallel.h"
#include "patch/signature.h"

namespace velmora {

// How far a package being applied has come: the bytes of its compressed
// body decoded so far, and the body's length.
using PackageProgressHook = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ApplyOptions {
 public:
  // keys: with keys, only a package signed by one of them is applied;
  // without, every package is, signed or not. decodeThreads: threads for a
  // bzip2 body and reference frames, 0 for the machine's. progress: called on the applying
  // thread as far as the decoder can tell; may be empty.
  ApplyOptions(PublisherKeys keys, unsigned decodeThreads, PackageProgressHook progress)
      : m_keys(std::make_shared<const PublisherKeys>(std::move(keys))),
        m_decode{decodeThreads, std::move(progress)} {}

  // The same keys and threads with another progress hook; the keys are
  // shared, not copied.
  ApplyOptions WithProgress(PackageProgressHook progress) const {
    ApplyOptions options(*this);
    options.m_decode.progress = std::move(progress);
    return options;
  }

  const PublisherKeys& Keys() const { return *m_keys; }
  const DecodeOptions& Decode() const { return m_decode; }

 private:
  std::shared_ptr<const PublisherKeys> m_keys;
  DecodeOptions m_decode;
};

// One package and where it goes: the bare file name (such as
// patch1.2.6.vlmr), the version its header must carry, the folder it lies
// in and the game folder (both end in a separator).
struct PackageTarget {
  std::string name;
  PackedVersion version;
  std::string packageDir;
  std::string gameDir;
  bool operator==(const PackageTarget&) const = default;
};

}  // namespace velmora
