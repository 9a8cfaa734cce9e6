/*
 * Holds the steps the backlog verbs share on either side of a graph write. Before it, they gate on
 * the tracker backend, turn words into ids and flag pairs, and look for missing nodes. After it,
 * they journal an event and project plans; these two return nothing, so a failure there cannot
 * change the result of a stored write.
 */
#include "backlog/workflow_verbs/workflow_verbs.h"

#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"
#include "graph/writes/workflows.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/private_mode/private_mode.h"
#include "plans/plan_stamp/plan_project.h"

namespace jiv::backlog::workflow_verbs {

bool refuse_non_graph_backend(std::string_view verb) {
  const std::string backend = settings::tracker_backend();
  if (backend == "graph") return false;
  // The verb is printed with an explicit length because a string_view need not end in a null
  // character.
  std::fprintf(stderr,
               "jiv backlog %.*s: this verb owns graph state; under the %s tracker backend it is refused. Track the "
               "item in the tracker by its id.\n",
               static_cast<int>(verb.size()), verb.data(), backend.c_str());
  return true;
}

std::optional<std::string> require_nodes(const std::vector<json_text::Json>& rows, const std::vector<std::string>& ids) {
  // Gathers every missing id so that one message names them all.
  std::vector<std::string> missing;
  for (const auto& id : ids)
    if (!workflows::find_node(rows, id)) missing.push_back(id);
  if (missing.empty()) return std::nullopt;
  return fmt::format("feature(s) not found: {}", fmt::join(missing, ", "));
}

std::vector<std::string> expand_id_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& arg : args) {
    std::string_view rest = arg;
    while (true) {
      // At the last piece `comma` is npos and substr takes the whole rest. "a, b,,a" gives a and
      // b: blanks are trimmed, and empty and repeated pieces are dropped in order of first
      // mention.
      const auto comma = rest.find(',');
      std::string piece(text::trim(rest.substr(0, comma), text::Blanks::Unicode));
      if (!piece.empty() && seen.insert(piece).second) out.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::variant<std::vector<std::string>, int> expand_valid_ids(const std::vector<std::string>& args) {
  auto ids = expand_id_args(args);
  if (ids.empty()) {
    std::fputs("Error: at least one task_id is required\n", stderr);
    return 1;
  }
  // Stops at the first malformed id, so a caller gets either a complete list or an exit code.
  for (const auto& id : ids)
    if (!node_ref::has_node_id_prefix(id)) {
      std::fprintf(stderr, "Error: task_id must be a <prefix>-<4..8 hex> node id, got '%s'\n", id.c_str());
      return 1;
    }
  return ids;
}

std::vector<std::string> split_flag_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // The search starts after the two dashes and stops at the first "=", so "--reason=a=b" becomes
    // "--reason" and "a=b". A short flag such as "-R=x" stays one word.
    const auto eq = a.find('=', 2);
    if (a.starts_with("--") && eq != std::string::npos) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

void emit_event(std::string_view type, const json_text::Json& data) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  auto space = paths::space_dir_opt(cwd);
  // With no space directory found there is no journal to write to, and the event is dropped.
  if (!space) return;
  const std::filesystem::path journal = *space / "events.jsonl";
  // Owner-only, as every other directory of the state root.
  std::error_code mk;
  private_mode::create_private_directories(journal.parent_path(), mk);
  (void)events::EventEmitter(journal, "backlog").emit(type, data);
}

std::optional<std::int64_t> evidence_pr_number(const merge_evidence::MergeEvidence& evidence,
                                               const std::vector<merge_evidence::PrRef>& refs) {
  using merge_evidence::MergeVerdict;
  // A merged verdict names its PR by URL, so the number comes from the ref with the same URL. When
  // no ref matches, the first ref's number is used, as for the other verdicts.
  if (evidence.verdict == MergeVerdict::merged && evidence.url) {
    for (const auto& r : refs)
      if (r.url == evidence.url) return r.number;
  } else if (evidence.verdict == MergeVerdict::open) {
    return evidence.open_pr;
  }
  if (refs.empty()) return std::nullopt;
  return refs.front().number;
}

void project_plans(const std::filesystem::path& graph_path, const std::vector<std::string>& ids) {
  // Reads the graph afresh, so the plans show what the write just stored.
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return;
  (void)plan_doc::project::project_graph_nodes(*rows, ids, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace jiv::backlog::workflow_verbs
