/*
 * Implements the lead-history command: it parses the flags, settles the scope, scans the named
 * journals and prints the report. The scan yields one JSON report, which is either dumped as it is
 * or turned into text lines, so both forms show the same data. Nothing goes to the output stream
 * until the scan has succeeded; refusals go to the error stream.
 */
#include "lead/verdict/history_verb.h"

#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"
#include "lead/termination/history_scan.h"
#include "lead/verdict/caller_team.h"

namespace jiv::lead_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kUsage =
    "jiv-agents lead-history: [--scope SCOPE] --events-path PATH [--events-path PATH ...] [--json|-J]";

// Gives an empty string for a non-object, a missing key or a value of another type, so an odd
// event still prints a line and does not throw.
std::string text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lays out the events first, then the summary, coverage, duplicates, journals and rejected rows.
// The report is const, and nlohmann's `operator[]` does not add a missing key to a const object,
// so every key read directly here must be in the report.
std::string history_text(const Json& r) {
  std::vector<std::string> lines;
  for (const auto& e : r["events"]) {
    const Json data = e.is_object() && e.contains("data") ? e["data"] : Json(nullptr);
    lines.push_back(text_or_empty(e, "ts") + "  " + text_or_empty(data, "scope"));
    lines.push_back("  change: " + text_or_empty(data, "change"));
    if (data.is_object()) {
      // Whatever the check-in carries beyond scope and change is shown as evidence, in its stored
      // order because the JSON type is ordered. With nothing beyond those two, the line is left
      // out.
      Json evidence = Json::object();
      for (const auto& [k, v] : data.items())
        if (k != "scope" && k != "change") evidence[k] = v;
      if (!evidence.empty()) lines.push_back("  evidence: " + evidence.dump());
    }
  }
  // `dump()` prints numbers bare and puts strings in quotes, so the scope appears as "alpha" with
  // its quotes.
  lines.push_back("history: " + r["matched"].dump() + " canonical check-in(s) for " + r["scope"].dump() + ", read " +
                  r["scanned"].dump() + " lead row(s) from " + std::to_string(r["journals"].size()) + " store(s), " +
                  r["ingested"].dump() + " row(s) ingested, " + r["rejected"].dump() + " legacy-invalid lead row(s)");
  if (r["complete_since"].is_string())
    lines.push_back("complete since " + r["complete_since"].get<std::string>() + "; earlier unknown");
  else
    lines.push_back("coverage unknown: a store predates the coverage epoch or cannot be read");
  if (r["duplicates"].is_number_integer() && r["duplicates"].get<std::int64_t>() > 0)
    lines.push_back("  (" + r["duplicates"].dump() + " duplicate mirror row(s) collapsed)");
  for (const auto& j : r["journals"])
    lines.push_back("  " + j["path"].dump() + ": store " + j["store"].dump() + ", " + j["ingested"].dump() +
                    " row(s) ingested, " + j["scanned"].dump() + " lead row(s) read, " + j["matched"].dump() +
                    " matched");
  for (const auto& l : r["rejected_legacy"])
    lines.push_back("  rejected legacy row in " + l["file"].dump() + " at " + text_or_empty(l, "ts") +
                    ": forbidden=" + l["forbidden"].dump() + " missing=" + l["missing"].dump());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

}  // namespace

int run_lead_history(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> scope;
  std::vector<fs::path> journals;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--scope" || a == "--events-path";
    // The value is taken as it stands, even when it looks like a flag. A value flag that is the
    // last word fails this test and ends in the unknown-flag branch. Repeated scopes overwrite
    // each other, while repeated journals add up.
    if (takes_value && i + 1 < args.size()) {
      if (a == "--scope")
        scope = args[++i];
      else
        journals.emplace_back(args[++i]);
    } else if (a == "--json" || a == "-J") {
      json = true;
    } else {
      err << "jiv-agents lead-history: unknown flag " << a << "\n" << kUsage << "\n";
      return 2;
    }
  }
  // An empty scope counts as none given. This step runs before the check for journals, so a caller
  // without a team hears about the team first.
  if (!scope || scope->empty()) {
    auto resolved = lead_verdict_inputs::resolve_scope(std::nullopt, paths::AgentsHome::from_env().registry_json());
    if (!resolved) {
      err << "lead: " << resolved.error() << "\n";
      return 2;
    }
    scope = *resolved;
  }
  if (journals.empty()) {
    err << "jiv-agents lead-history: --events-path is required\n";
    return 2;
  }
  // A failed scan returns 1, which keeps it apart from the 2 of a usage or scope refusal.
  auto report = scan_scopes(journals, scope);
  if (!report) {
    err << "jiv-agents lead-history: " << report.error() << "\n";
    return 1;
  }
  if (json)
    out << report->dump(2) << "\n";
  else
    out << history_text(*report);
  return 0;
}

}  // namespace jiv::lead_history
