/*
 * Builds the `Settings` of a pass from merged JSON documents and a few lookups, and implements the
 * line sink. `load_settings` gathers the outside values and leaves the JSON reading to
 * `apply_settings_documents`, which needs no files and so can be tested alone. Bad integers fall
 * back to defaults there.
 */
#include "backlog/maintenance/settings.h"

#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/settings.h"
#include "backlog/triage_health/history.h"
#include "backlog/triage_health/hm_config.h"
#include "config/agents_config/agents_config.h"
#include "graph/model/settings.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

// Follows `path` through nested objects and gives null when a key is missing or a step is not an
// object. A key holding JSON null still gives a pointer, to that null value. The result points
// into `doc` and is valid only while `doc` is.
const Json* at(const Json& doc, std::initializer_list<const char*> path) {
  const Json* cur = &doc;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

std::int64_t positive_int_setting(const Json* value, std::int64_t fallback) {
  if (!value) return fallback;
  // Unsigned values come first because `is_number_integer()` is true for them too. The upper bound
  // makes 18446744073709551615 fall back, as it doesn't fit the signed result.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    return v >= 1 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : fallback;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>() >= 1 ? value->get<std::int64_t>() : fallback;
  return fallback;
}

void apply_settings_documents(Settings& s, const Json& backlog_merged, const Json& global_merged) {
  // Both validity values are copied whatever their type, even null; the integers below are
  // checked, and are overwritten with a default when absent.
  if (const Json* v = at(backlog_merged, {"backlog", "maintain", "validity_days"})) s.validity_days = *v;
  if (const Json* v = at(backlog_merged, {"backlog", "maintain", "validity_batch_size"})) s.validity_batch_size = *v;
  s.staleness_days = positive_int_setting(at(backlog_merged, {"backlog", "maintain", "staleness_days"}), 30);
  s.max_failed_attempts = positive_int_setting(at(backlog_merged, {"backlog", "maintain", "max_failed_attempts"}), 3);
  s.abandoned_do_row_hours =
      positive_int_setting(at(backlog_merged, {"backlog", "maintain", "abandoned_do_row_hours"}), 24);
  s.budget_seconds = positive_int_setting(at(backlog_merged, {"backlog", "maintain", "budget_seconds"}), 300);
  // This key sits directly under "backlog", while the idea threshold of the same name sits under
  // "maintain".
  s.ready_staleness_days = positive_int_setting(at(backlog_merged, {"backlog", "staleness_days"}), 21);
  // The Now cap is the operator's, set in the global settings only.
  s.now_cap = positive_int_setting(at(global_merged, {"kanban", "wip_caps", "now"}), 20);
}

Settings load_settings(const std::filesystem::path& cwd) {
  Settings s;
  // An empty `cwd` skips the project lookups. The base stays unset unless the configured value is
  // a non-empty string.
  if (!cwd.empty())
    if (auto v = agents_config::config_lookup(cwd, {"paths", "worktrees_base"}))
      if (const std::string* text = v->as_string(); text && !text->empty())
        s.worktrees_base = territory::normalize_path(*text);
  s.graph_path = backlog::settings::graph_path();
  const Json backlog_merged = advance_settings::load_merged(cwd.empty() ? std::nullopt : std::optional(cwd));
  const Json global_merged = advance_settings::load_global_merged().first;
  apply_settings_documents(s, backlog_merged, global_merged);
  if (!cwd.empty()) s.project_paths = territory::workspace_paths(cwd);
  s.history_path = triage_health::history_path(triage_health::hm_config());
  if (auto state = backlog::settings::state_dir()) s.decks_dir = *state / "validity-decks";
  return s;
}

// An unset sink drops the text; calling an empty `std::function` would throw.
void Out::line(const std::string& text) const {
  if (line_fn) line_fn(text);
}

void Out::err(const std::string& text) const {
  if (err_fn) err_fn(text);
}

// Flushing after each line makes output appear at once even when it goes to a pipe.
Out Out::standard() {
  Out out;
  out.line_fn = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  out.err_fn = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  return out;
}

}  // namespace jiv::backlog::maintenance
