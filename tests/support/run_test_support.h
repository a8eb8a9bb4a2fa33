// Helpers of the update run's tests, with or without the window: private
// game folders, settings files, small patch packages and an applier that
// records what the run hands it.
#pragma once

#include <gtest/gtest.h>

#include <new>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "run/update_run.h"
#include "install/packed_version.h"
#include "patch/format1/layout.h"
#include "patch/package_writer.h"
#include "support/scratch_folder.h"

namespace velmora::test {

namespace fs = std::filesystem;

// The options of a build without keys: every package, the machine's threads.
inline ApplyOptions Unkeyed() { return ApplyOptions(PublisherKeys(), 0, {}); }

inline fs::path PathFrom(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

inline std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string SettingsText(const std::string& version) {
  return "[Setting]\r\nVersion=" + version + "\r\n";
}

// The game's settings file with the given Version value.
inline void WriteSettings(const fs::path& gameDir, const std::string& version) {
  WriteBytes(gameDir / "var" / "kiv" / "update.ini", SettingsText(version));
}

// --- Patch packages ---------------------------------------------------

struct Section {
  std::uint32_t tag;
  std::string name;
  std::string data;  // ADDF: the file's content; MODI: a chunk list
  std::uint32_t finalSize = 0;
};

inline Section AddFile(std::string name, std::string content) {
  return {package::kTagAdd, std::move(name), std::move(content), 0};
}

// A MODI section that only sets the length, for a target that must exist.
inline Section Truncate(std::string name, std::uint32_t size) {
  return {package::kTagModify, std::move(name), std::string(), size};
}

// A bzip2 package carrying headerVersion and the sections, made by the
// package writer.
inline std::string PackageBytes(PackedVersion headerVersion, const std::vector<Section>& sections) {
  PackageWriter writer(headerVersion);
  writer.Bzip2(1);
  for (const Section& s : sections) {
    if (s.tag == package::kTagAdd) {
      writer.Add(s.name, Bytes(s.data));
    } else {
      writer.ModifyRaw(s.name, s.finalSize, Bytes(s.data));
    }
  }
  const ByteVector file = writer.Build();
  return std::string(file.begin(), file.end());
}

inline fs::path PackagePath(const fs::path& gameDir, PackedVersion version) {
  return gameDir / "var" / "kiv" / PackageFileName(version);
}

// Package of version in the game's var/kiv/, adding the file "build<N>.txt"
// and, as a release does, recording its version in the settings file.
inline void WritePackage(const fs::path& gameDir, PackedVersion version) {
  WriteBytes(
      PackagePath(gameDir, version),
      PackageBytes(version, {AddFile("build" + std::to_string(version.Build()) + ".txt",
                                     "applied " + version.ToDisplay()),
                             AddFile("var/kiv/update.ini", SettingsText(version.ToDisplay()))}));
}

inline bool Applied(const fs::path& gameDir, std::uint32_t build) {
  return fs::exists(gameDir / ("build" + std::to_string(build) + ".txt"));
}

// --- An applier that records what the run hands it ---------------------

using ApplyCall = PackageStep;

// Records each step, then applies it with the patch core, whose messages go
// to messages.
class RecordingApplier final : public PackageApplierPort {
 public:
  explicit RecordingApplier(MessageBoxSink& messages) : m_core(messages, Unkeyed()) {}

  std::vector<ApplyCall> m_calls;
  // Build whose package runs out of memory instead of being applied.
  std::optional<std::uint32_t> m_outOfMemoryBuild;

  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override {
    m_calls.push_back(step);
    if (m_outOfMemoryBuild == step.version.Build()) throw std::bad_alloc();
    return m_core.Apply(step, progress);
  }

 private:
  CorePackageApplier m_core;
};

inline PackedVersion V(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return PackedVersion::FromParts(major, minor, build);
}

}  // namespace velmora::test
