#include "gates/hosted_ci/hosted_ci.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/text/text.h"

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

enum class Workflows { absent, present, unknown };

bool workflow_extension(const std::filesystem::path& entry) {
  std::string ext = entry.extension().string();
  if (ext.empty() || !text::valid_utf8(ext)) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".yml" || ext == ".yaml";
}

// Only a directory that is not there, or one proven to hold no workflow file,
// is absent: every doubt is unknown, because "no hosted CI" lets a PR's empty
// check list count as final.
Workflows workflows_state(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? Workflows::absent : Workflows::unknown;
  if (!S_ISDIR(st.st_mode)) return Workflows::unknown;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Workflows::unknown;
  for (; it != end; it.increment(ec)) {
    if (ec) return Workflows::unknown;
    if (!workflow_extension(it->path())) continue;
    struct stat target {};
    if (::stat(it->path().c_str(), &target) != 0) return Workflows::unknown;
    if (S_ISREG(target.st_mode)) return Workflows::present;
  }
  if (ec) return Workflows::unknown;
  return Workflows::absent;
}

}  // namespace

bool hosted_ci_not_configured(bool enabled, const std::filesystem::path& repo, std::string_view head) {
  if (!enabled || !is_commit_id(head)) return false;
  return workflows_state(repo / ".github" / "workflows") == Workflows::absent;
}

}  // namespace jiv::gates::hosted_ci
