/*
 * Finds the evals history for the current directory, has it summarised over a fixed window, and
 * reduces the summary to what the health report shows. evals_section drives the other two: the
 * path first, then the summary, then the cut. A failure at one of these steps leaves the section
 * out instead of raising an error.
 */
#include "backlog/triage_health/evals_section.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "evals/trend/trend.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

std::optional<std::string> evals_history_path(const std::filesystem::path& cwd) {
  std::string path;
  auto configured = agents_config::config_lookup(cwd, {"paths", "evals_history"});
  // A setting of another type, such as a number, is treated like a missing one.
  if (const std::string* s = configured ? configured->as_string() : nullptr; s && !s->empty()) {
    path = territory::normalize_path(*s);
  } else {
    auto root = agents_config::state_dir(cwd);
    if (!root) return std::nullopt;
    path = (*root / "history" / "evals-history.jsonl").string();
  }
  if (!text::valid_utf8(path)) return std::nullopt;
  return path;
}

std::optional<Json> evals_from_summary(const Json& summary) {
  if (!summary.is_object()) return std::nullopt;
  auto rows = summary.find("row_count");
  // An unsigned count above the signed range is as unusable as none.
  if (rows == summary.end() || !rows->is_number_integer()) return std::nullopt;
  // The unsigned case is checked first because reading a huge count as signed would wrap. A count
  // of -1 passes; zero does not.
  if (rows->is_number_unsigned() ? rows->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) || rows->get<uint64_t>() == 0
                                 : rows->get<int64_t>() == 0)
    return std::nullopt;
  // An absent member becomes null, so the section keeps its shape.
  auto copied = [&](const char* key) {
    auto it = summary.find(key);
    return it == summary.end() ? Json() : *it;
  };
  Json out = Json::object();
  out["regression_pass_rate"] = copied("regression_pass_rate");
  out["flake_count"] = copied("flake_count");
  out["regression_alarm"] = copied("regression_alarm");
  out["regressed"] = copied("regressed");
  // Comes from the constant, so a summary that says 30 still yields 7.
  out["window_days"] = static_cast<uint64_t>(kEvalsWindowDays);
  out["age_days"] = copied("age_days");
  out["stale"] = copied("stale");
  out["never_ran"] = copied("never_ran");
  return out;
}

std::optional<Json> evals_section(int64_t now_ms) {
  std::error_code ec;
  // The error-code form keeps a deleted working directory from throwing.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto path = evals_history_path(cwd);
  if (!path) return std::nullopt;
  return evals_from_summary(evals_trend::summary_payload(*path, kEvalsWindowDays, now_ms));
}

}  // namespace jiv::backlog::triage_health
