#pragma once
// The tests' one scratch folder: a fresh folder under the temporary
// directory, removed with everything in it; and reading a file back whole.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace brenvik::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }  // without a final "/"
  std::string Slash() const { return path_ + "/"; }  // as WorkDir arrives

 private:
  std::string path_;
};

// A scratch folder that is the machine root (BRENVIK_SYSROOT) while it lives.
class ScratchRoot : public ScratchDir {
 public:
  ScratchRoot() { setenv("BRENVIK_SYSROOT", path().c_str(), 1); }
  ~ScratchRoot() { unsetenv("BRENVIK_SYSROOT"); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brenvik::test
