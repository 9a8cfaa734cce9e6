#include "harness/reader/seams.h"

#include <system_error>

#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::harness_reader {

namespace fs = std::filesystem;

ProbeSeams& seams() {
  static ProbeSeams s;
  return s;
}

std::optional<fs::path> own_program() {
  if (seams().self_program) return seams().self_program;
  std::error_code ec;
  fs::path self = census::own_executable(ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

fs::path current_dir_or_dot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path system_temp_dir() {
  // The platform's rule, as given: an unusable TMPDIR makes the scratch root fail
  // where it was asked for, never land somewhere else.
  return env::nonempty("TMPDIR").value_or("/tmp");
}

}  // namespace jiv::harness_reader
