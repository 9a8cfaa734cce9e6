#include "loopcheck/reads/gh_read.h"

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck::gh_read {

std::string git_head_sha(const std::string& git, const std::filesystem::path& cwd) {
  auto out = bounded_run::git_bounded(git, {"rev-parse", "HEAD"}, cwd);
  if (!out || out->status != 0) return "unknown";
  std::string head(text::trim(bounded_run::lossy_text(out->out)));
  return head.empty() ? "unknown" : head;
}

}  // namespace jiv::loopcheck::gh_read
