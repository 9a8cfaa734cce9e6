#pragma once
// `backlog get`: one node, named by an exact id, a slug, a bare hexadecimal id
// suffix or a dash variant of an id, printed as the store holds it and
// completed, or one field of it. Whatever it does not serve goes to the front end.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::get_cli {

/// The options of one run.
struct Opts {
  std::optional<std::string> field;
  bool grouped = false;
  bool strict = false;
};

/// Runs the verb on the words after `get`; the exit code.
int run(const std::vector<std::string>& words);

/// Prints the loaded node `id` (found among the archived rows when `archived`).
int serve_loaded(const std::filesystem::path& graph_path, const std::string& id, bool archived, const Opts& opts,
                 const std::string& reference);

/// The rows the node depends on (blockers, supersessors, children, transitively), in id order.
Result<std::vector<json_text::Json>, std::string> dependency_closure(store_conn::Conn& conn,
                                                                     const json_text::Json& row);

/// Appends the row's string `blocked_by` elements, then a non-empty `superseded_by`.
void enqueue_deps(const json_text::Json& row, std::vector<std::string>& queue);

/// The store file behind the anchor when it exists, else the graph path.
std::filesystem::path served_store_path(const std::filesystem::path& graph_path);

}  // namespace jiv::backlog::get_cli
