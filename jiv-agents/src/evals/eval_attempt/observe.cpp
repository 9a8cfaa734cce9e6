/*
 * Compares the lane a request asked for with what a harness's transcript says really ran. The
 * answer starts with the requested values and empty observations, and is returned early when no
 * attempt was made, nothing was spawned, or no reader or transcript exists. Otherwise the harness
 * name picks one reader, which searches by working directory within a time window, and its
 * observation decides between "ok" and "substituted". Token usage is passed on with its source
 * when the reader found any.
 */
#include <chrono>

#include <fmt/format.h>

#include "drivers/claude/claude_drive.h"
#include "drivers/jivane/transcript.h"
#include "drivers/opencode/opencode_transcript.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "evals/eval_attempt/internal/reads.h"
#include "registry/row/row_helpers.h"

namespace jiv::eval_attempt {

namespace fs = std::filesystem;

namespace {

std::string text_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers and fractions both count as numbers; a numeric string does not, so the caller falls
// back to its default.
std::optional<double> number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Seconds since the epoch with their fraction, the same unit as the request's epoch members.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Whether the observed model is another than the one asked for. A provider
// prefix on the observed label falls away when the request names none.
bool model_substituted(const std::string& requested, const std::string& observed) {
  // Asked for "m1", an observed "p/m1" is compared as "m1"; asked for "p/m1", the whole label is
  // compared, so another provider counts as a difference.
  std::string compared = observed;
  if (requested.find('/') == std::string::npos)
    if (auto slash = observed.rfind('/'); slash != std::string::npos) compared = observed.substr(slash + 1);
  return state::model_substitution(requested, Json(compared)) == "substituted";
}

}  // namespace

Json observe(const Json& request) {
  if (!request.is_object()) return Json::object();
  auto lane_it = request.find("lane");
  if (lane_it == request.end() || !lane_it->is_object()) return Json::object();
  const Json& lane = *lane_it;
  const std::string harness = text_or_empty(lane, "harness");
  const std::string model = text_or_empty(lane, "model");
  Json out = Json::object();
  out["requested_lane"] = text_or_empty(lane, "name");
  out["requested_harness"] = harness;
  out["requested_model"] = model;
  out["requested_effort"] = text_or_empty(lane, "effort");
  // Seeding these now gives each later return the same members in the same order.
  for (const char* key : {"observed_harness", "observed_model", "observed_model_basis", "observed_effort",
                          "observed_session_id"})
    out[key] = nullptr;
  out["substituted"] = false;
  out["lane_status"] = "unverified";
  out["lane_reason"] = nullptr;
  out["usage"] = nullptr;
  out["usage_source"] = nullptr;

  // The comparison holds only for a real JSON false; a missing or non-boolean member is an empty
  // optional and lets the observation go on.
  if (internal::boolean(request, "attempted") == false) {
    out["lane_status"] = "not-applicable";
    return out;
  }
  if (internal::boolean(request, "spawned") == false) {
    out["lane_status"] = "unavailable";
    return out;
  }
  // A request may fix the end of the window, which makes the answer repeatable; without a start
  // the window opens at the epoch.
  const double now = number(request, "now_epoch").value_or(now_seconds());
  const double start = number(request, "started_epoch").value_or(0.0);
  const std::string workdir = text_or_empty(request, "workdir");

  std::optional<AttemptObservation> seen;
  const char* missing = nullptr;
  if (harness == "claude") {
    auto root = request.find("projects_root");
    const fs::path projects = root != request.end() && root->is_string() ? fs::path(root->get<std::string>())
                                                                         : claude_drive::claude_projects_dir();
    seen = observe_claude(projects, workdir, start, now);
    missing = "no claude transcript for this workdir";
  } else if (harness == "opencode") {
    std::vector<fs::path> stores;
    auto dbs = request.find("opencode_dbs");
    // An array replaces the default stores even when it is empty, in which case there is none to
    // search.
    if (dbs != request.end() && dbs->is_array()) {
      for (const auto& v : *dbs)
        if (v.is_string()) stores.emplace_back(v.get<std::string>());
    } else {
      stores = opencode_transcript::opencode_stores();
    }
    seen = observe_opencode(stores, workdir, start, now);
    missing = "no opencode session for this workdir";
  } else if (harness == "jivane") {
    auto root = request.find("jivane_sessions_root");
    const fs::path sessions = root != request.end() && root->is_string()
                                  ? fs::path(root->get<std::string>())
                                  : jivane_harness::transcript::sessions_root();
    seen = observe_jivane(sessions, workdir, start, now);
    missing = "no readable jivane transcript for this workdir";
  } else {
    out["lane_reason"] = fmt::format("no transcript reader for harness '{}'", harness);
    return out;
  }
  if (!seen) {
    out["lane_reason"] = missing;
    return out;
  }
  out["observed_harness"] = seen->harness;
  out["observed_model"] = seen->model ? Json(*seen->model) : Json(nullptr);
  out["observed_session_id"] = seen->session_id;
  bool substituted = false;
  // When a model was requested, a transcript that names none counts as substituted, because the
  // request cannot be confirmed.
  if (!model.empty()) substituted = !seen->model || model_substituted(model, *seen->model);
  if (!harness.empty() && harness != seen->harness) substituted = true;
  out["substituted"] = substituted;
  out["lane_status"] = substituted ? "substituted" : "ok";
  // Without usage both members stay null, so a source is never given for absent counters.
  if (seen->usage) {
    out["usage"] = *seen->usage;
    out["usage_source"] = seen->usage_source;
  }
  return out;
}

}  // namespace jiv::eval_attempt
