/*
 * Fetches the incident feed with a curl child process and reduces it to at most three small
 * objects. A filter on the status word runs first, then a search for the word action in the name
 * and the update texts. Every failure, from a curl that cannot run to a document of the wrong
 * shape, gives the same null as a feed without a match, so callers cannot tell these apart.
 */
#include "github/facts/incident_feed.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_status_facts {

using json_text::Json;

namespace {

// curl's own limit is 5 s; the child's bound only catches a curl that hangs.
constexpr std::uint64_t kCurlBoundSecs = 10;

// A missing key or another type reads as empty text, so callers can search the result directly.
std::string lower_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  std::string s = it->get<std::string>();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An incident named "Pages slow" still counts when one of its update texts says "Actions too".
bool about_actions(const Json& incident) {
  if (lower_text(incident, "name").find("action") != std::string::npos) return true;
  auto updates = incident.find("incident_updates");
  if (updates == incident.end() || !updates->is_array()) return false;
  for (const auto& u : *updates)
    if (lower_text(u, "body").find("action") != std::string::npos) return true;
  return false;
}

}  // namespace

Json platform_incident() {
  // With -f curl exits non-zero on an HTTP error status, so an error page stops at the success
  // test below.
  auto run = bounded_cmd::output_with_timeout(bounded_cmd::Command("curl", {"-sf", "--max-time", "5", kIncidentFeed}),
                                              kCurlBoundSecs);
  if (!run || run->timed_out || !run->success()) return nullptr;
  auto doc = json_text::parse(text::utf8_lossy(run->out));
  if (!doc || !doc->is_object() || !doc->contains("incidents") || !(*doc)["incidents"].is_array()) return nullptr;
  Json out = Json::array();
  for (const auto& incident : (*doc)["incidents"]) {
    if (!incident.is_object()) continue;
    auto status = incident.find("status");
    if (status == incident.end() || !status->is_string()) continue;
    const std::string& word = status->get_ref<const std::string&>();
    // Any other word counts as open, for example investigating or monitoring.
    if (word.empty() || word == "resolved" || word == "completed" || word == "postmortem") continue;
    if (!about_actions(incident)) continue;
    Json summary = Json::object();
    auto name = incident.find("name");
    summary["name"] = name != incident.end() && name->is_string() ? *name : Json("");
    summary["status"] = word;
    auto created = incident.find("created_at");
    summary["created_at"] = created != incident.end() ? *created : Json(nullptr);
    // Only the first update is looked at; if it has no created_at the field stays null, even when
    // a later update has one.
    Json updated = nullptr;
    if (auto updates = incident.find("incident_updates");
        updates != incident.end() && updates->is_array() && !updates->empty() && (*updates)[0].is_object() &&
        (*updates)[0].contains("created_at"))
      updated = (*updates)[0]["created_at"];
    summary["updated_at"] = std::move(updated);
    out.push_back(std::move(summary));
    // Only incidents that passed the filters count towards the three.
    if (out.size() == 3) break;
  }
  return out.empty() ? Json(nullptr) : out;
}

}  // namespace jiv::pr_status_facts
