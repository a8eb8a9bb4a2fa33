// Real programs for the tests of the reference finder: the test program's
// own file and the libraries the system loaded into it (on Linux those of
// Debian, under Wine the builtin DLLs, which are PE files too).
#pragma once

#include <filesystem>
#include <vector>

namespace velmora::test {

std::vector<std::filesystem::path> ProgramsHere();

}  // namespace velmora::test
