#pragma once
// Helpers of the store tests: a private machine root per test and files
// written and read back.
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch.h"

namespace brenvik::testing_support {

using test::ReadFile;
using test::ScratchRoot;

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace brenvik::testing_support
