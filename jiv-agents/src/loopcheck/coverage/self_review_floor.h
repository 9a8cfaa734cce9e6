#pragma once
// A PR that changes code must pass the local code-review reviewer, whatever the
// configured reviewers are; one that only touches documentation need not. Also
// the command that runs each built-in local reviewer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loopcheck::coverage::self_review_floor {

/// Trimmed, one leading "./" removed, not empty, and ending in ".md" or under "docs/".
bool is_documentation_path(std::string_view path);
/// Some path is code; an empty list holds none.
bool payload_is_code(const std::vector<std::string>& paths);

/// Whether the change is code, by the local diff against the default branch and
/// then the PR's own files; every read failure answers code.
bool classify_payload_for_floor(const std::string& gh, const std::string& git, const std::filesystem::path& cwd,
                                const std::optional<std::string>& selector);

/// "code-review" when the floor applies and the required reviewers lack it.
std::optional<std::string> floor_self_review(const std::vector<std::string>& required, bool skip, bool payload_is_code,
                                             bool floor_enabled);

struct Invocation {
  std::string command;
  bool self_certifying = false;
};

/// The built-in reviewer's command, with a harness's own where its row has one.
std::optional<Invocation> reviewer_invocation_for(std::string_view reviewer, const std::optional<std::string>& harness);

}  // namespace jiv::loopcheck::coverage::self_review_floor
