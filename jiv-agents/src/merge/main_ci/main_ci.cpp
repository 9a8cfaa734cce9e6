#include "merge/main_ci/main_ci.h"

#include "checkin/records/records.h"
#include "pr/push/gh_checks.h"

namespace jiv::main_ci {

namespace {

using json_text::Json;

std::string text_or_unknown(const Json& obj, const char* key) {
  if (!obj.is_object()) return "unknown";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

std::string age_text(const Json& row, time_text::Clock::time_point now) {
  auto it = row.is_object() ? row.find("created_at") : row.end();
  if (!row.is_object() || it == row.end() || !it->is_string()) return "age unknown";
  auto created = time_text::parse_rfc3339(it->get_ref<const std::string&>());
  if (!created) return "age unknown";
  auto hours = std::chrono::duration_cast<std::chrono::hours>(now - *created).count();
  if (hours >= 48) return std::to_string(hours / 24) + "d old";
  if (hours >= 1) return std::to_string(hours) + "h old";
  return "<1h old";
}

}  // namespace

std::variant<Json, std::string> r_main_ci() { return std::string("not built into this jiv-agents yet"); }

std::string main_ci_render(const std::optional<Json>& main_ci) {
  if (!main_ci || !main_ci->is_object()) return lead_checkin::dash(main_ci);
  std::string out = text_or_unknown(*main_ci, "verdict");
  if (main_ci->contains("workflow"))
    out += " (" + text_or_unknown(*main_ci, "workflow") + " at " + text_or_unknown(*main_ci, "sha") + ")";
  if (auto it = main_ci->find("platform_incident"); it != main_ci->end()) out += " " + gh_incident::incident_line(*it);
  return out;
}

std::vector<Json> main_ci_token_from_pages(const std::vector<std::optional<Json>>& candidates,
                                           time_text::Clock::time_point cutoff) {
  std::vector<Json> out;
  for (const auto& candidate : candidates) {
    if (!candidate || !candidate->is_object()) continue;
    const Json& run = *candidate;
    const std::string bucket = pr_push::rest_bucket(run);
    if (bucket != "fail" && bucket != "cancel") continue;
    auto created = run.find("created_at");
    const bool stamped = created != run.end() && created->is_string();
    // Only a readable time before the window drops a run: a run whose age
    // cannot be told may still be the one that broke main.
    if (stamped)
      if (auto at = time_text::parse_rfc3339(created->get_ref<const std::string&>()); at && *at < cutoff) continue;
    Json token = Json::object();
    token["workflow"] = text_or_unknown(run, "name");
    token["sha"] = text_or_unknown(run, "head_sha");
    token["created_at"] = stamped ? created->get<std::string>() : std::string();
    out.push_back(std::move(token));
  }
  return out;
}

std::vector<std::string> main_ci_stale_lines(const Json& stale, time_text::Clock::time_point now) {
  std::vector<std::string> out;
  if (!stale.is_array()) return out;
  for (const auto& row : stale)
    out.push_back("main ci stale: " + text_or_unknown(row, "workflow") + " at " + text_or_unknown(row, "sha") + " (" +
                  age_text(row, now) + ")");
  return out;
}

}  // namespace jiv::main_ci

namespace jiv::gh_incident {

std::string incident_line(const json_text::Json& incident) {
  const json_text::Json first = incident.is_array() && !incident.empty() ? incident.front() : json_text::Json(nullptr);
  return "GitHub Actions incident: " + main_ci::text_or_unknown(first, "status") + " since " +
         main_ci::text_or_unknown(first, "updated_at");
}

bool cancelled_no_runner(const std::vector<json_text::Json>& jobs) {
  if (jobs.empty()) return false;
  auto blank = [](const json_text::Json& job, const char* key) {
    auto it = job.find(key);
    return it == job.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
  };
  for (const auto& job : jobs) {
    if (!job.is_object() || job.value("conclusion", json_text::Json()) != json_text::Json("cancelled")) return false;
    if (!blank(job, "runner_name") || !blank(job, "started_at")) return false;
  }
  return true;
}

}  // namespace jiv::gh_incident

namespace jiv::main_ci {

std::optional<json_text::Json> main_ci_reading_cached(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::pair<std::string, std::string>> main_ci_red_run(const json_text::Json& reading) {
  if (!reading.is_object()) return std::nullopt;
  auto verdict = reading.find("verdict"), workflow = reading.find("workflow"), sha = reading.find("sha");
  if (verdict == reading.end() || *verdict != "red" || workflow == reading.end() || !workflow->is_string() ||
      sha == reading.end() || !sha->is_string())
    return std::nullopt;
  return std::pair{workflow->get<std::string>(), sha->get<std::string>()};
}

}  // namespace jiv::main_ci
