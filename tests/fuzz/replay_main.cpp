// Runs every input of the fuzz corpus through its target's entry point, in
// the normal sanitizer build: each directory of the corpus is named after a
// target. A crash, a sanitizer report or an escaping exception fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker would not notice a definition
// whose signature differs from these.
int fuzz_nymea_replies(const std::uint8_t* data, std::size_t size);
int fuzz_config_records(const std::uint8_t* data, std::size_t size);
int fuzz_device_states(const std::uint8_t* data, std::size_t size);
int fuzz_sim_requests(const std::uint8_t* data, std::size_t size);
int fuzz_house_file(const std::uint8_t* data, std::size_t size);
int fuzz_house_memory(const std::uint8_t* data, std::size_t size);
int fuzz_ws_frames(const std::uint8_t* data, std::size_t size);
}

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using Entry = int (*)(const std::uint8_t*, std::size_t);
  // Each key is both the target's label and its directory's name under the corpus root. A new
  // target needs a declaration above, an entry here and a directory, or the run fails.
  const std::map<std::string, Entry> targets = {
      {"nymea_replies", fuzz_nymea_replies}, {"config_records", fuzz_config_records},
      {"device_states", fuzz_device_states}, {"sim_requests", fuzz_sim_requests},
      {"house_file", fuzz_house_file}, {"house_memory", fuzz_house_memory}, {"ws_frames", fuzz_ws_frames},
  };
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
    return 2;
  }
  int failures = 0;
  std::size_t inputs = 0;
  for (const auto& [name, entry] : targets) {
    const fs::path dir = fs::path(argv[1]) / name;
    // A missing directory counts as a failure, so a target cannot drop out unnoticed; the
    // remaining targets still run.
    if (!fs::is_directory(dir)) {
      std::fprintf(stderr, "no corpus for %s in %s\n", name.c_str(), dir.c_str());
      ++failures;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& file : fs::directory_iterator(dir)) {
      if (file.is_regular_file()) files.push_back(file.path());
    }
    // Directory iteration has no specified order; sorting makes the replay order repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream content;
      // For an empty file this inserts nothing and sets failbit on content; str() still returns an
      // empty string, so the target runs with size 0.
      content << in.rdbuf();
      const auto bytes = content.str();
      entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++inputs;
    }
  }
  // The reverse check: an entry here that matches no key, even a plain file, would otherwise never
  // be replayed.
  for (const auto& dir : fs::directory_iterator(argv[1])) {
    if (!targets.count(dir.path().filename().string())) {
      std::fprintf(stderr, "corpus %s names no target\n", dir.path().c_str());
      ++failures;
    }
  }
  std::printf("%zu inputs replayed\n", inputs);
  // Collapsed to 0 or 1 because a POSIX exit status keeps only the low 8 bits: 256 failures would
  // read as 0.
  return failures == 0 ? 0 : 1;
}
