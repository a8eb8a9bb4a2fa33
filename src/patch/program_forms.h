// The publisher's labels for two versions of a program: a first match of
// the plain bytes tells which of the new program's references sit where
// the old one had references, as does code around a reference that each
// program holds once, and so which new target is which old one (the
// target most of them name); those keep the old label, the others get
// new ones. Where code that matches nothing outweighs the near fields
// that the match shows changed, relative fields that reach only a few KiB
// keep their values instead (a branch inside a function that changed
// costs less so than as a label of its own). The forms are then matched
// as the files would be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "patch/delta_match.h"
#include "patch/program_references.h"

namespace velmora::package {

struct ProgramForms {
  LabelRecipe recipe;
  std::vector<unsigned char> oldForm;
  std::vector<unsigned char> newForm;
  // The first match's script, of the plain bytes: what a plain delta holds.
  DeltaScript plain;
};

// The forms of two programs, or nullopt when either is no program with
// references. options: for the first match (its progress included).
std::optional<ProgramForms> FindProgramForms(std::span<const unsigned char> oldData,
                                             std::span<const unsigned char> newData,
                                             const DeltaMatchOptions& options);

}  // namespace velmora::package
