#pragma once
// Question pages as their writers (the intake, the merge gates, the operator by
// hand) leave them: a front-matter block, a title and named sections. The reader
// is lenient: it never rejects a page and leaves out what it does not know.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result/result.h"

namespace jiv::escalation {

/// One numbered option: its label and what happens next (empty when unsaid).
struct EscalationOption {
  std::string text;
  std::string next;
};

/// One parsed page; every text is empty when the page does not give it.
struct Escalation {
  std::filesystem::path path;  ///< set by `scan` only
  std::string title;
  std::string class_;
  std::string status;
  std::string raised_by;
  std::string raised_at;
  std::string deadline;
  std::string on_silence;
  std::string why_user;
  std::optional<std::string> node;
  std::optional<std::string> answers_ask;
  std::optional<std::uint64_t> recommend;
  std::string decided;
  std::string why_now;
  std::vector<EscalationOption> options;
  std::string recommendation;
  std::string if_no_answer;
  std::string blocked_because;
  std::string options_rationale;
  std::string downside;
  std::string not_thought_through;
  std::string reversible;
  std::string cost_if_wrong;
  std::string meanwhile;
};

/// The directory `sub` ("escalations", "questions" or "mux") of the
/// repository's pages: under the notes vault of the home configuration, else in
/// the repository's space directory. Never fails; creates nothing.
std::filesystem::path vault_dir_with_home(const std::filesystem::path& repo,
                                          const std::optional<std::filesystem::path>& home, std::string_view sub);

/// Every ".md" page of `dir` in path order, each with `path` set; an unreadable
/// page is named on standard error and left out. Fails only when `dir` cannot
/// be listed.
Result<std::vector<Escalation>, std::error_code> scan(const std::filesystem::path& dir);

/// One page's text read leniently; never fails.
Escalation parse(std::string_view text);

/// True when the text names a reason only the user can settle (money, taste, an
/// irreversible step, ...); false for an empty text.
bool why_user_is_user_only(std::string_view text);

}  // namespace jiv::escalation
