#include "gates/acceptance/internal/plan_file.h"

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::acceptance_evidence::plan_file {

std::string without_anchor(std::string_view plan) { return std::string(plan.substr(0, plan.find('#'))); }

std::filesystem::path resolve(const std::string& plan, const std::filesystem::path& cwd) {
  const std::filesystem::path p(plan);
  return p.is_absolute() ? p : cwd / p;
}

Result<std::string, std::string> read_plan(const std::filesystem::path& path) {
  // Any checkout can carry a plan: a FIFO or a huge file there is no plan.
  auto text = safe_read::read_regular(path, 4 * safe_read::kMiB);
  if (!text) return Err(text.error().reason);
  if (!text::valid_utf8(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace jiv::acceptance_evidence::plan_file
