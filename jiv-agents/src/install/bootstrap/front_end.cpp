#include "install/bootstrap/front_end.h"

#include <sys/stat.h>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::bootstrap {

namespace fs = std::filesystem;

bool is_executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::optional<fs::path>, BootError> env_override_python() {
  const auto value = env::var("JIV_PY");
  if (!value || value->empty()) return std::optional<fs::path>();
  if (is_executable(*value)) return std::optional<fs::path>(fs::path(*value));
  return Err(BootError{"JIV_PY is set to `" + text::utf8_lossy(*value) +
                           "`, which is not an executable file; fix or unset it",
                       2});
}

}  // namespace jiv::bootstrap
