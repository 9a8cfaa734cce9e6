/*
 * Filters and orders the lists a lead works from, each function standing on its own and keeping no
 * state. Scope text becomes mapped words, configuration becomes the names of disabled switches,
 * and backlog nodes are narrowed to those of one worker. Resume candidates are sorted in place,
 * while the other functions return new lists. Malformed nodes are passed over rather than
 * reported.
 */
#include "loops/lead/lead_filters.h"

#include <algorithm>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "graph/store/graph_store.h"

namespace jiv::loop_lead {

std::vector<std::string> scope_words(std::string_view scope, const std::map<std::string, std::string>& map) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = scope.find(',');
    std::string piece(text::trim(scope.substr(0, comma), text::Blanks::Unicode));
    if (!piece.empty()) {
      auto it = map.find(piece);
      // The lookup is done once and on the whole word, so a mapped value is neither split at
      // commas nor looked up again. With web mapped to site, "b, web" gives b and site.
      out.push_back(it == map.end() ? std::move(piece) : it->second);
    }
    // The test sits after the push, so the word behind the last comma, or the only word, is not
    // lost.
    if (comma == std::string_view::npos) break;
    scope.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> turned_off_switches(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const agents_config::KeyPath& key :
       {agents_config::KeyPath{"recovery", "enabled"}, agents_config::KeyPath{"autonomy", "enabled"}}) {
    auto v = agents_config::config_lookup(dir, key);
    // A missing key, the string "false" and the number 0 do not count as turned off; the value has
    // to be a boolean.
    if (!v || v->as_bool() != std::optional<bool>(false)) continue;
    out.push_back(key[0] + "." + key[1]);
  }
  return out;
}

namespace {

bool open_status(const json_text::Json& node) {
  auto s = node.find("status");
  if (s == node.end() || !s->is_string()) return false;
  const auto& v = s->get_ref<const std::string&>();
  return v == "next" || v == "ready" || v == "in_review" || v == "in_progress";
}

bool held_by(const json_text::Json& node, std::string_view worker) {
  auto sessions = node.find("sessions");
  if (sessions == node.end() || !sessions->is_array()) return false;
  // Rows are read from the back, where the newest stand. The first open execute row settles the
  // answer even if it names someone else or no one: with rows w then other, both open, w no longer
  // holds the node.
  for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
    if (!graph_store::is_open_phase_row(*it, "execute")) continue;
    auto id = it->find("session_id");
    return id != it->end() && id->is_string() && id->get_ref<const std::string&>() == worker;
  }
  return false;
}

}  // namespace

std::vector<json_text::Json> woken_worker_nodes(const std::vector<json_text::Json>& nodes,
                                                std::string_view worker_session,
                                                const std::optional<std::string>& node_id) {
  std::vector<json_text::Json> out;
  for (const auto& node : nodes) {
    if (!node.is_object() || !open_status(node)) continue;
    bool mine = false;
    // A given id replaces the session check, so the node is returned even when another worker
    // holds it. The open status is required either way.
    if (node_id) {
      auto id = node.find("id");
      mine = id != node.end() && id->is_string() && id->get_ref<const std::string&>() == *node_id;
    } else {
      mine = held_by(node, worker_session);
    }
    if (mine) out.push_back(node);
  }
  return out;
}

void order_resume_candidates(std::vector<ResumeCandidate>& candidates) {
  // file_time_type counts whole ticks, so comparing it orders by seconds, then
  // by the part of a second.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ResumeCandidate& a, const ResumeCandidate& b) { return a.modified > b.modified; });
}

}  // namespace jiv::loop_lead
