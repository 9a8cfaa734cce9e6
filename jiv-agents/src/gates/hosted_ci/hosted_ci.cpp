#include "gates/hosted_ci/hosted_ci.h"

#include <system_error>

namespace jiv::gates::hosted_ci {

namespace {

bool is_commit_id(std::string_view head) {
  if (head.size() != 40) return false;
  for (char c : head) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

bool hosted_ci_not_configured(bool enabled, const std::filesystem::path& repo, std::string_view head) {
  if (!enabled || !is_commit_id(head)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(repo / ".github" / "workflows", ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;  // a listing cut short may have hidden a workflow
    std::string ext = it->path().extension().string();
    if ((ext == ".yml" || ext == ".yaml") && it->is_regular_file(ec)) return false;
  }
  return true;
}

}  // namespace jiv::gates::hosted_ci
