/*
 * Writes a roster reap summary either as one line of JSON or as a block of text lines, with render
 * choosing between them. Both forms only read the summary: its counters are printed as given,
 * while the class totals of the text form are tallied here from the kept and retired lists. The
 * dry run flag changes the verb in the text and one value in the JSON, never which rows are
 * listed.
 */
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "attribution/roster_reap/roster_reap.h"

namespace jiv::roster_reap {
namespace {

using Json = nlohmann::ordered_json;

// The JSON type keeps insertion order, so the order of these assignments is the order in the
// output.
Json judgement_json(const RosterJudgement& j) {
  Json o = Json::object();
  o["id"] = j.id;
  o["node"] = j.node ? Json(*j.node) : Json(nullptr);
  o["reason"] = j.reason;
  o["retired"] = j.retired;
  o["class"] = j.klass;
  return o;
}

Json judgements_json(const std::vector<RosterJudgement>& list) {
  Json a = Json::array();
  for (const auto& j : list) a.push_back(judgement_json(j));
  return a;
}

// Dumping with an indent of -1 puts everything on one line, and line feeds inside strings are
// escaped, so the one added at the end is the only one.
std::string render_json(const RosterReapSummary& s, bool dry_run) {
  Json o = Json::object();
  o["visited"] = s.visited;
  o["enumerated"] = s.enumerated;
  o["probed"] = s.probed;
  o["answered"] = s.answered;
  o["deduped"] = s.deduped;
  o["kept_owned"] = s.kept_owned;
  o["kept"] = judgements_json(s.kept);
  o["retired"] = judgements_json(s.retired);
  Json refused = Json::array();
  for (const auto& [id, reason] : s.refused) {
    Json r = Json::object();
    r["id"] = id;
    r["reason"] = reason;
    refused.push_back(std::move(r));
  }
  o["refused"] = std::move(refused);
  o["dry_run"] = dry_run;
  // Listing ids come from another program; a stray byte must not cost the report.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string render_text(const RosterReapSummary& s, bool dry_run) {
  const std::string_view verb = dry_run ? "would retire" : "retired";
  // The position in this array ties a name to its counter, and the classes line below picks
  // counters by number. All three must change together; a class not listed here is counted
  // nowhere.
  constexpr std::array<std::string_view, 4> kClasses = {"fleet", "unmarked", "owned", "contested"};
  std::array<std::uint64_t, 4> counts{};
  auto count = [&](const std::vector<RosterJudgement>& list) {
    for (const auto& j : list)
      for (std::size_t i = 0; i < kClasses.size(); ++i)
        if (j.klass == kClasses[i]) ++counts[i];
  };
  // Refused entries hold just an id and a reason, so they are in no class total.
  count(s.kept);
  count(s.retired);

  std::string out;
  out += fmt::format("{} {} of {} roster row(s)\n", verb, s.retired.size(), s.visited);
  out += fmt::format("  enumerated {} judged, {} probed through the quiet gate, {} resolved\n", s.enumerated,
                     s.probed, s.answered);
  out += fmt::format("  classes: fleet {}, unmarked {}, owned {}, contested {}\n", counts[0], counts[1], counts[2],
                     counts[3]);
  // Probes that all came back unresolved measured nothing; saying so keeps an empty
  // retired list from reading as "nothing to do".
  if (s.probed != 0 && s.answered == 0)
    out += "  refusing: every probe came back unresolved; the sweep removed nothing\n";
  if (s.deduped != 0) out += fmt::format("  deduped {} duplicate listing row(s)\n", s.deduped);
  // Retired rows show their node, or a dash without one; kept rows leave it out.
  for (const auto& j : s.retired)
    out += fmt::format("  {} {} [{}] ({}: {})\n", verb, j.id, j.klass, j.reason, j.node ? *j.node : "-");
  for (const auto& [id, reason] : s.refused) out += fmt::format("  refused {} ({})\n", id, reason);
  for (const auto& j : s.kept) out += fmt::format("  kept {} [{}] ({})\n", j.id, j.klass, j.reason);
  return out;
}

}  // namespace

std::string render(const RosterReapSummary& summary, bool json, bool dry_run) {
  return json ? render_json(summary, dry_run) : render_text(summary, dry_run);
}

}  // namespace jiv::roster_reap
