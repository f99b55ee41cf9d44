// Each integration process gets a temporary directory of its own, so the
// daemons it starts (which write fixed file names there) do not meet those of
// another process running at the same time.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "solvane-integration-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;
  ~PrivateTmpdir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

const PrivateTmpdir private_tmpdir;

}  // namespace
