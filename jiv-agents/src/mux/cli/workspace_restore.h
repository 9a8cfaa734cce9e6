#pragma once
// `jiv mux workspace restore [--dry-run] [--server S] [--member-session ID]
// [--harness H] [--json]`: asks a running server to bring its workspaces'
// stored members back, and prints one line (or one JSON row) per member and
// per held portal seat with a closing count.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace jiv::mux_cli::restore {

/// The words as read; `warnings` are printed on stderr even when the words are refused.
struct RestoreArgs {
  bool json = false, dry_run = false;
  std::optional<std::string> server, member_session, harness;
  std::vector<std::string> warnings;
};
/// A usage refusal: the whole stderr line (without the trailing line feed), exit 2.
struct Usage {
  std::string text;
  std::vector<std::string> warnings;
};
/// The words after `restore`; a usage refusal for any word the verb does not take.
std::variant<RestoreArgs, Usage> parse_restore_args(std::span<const std::string> words);

/// What the server answered, rows as JSON object texts, printed as the verb prints it.
struct Printed {
  std::string out;
};
Printed render_restore(const std::vector<std::string>& rows, const RestoreArgs& args, const std::string& session);

/// The verb; the exit code 0, 1, 2 or 20.
int workspace_restore(std::span<const std::string> words, const std::optional<std::string>& default_session);

}  // namespace jiv::mux_cli::restore
