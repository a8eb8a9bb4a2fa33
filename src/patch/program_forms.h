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
#include <functional>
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
};

// The references of both programs.
struct ProgramPair {
  ProgramReferences oldFound;
  ProgramReferences newFound;
};

// Whether both files have a program's headers, which FindProgramPair
// looks for first: the cheap look before the plain bytes are matched.
bool AreProgramFiles(std::span<const unsigned char> oldData,
                     std::span<const unsigned char> newData);

// nullopt when either file is no program with references.
std::optional<ProgramPair> FindProgramPair(std::span<const unsigned char> oldData,
                                           std::span<const unsigned char> newData);

// The forms of two programs from their references and plain, the match of
// their plain bytes (of which only the commands are read), or nullopt when
// the old form cannot be made. The forms are the files' sizes, and are
// reserved whole, so that they never stand in memory twice as they grow.
// release, when set, is given each file as its last pass is done with it.
std::optional<ProgramForms> LabelProgramForms(
    std::span<const unsigned char> oldData, std::span<const unsigned char> newData,
    const ProgramPair& pair, const DeltaScript& plain,
    const std::function<void(std::span<const unsigned char>)>& release = nullptr);

// Both steps and the plain match between them, or nullopt when either is
// no program with references. options: for that match (its progress
// included).
std::optional<ProgramForms> FindProgramForms(std::span<const unsigned char> oldData,
                                             std::span<const unsigned char> newData,
                                             const DeltaMatchOptions& options);

}  // namespace velmora::package
