#pragma once
// The words of `backlog update`: every flag with its spellings and how it takes
// its value, the help page, and the small value checks the update verb, its
// writers and its doors share. Values stay text here; only `--fixes-pr` is
// checked while parsing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::backlog::update_cli {

/// The error value of the update family: one line for standard error and the
/// exit code the verb returns.
struct Refusal {
  std::string message;
  int code = 2;
  bool operator==(const Refusal&) const = default;
};

/// One value per flag; text slots are empty until given (the last one wins),
/// list slots collect every value in order, raw.
struct UpdateArgs {
  std::optional<std::string> node_id;
  std::vector<std::string> tags, untags, add_blockers, remove_blockers, related;
  /// `--status`, `--leave` and `--set` as typed: "--set=k=v" as one entry, or
  /// the flag and its value as two.
  std::vector<std::string> doors;
  std::optional<std::string> title, details, details_file, domain, size, model, model_tier, type, batch, orphan_ok,
      has_brief, priority, project, cwd, completion_note, acknowledge_collisions, fixes_pr, difficulty,
      dispatch_verb, dispatch_brief, locked_by, locked_by_harness, locked_by_harness_session, plan_path, parent,
      caused_by, source_node;
  /// Absent until `--blocked-by` is first given.
  std::optional<std::vector<std::string>> blocked_by;
  std::optional<std::string> pr_number, pr_url, repo, add_pr, add_pr_url, add_pr_note, remove_pr;
  bool help = false;
  bool blocks_everything = false;
  bool force = false;
  std::optional<bool> is_public, reverted;

  /// The words after the verb word; every failure is a refusal with code 2.
  static Result<UpdateArgs, Refusal> parse(const std::vector<std::string>& args);
};

/// The next word as a single flag's value, moving `pos` past it: a word that is
/// empty, exactly "-", or does not begin with "-". Nothing otherwise, or at the end.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::size_t& pos);

/// Each raw value split at ",", the pieces trimmed, empty ones dropped; order
/// and repeats kept.
std::vector<std::string> parse_list(const std::vector<std::string>& values);

/// The boolean words, any letter case: 1 t y true yes on, 0 f n false no off.
std::optional<bool> parse_click_bool(std::string_view text);

/// A run of ASCII digits, once trimmed.
bool is_digit_token(std::string_view text);

/// 1 to 64 bytes, each an ASCII letter or digit or one of "._:/-".
bool model_token_ok(std::string_view text);

/// Nothing for the word null in any letter case, else the text.
std::optional<std::string> null_if(std::string_view text);

/// The path absolute and normalised by its components: a leading "~" replaced
/// with HOME, a relative path under the current directory, "." dropped, ".."
/// taking the component before it; links are not resolved.
std::string abs_expand(std::string_view path);

/// The help page, ending with a line feed.
const std::string& help_text();

}  // namespace jiv::backlog::update_cli
