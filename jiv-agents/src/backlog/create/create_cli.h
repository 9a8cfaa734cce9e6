#pragma once
// The front of node filing: the argument grammar `backlog add` and `backlog idea`
// share, their help texts, and the small rules the filing engine calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::create_cli {

/// The filing arguments, every value as typed; a flag given twice keeps its last
/// value, except the two list flags, which collect.
struct AddArgs {
  std::string title;
  std::string domain = "code";
  std::string priority = "p2";
  bool blocks_everything = false;
  std::optional<std::string> difficulty, blocked_by, parent;
  std::string type = "feature";
  std::optional<std::string> project, cwd, roadmap_id, vision_path, details, evidence, origin_evidence, description,
      size, batch, source_node;
  std::string source_kind = "organic";
  std::vector<std::string> related, tags;
  bool operator==(const AddArgs&) const = default;
};

/// The `idea` verb's own flags around the shared grammar.
struct IdeaArgs {
  AddArgs add;
  bool json = false;
  std::optional<std::string> wave_of;
  bool separate = false;
  std::optional<std::string> details_file;
  bool operator==(const IdeaArgs&) const = default;
};

/// A request for the verb's help.
struct Help {
  bool operator==(const Help&) const = default;
};

/// A message for standard error and the exit code that goes with it.
struct Refusal {
  std::string message;
  int code = 1;
  bool operator==(const Refusal&) const = default;
};

/// A refusal from a fixed text and a code.
Refusal refused(std::string_view message, int code);

/// The canonical long name of a value flag ("-p" is "--priority"), else nothing.
std::optional<std::string_view> flag_name(std::string_view word);

/// The shared grammar: the arguments, a help request, or an error (exit 2).
std::variant<AddArgs, Help, Refusal> parse(const std::vector<std::string>& args);

/// `-J`/`--json`, `--wave-of`, `--separate` and `--details-file` taken out, the
/// rest through `parse`.
std::variant<IdeaArgs, Help, Refusal> parse_idea(const std::vector<std::string>& args);

/// The fixed help texts of the two verbs, each ending with a line feed.
const std::string& add_help();
const std::string& idea_help();

/// Under a tracker backend other than the graph, the refusal of `verb` (exit 1).
std::optional<Refusal> refuse_tracker_owned(std::string_view verb);

/// `update_cli::parse_list` of one optional value.
std::vector<std::string> parse_blocker_list(const std::optional<std::string>& value);

/// The `status:` of a plan document's front matter (which opens at its first
/// "---" line), unquoted; nothing without one.
std::optional<std::string> plan_frontmatter_status(std::string_view document);

/// A node row's status from its fields, as the similar-node warning shows it.
std::string derive_status(const json_text::Json& row);

/// A text quoted for a POSIX shell; a plain word comes back as it is.
std::string shlex_quote(std::string_view text);

/// Asks `question [y/N] ` on standard error and reads one line: yes only for a
/// line whose first non-blank character is y or Y.
bool confirm(std::string_view question);

/// The main checkout of the repository `dir` lies in (git's first worktree), else `dir`.
std::string repo_root(const std::filesystem::path& dir);

}  // namespace jiv::backlog::create_cli
