#pragma once
// Publishing the review findings held back for a repository's pull requests.
// Nothing is held yet, so there is nothing to publish: the answer says skipped.

#include <filesystem>
#include <string>

namespace jiv::publish_review {

struct HeldAnswer {
  std::string status;  ///< "skipped", among others
  std::string detail;
};

HeldAnswer publish_held(const std::filesystem::path& project_dir, const std::filesystem::path& events);

}  // namespace jiv::publish_review
