// Each integration process gets a temporary directory of its own, so the
// daemons it starts (which write fixed file names there) do not meet those of
// another process running at the same time.
#include <stdlib.h>

#include "support/temp_dir.hpp"

namespace {

struct PrivateTmpdir {
  PrivateTmpdir() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  solvane::testing::TempDir dir;
};

const PrivateTmpdir private_tmpdir;

}  // namespace
