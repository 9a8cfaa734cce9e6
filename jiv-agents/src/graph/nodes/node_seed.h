#pragma once
// Which backlog node a spawn works on: an explicit flag, a node id named in the
// prompt right after a dispatch verb token ("/work", "$jiv:review" …), or the
// environment; the directory a seeded spawn runs in; and whether a dispatch
// payload agrees with the verb its node declares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::node_seed {

using graph_store::Json;
using graph_store::Rows;

/// True for a dispatch verb token: "/" or "$", an optional "jiv:" namespace, then a
/// lower-case letter or digit and more lower-case letters, digits, "_" or "-".
bool is_dispatch_verb_token(std::string_view word);

/// True for a node id: 1 to 8 characters (a-z first, then a-z or 0-9), "-", 4 to 8 hex digits.
bool has_node_id_shape(std::string_view text);

/// The prompt argument of the spawn's argument vector in the seed facts, or nothing.
std::optional<std::string> seed_text(const Json& facts);

/// The lower-cased node id that the second or third word of the text's first line
/// names after a dispatch verb token; nothing otherwise.
std::optional<std::string> scan_seed_node(std::string_view text);

/// {"node": id|null, "source": "flag"|"payload"|"env"|null}: flag, then prompt, then environment.
Json resolve_node(const Json& facts);

// ---- the seeded spawn's directory ----

/// Move the spawn to the node's directory, exactly as the backlog row stores it.
struct Redirect {
  std::string cwd;
};
/// The spawn must not run from here.
struct Refusal {
  std::string message;
};
/// Nothing (keep the shell's directory), a redirect or a refusal.
using CwdOutcome = std::variant<std::monostate, Redirect, Refusal>;

/// Where a spawn request without its own directory should run, judged against the
/// backlog row of the node it names (read from `graph_path`, never written).
CwdOutcome spawn_node_cwd(const Json& params, const std::filesystem::path& shell_dir,
                          const std::filesystem::path& graph_path);
/// `spawn_node_cwd` on the default graph path.
CwdOutcome spawn_node_cwd(const Json& params, const std::filesystem::path& shell_dir);

/// The rows of one node id with the given fields (archived ones included); none
/// when the backlog cannot be read, and nothing is created when there is none.
Rows backlog_rows(const std::filesystem::path& graph_path, const std::string& id, std::vector<std::string> fields);

// ---- the dispatch payload decision ----

/// "argv" as strings (non-strings become empty); empty when missing.
std::vector<std::string> argv_of(const Json& facts);
/// `flag` and `value` inserted before the first "--" separator (at the end when none, or at 0).
std::vector<std::string> with_flag_inserted(std::vector<std::string> argv, std::string_view flag,
                                            std::string_view value);
/// The first "--node" pair removed.
std::vector<std::string> without_flag(std::vector<std::string> argv);
/// The verdict for a dispatch payload, given the backlog rows that may carry its node.
Json decide_in(const Json& facts, const Rows& rows);
/// `decide_in` with the rows read from `graph_path` when the seed names a node id.
Json decide(const Json& facts, const std::filesystem::path& graph_path);
/// `decide` on the default graph path.
Json decide(const Json& facts);

}  // namespace jiv::node_seed
