// The qualification projection: every scenario of the manifest folded over the
// history rows that carry its bank task and cohort.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evals/eval_attempt/eval_attempt.h"
#include "evals/evals_qualification/evals_qualification.h"

namespace jiv::evals_qualification {
namespace {

/// The member `key` of `v` when `v` is an object holding it, else null.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  // The pointer refers into `v` and is good only while `v` lives and is not changed.
  return it == v.end() ? nullptr : &*it;
}

// A missing member and one of another type both give nullopt, so callers handle them with one
// default. An empty string that is present is returned as such: a "cohort" of "" does not fall
// back to the id.
std::optional<std::string> string_at(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

/// A non-negative whole number as written; 1.0 and -1 are not.
std::optional<uint64_t> whole(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A number built from a signed integer may be stored as signed even when it is not negative, so
  // it is accepted here too.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Takes the member whatever its type, a JSON null included; the fallback is only for an absent
// one.
Json copy_or(const Json& v, std::string_view key, Json fallback) {
  const Json* m = member(v, key);
  return m == nullptr ? fallback : *m;
}

/// Halves away from zero, three decimals.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// What the rows of one repeat have shown so far. Flags are only ever set, so the order of the rows
// does not matter, and the winner is chosen once all rows are read. All three stay false when the
// repeat had only ungraded attempts.
struct RepeatFlags {
  bool completed = false;
  bool failed = false;
  bool unsupported = false;
};

struct Totals {
  uint64_t expected = 0, completed = 0, failed = 0, missing = 0, unsupported = 0;
};

// Gives the first failing check as text, or an empty string when all pass. An absent version also
// differs from 1, so it fails here and is shown as "None".
std::string manifest_check(const std::optional<uint64_t>& version, const std::string& pin, bool no_scenarios) {
  if (version != 1u) {
    std::string shown = version ? fmt::format("Some({})", *version) : std::string("None");
    return "unsupported manifest_version " + shown + "; expected 1";
  }
  if (pin.empty()) return "release.bank_rev pin is missing or empty";
  if (no_scenarios) return "no scenarios declared";
  return {};
}

}  // namespace

// `counters` must be an object. Signed and unsigned numbers are read in their own type, so a
// negative count keeps its sign.
void bump(Json& counters, std::string_view key) {
  auto it = counters.find(key);
  if (it == counters.end()) {
    counters[std::string(key)] = 1;
  } else if (it->is_number_unsigned()) {
    *it = it->get<uint64_t>() + 1;
  } else if (it->is_number_integer()) {
    *it = it->get<int64_t>() + 1;
  } else {
    *it = 1;
  }
}

// Each scenario scans all rows by itself, so one row can count for several scenarios that share a
// task and cohort. A further pass then finds the cohorts no scenario declares.
Json projection(const std::vector<Json>& rows, const Json& manifest) {
  const Json release = copy_or(manifest, "release", nullptr);
  const Json units = copy_or(manifest, "units", nullptr);
  // A missing release, a pin that is no string and an empty pin all become "", which means "no
  // pin" from here on.
  const std::string pin = string_at(release, "bank_rev").value_or("");
  const std::string manifest_task = string_at(manifest, "bank_task").value_or("");
  uint64_t default_repeats = 0;
  if (const Json* comparison = member(manifest, "comparison"); comparison != nullptr && comparison->is_object()) {
    default_repeats = whole(member(*comparison, "repeats_per_scenario")).value_or(0);
  }
  const std::optional<uint64_t> version = whole(member(manifest, "manifest_version"));
  // Gives the reference below something to bind to that outlives this statement when the manifest
  // has no scenario array.
  static const Json no_scenarios = Json::array();
  const Json* scenarios_in = member(manifest, "scenarios");
  const Json& scenarios = scenarios_in != nullptr && scenarios_in->is_array() ? *scenarios_in : no_scenarios;

  const std::string error = manifest_check(version, pin, scenarios.empty());
  // Starts from the manifest check and can only be lowered by the scenarios below.
  bool conformance = error.empty();

  // Gathered from all scenarios whatever their task, for the search for undeclared cohorts at the
  // end.
  std::vector<std::string> declared;
  for (const Json& s : scenarios) {
    const std::string id = string_at(s, "id").value_or("");
    declared.push_back(string_at(s, "cohort").value_or(id));
  }

  uint64_t revision_mismatch = 0;
  Totals totals;
  Json scenario_out = Json::object();
  // The optional holds a value even when the pin is empty, so classification still compares a
  // row's revision, against "".
  const std::optional<std::string> expected_rev = pin;
  for (const Json& s : scenarios) {
    const std::string id = string_at(s, "id").value_or("");
    const std::string cohort = string_at(s, "cohort").value_or(id);
    const std::string task = string_at(s, "bank_task").value_or(manifest_task);
    const std::string cohort_class = string_at(s, "cohort_class").value_or("");
    const Json* cases_in = member(s, "expected_cases");
    // Only the length of the list is used. It is independent of `repeats`: three expected cases
    // with two repeats can never be complete, as completed is at most 2.
    const uint64_t expected = cases_in != nullptr && cases_in->is_array() ? cases_in->size() : 0;
    const uint64_t repeats = whole(member(s, "repeats")).value_or(default_repeats);

    Json attempts = Json::object();
    Json statuses = Json::object();
    double duration = 0.0;
    uint64_t substituted = 0;
    uint64_t unsupported = 0;
    // Keyed by the zero-based repeat index as the rows give it, so indexes past the declared count
    // are kept too and a very large one costs a single entry.
    std::map<uint64_t, RepeatFlags> flags;
    for (const Json& row : rows) {
      if (string_at(row, "task_id").value_or("") != task) continue;
      if (string_at(row, "experiment_id").value_or("") != cohort) continue;
      // Duration, lane status and substitution are taken before the row is judged, so unsupported
      // rows count towards them as well.
      if (const Json* d = member(row, "duration_s"); d != nullptr && d->is_number()) duration += d->get<double>();
      if (auto lane = string_at(row, "lane_status")) bump(statuses, *lane);
      if (const Json* sub = member(row, "substituted"); sub != nullptr && sub->is_boolean() && sub->get<bool>()) {
        ++substituted;
      }
      const eval_attempt::Verdict verdict = eval_attempt::classify(row, expected_rev);
      const uint64_t repeat = whole(member(row, "repeat_index")).value_or(0);
      bool row_unsupported = false;
      // The order matters: under a pin, a row without a revision is caught first, so it is
      // unsupported without being counted as a mismatch.
      if (!pin.empty() && !string_at(row, "bank_rev")) {
        row_unsupported = true;
      } else if (verdict.rev_match == false) {
        ++revision_mismatch;
        row_unsupported = true;
      } else if (verdict.status == "legacy") {
        row_unsupported = true;
      }
      if (row_unsupported) {
        ++unsupported;
        // The repeat is marked although the row is then skipped, so that it shows as "unsupported"
        // and not "missing" when no graded row covers it.
        flags[repeat].unsupported = true;
        continue;
      }
      bump(attempts, verdict.status);
      // This creates the entry even for an attempt that was not graded. Such a repeat stays
      // "missing" within the count, but past it still shows up as unexpected.
      RepeatFlags& f = flags[repeat];
      if (verdict.status == "graded") {
        if (verdict.graded == true) {
          f.completed = true;
        } else {
          f.failed = true;
        }
      }
    }

    uint64_t completed = 0, failed = 0, missing = 0;
    Json cases = Json::object();
    for (uint64_t i = 0; i < repeats; ++i) {
      const char* status = "missing";
      if (auto it = flags.find(i); it != flags.end()) {
        // One pass outweighs any fails, and a graded result outweighs unsupported rows.
        if (it->second.completed) {
          status = "completed";
        } else if (it->second.failed) {
          status = "failed";
        } else if (it->second.unsupported) {
          status = "unsupported";
        }
      }
      const std::string_view st = status;
      if (st == "completed") ++completed;
      if (st == "failed") ++failed;
      if (st == "missing") ++missing;
      cases[fmt::format("r{}", i + 1)] = status;
    }
    uint64_t unexpected = 0;
    // The map has one entry per index, so several rows on one repeat count once: with two repeats,
    // indexes 2, 9 and 9 give 2.
    for (const auto& [index, f] : flags) {
      if (index >= repeats) ++unexpected;
    }

    // `completed` and `failed` count repeats but `unsupported` counts rows, so one unsupported row
    // denies conformance even if its repeat also passed.
    if (cohort_class == "conformance" && (completed != expected || failed != 0 || unsupported != 0)) {
      conformance = false;
    }
    totals.expected += expected;
    totals.completed += completed;
    totals.failed += failed;
    totals.missing += missing;
    totals.unsupported += unsupported;

    // The order of these assignments is the order of keys in the output, which is compared as
    // text.
    Json entry = Json::object();
    entry["family"] = copy_or(s, "family", nullptr);
    entry["cohort_class"] = cohort_class;
    entry["serving"] = copy_or(s, "serving", nullptr);
    entry["repo"] = copy_or(s, "repo", nullptr);
    entry["expected"] = expected;
    entry["completed"] = completed;
    entry["failed"] = failed;
    entry["missing"] = missing;
    entry["unsupported"] = unsupported;
    entry["unexpected_repeats"] = unexpected;
    entry["attempts"] = std::move(attempts);
    entry["duration_s"] = round3(duration);
    Json lane = Json::object();
    lane["statuses"] = std::move(statuses);
    lane["substituted"] = substituted;
    entry["lane"] = std::move(lane);
    entry["cases"] = std::move(cases);
    // A repeated id keeps the first one's place; both were added to the totals.
    scenario_out[id] = std::move(entry);
  }

  Json undeclared = Json::object();
  for (const Json& row : rows) {
    // Compared with the manifest's own task only; rows of a task that just one scenario names are
    // not looked at here.
    if (string_at(row, "task_id").value_or("") != manifest_task) continue;
    const std::string experiment = string_at(row, "experiment_id").value_or("");
    if (experiment.empty()) continue;
    bool known = false;
    for (const std::string& c : declared) known = known || c == experiment;
    if (!known) bump(undeclared, experiment);
  }

  const Json imports = copy_or(manifest, "imports", Json::array());
  Json false_success = Json::array();
  // The value is echoed below in whatever shape it has, but only an array is searched for flagged
  // records.
  if (imports.is_array()) {
    for (const Json& record : imports) {
      const Json* flag = member(record, "false_success");
      if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) false_success.push_back(record);
    }
  }
  const Json measurements = copy_or(manifest, "measurements", Json::object());
  Json not_measured = Json::array();
  if (measurements.is_object()) {
    for (auto it = measurements.begin(); it != measurements.end(); ++it) {
      // A measurement that is no object, or has no string status, yields nullopt, which is not
      // equal to the text.
      if (string_at(it.value(), "status") == "not_measured") not_measured.push_back(it.key());
    }
  }

  Json q = Json::object();
  q["manifest_version"] = copy_or(manifest, "manifest_version", nullptr);
  // A passed check is written as null, so readers can tell it from an error text.
  q["manifest_error"] = error.empty() ? Json(nullptr) : Json(error);
  q["release"] = release;
  q["revision_mismatch_rows"] = revision_mismatch;
  q["units"] = units;
  q["scenarios"] = std::move(scenario_out);
  Json t = Json::object();
  t["expected"] = totals.expected;
  t["completed"] = totals.completed;
  t["failed"] = totals.failed;
  t["missing"] = totals.missing;
  t["unsupported"] = totals.unsupported;
  q["totals"] = std::move(t);
  q["conformance_complete"] = conformance;
  q["measurements"] = measurements;
  q["not_measured"] = std::move(not_measured);
  q["imports"] = imports;
  q["false_success"] = std::move(false_success);
  q["undeclared_cohorts"] = std::move(undeclared);
  Json doc = Json::object();
  doc["qualification"] = std::move(q);
  return doc;
}

}  // namespace jiv::evals_qualification
