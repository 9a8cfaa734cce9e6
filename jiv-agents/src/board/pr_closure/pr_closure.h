#pragma once
// A pull request's closure line (the nodes it says it finishes) and its
// Retarget line (the node it was handed over from, with the approval for it).

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::org_board::pr_closure {

/// True when `token` is a whole node id: [a-z][a-z0-9]{0,7}-?[0-9a-f]{4,8}.
bool is_node_id(std::string_view token);

/// The node ids of the body's last valid closure line, each once, in line order;
/// a later valid line replaces an earlier one even when it names nothing. A
/// closure line begins (ASCII case-insensitively) with "Fixes" or
/// "Backlog-Closure" followed by a colon, white space or the line's end, and
/// every token after it (split at white space and commas) is a node id.
std::vector<std::string> parse(std::string_view body);

/// The rest of a closure line: after "fixes" or "backlog-closure" (any letter
/// case) at the line's start when the line ends there (empty), or a colon
/// follows (skipped) or white space (kept); none for any other line.
std::optional<std::string_view> closure_line_rest(std::string_view line);

/// The distinct node ids of a closure line's rest, in order (split at white
/// space and commas, empty pieces skipped); none when any piece is not a node id.
std::optional<std::vector<std::string>> parse_line_tokens(std::string_view rest);

/// One valid Retarget line: the pull request moved from node `from` to node
/// `to`, approved by `approval` (a mail message or decision reference).
struct Retarget {
  std::string from;
  std::string to;
  std::string approval;
  bool operator==(const Retarget&) const = default;
};

/// The body's last valid Retarget line: "Retarget" (any letter case) at the
/// line's start, then a colon or white space, then exactly the tokens from, to
/// (two different node ids) and approval ("msg-" and six or more hex digits, or
/// "d-" and eight).
std::optional<Retarget> retarget(std::string_view body);

/// The node the pull request was moved away from, as a list of at most one id:
/// the Retarget's `from` when its `to` is among the closure ids and its `from`
/// is not.
std::vector<std::string> retargeted_from(std::string_view body);

/// The pr-closure-parse and pr-closure-render verbs over standard input; `args`
/// begins with the verb word. 0 on success, 2 on every failure.
int run(std::span<const std::string> args);

/// `run` over the text already read from standard input (nothing when the read
/// failed), writing to `out` and `err`.
int run_on(std::span<const std::string> args, const std::optional<std::string>& input, std::ostream& out,
           std::ostream& err);

}  // namespace jiv::org_board::pr_closure
