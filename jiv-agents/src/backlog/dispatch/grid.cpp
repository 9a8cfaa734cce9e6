/*
 * Asks this program's own `route-slot` verb which lane should run a node's work and turns its JSON
 * answer into a GridLane. grid_lane_for returns at once if the caller named a harness; otherwise
 * it builds the request with grid_request, feeds it to a time-bounded child on standard input and
 * reads `candidate` and `chain` from the output. A lookup that yields no acceptable candidate ends
 * in a lane holding only a note, while an accepted candidate gives a lane without one.
 */
#include "backlog/dispatch/grid.h"

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/result.h"
#include "backlog/advance_base/spawn_failure.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::backlog::dispatch_resolve {

using Json = nlohmann::ordered_json;

namespace {

std::string grid_trim(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// "/blueprint" becomes "blueprint"; a missing or blank verb, or one made of slashes alone such as
// "///", becomes "target", so the request never names an empty verb.
std::string work_verb_of(const std::optional<std::string>& verb) {
  std::string v = grid_trim(verb.value_or("target"));
  std::size_t first = v.find_first_not_of('/');
  v = first == std::string::npos ? std::string() : v.substr(first);
  return v.empty() ? "target" : v;
}

GridLane no_lane(std::string note) {
  GridLane g;
  g.note = std::move(note);
  return g;
}

}  // namespace

std::string grid_request(const Json& node, const std::optional<std::string>& model, const std::string& work_verb) {
  // Passes the value on in whatever type the node has it; a missing key is sent as null.
  auto copy = [&](const char* key) {
    if (!node.is_object()) return Json(nullptr);
    auto it = node.find(key);
    return it == node.end() ? Json(nullptr) : *it;
  };
  // Unlike `copy`, this lets only strings through: a model of 3 is sent as "". Strings are not
  // trimmed.
  auto text_or_empty = [&](const char* key) {
    if (!node.is_object()) return std::string();
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Json facts{{"difficulty", copy("difficulty")},    {"priority", copy("priority")},
             {"plan_path", text_or_empty("plan_path")}, {"model", text_or_empty("model")},
             {"provider", text_or_empty("provider")},   {"effort", text_or_empty("effort")}};
  // Only the operator's own bypass counts: an agent cannot claim the gate is off.
  const bool bypassed = env::operator_switch("JIV_SPAWN_GATE") == std::optional<std::string>("0");
  // An ordered JSON object keeps this order in the dumped text, and the tests compare that text
  // exactly.
  Json request{{"rung_base", "agents.profiles." + work_verb},
               {"node", std::move(facts)},
               {"substrate", nullptr},
               {"permission_mode", nullptr},
               {"constrain_harness", nullptr},
               {"explicit_lane", false},
               {"gate_bypassed", bypassed},
               {"role", nullptr},
               {"protected_role", nullptr},
               {"model_occupied", false},
               {"work_verb", work_verb},
               {"explicit_model_value", model ? Json(*model) : Json(nullptr)},
               {"explicit_route_value", nullptr},
               {"explicit_vendor_value", nullptr},
               {"capacity_refresh", true}};
  return json_text::compact_dumps(request);
}

GridLane grid_lane_for(const Json& node, const std::optional<std::string>& model,
                       const std::optional<std::string>& harness_axis, const std::optional<std::string>& verb) {
  // An axis of blanks counts as unnamed. The result has no note, which tells a skipped lookup from
  // a failed one.
  if (harness_axis && !grid_trim(*harness_axis).empty()) return {};
  const std::string request = grid_request(node, model, work_verb_of(verb));
  auto program = advance::own_program();
  if (!program) return no_lane("grid=unreadable (no binary)");
  // The verb reads its request from standard input (or a file it is named);
  // handed over as an argument it would be read as a file name.
  auto run = advance::bounded_command_input(*program, {"route-slot"}, advance::child_bounds().grid, request);
  if (!run) return no_lane("grid=unreadable (" + run.error() + ")");
  if (run->code != 0)
    return no_lane("grid=unreadable (exit " + std::to_string(run->code) + " " +
                   advance::first_chars(grid_trim(run->err), 80) + ")");
  // Output that is not JSON becomes null and then passes through the checks below as an answer
  // with neither chain nor candidate.
  Json answer = json_text::parse(grid_trim(run->out)).value_or(Json(nullptr));
  std::vector<std::string> chain;
  if (answer.is_object())
    if (auto c = answer.find("chain"); c != answer.end() && c->is_array())
      for (const auto& e : *c) chain.push_back(e.is_string() ? e.get<std::string>() : json_text::compact_dumps(e));
  // The last link of the chain serves as the reason: ["a","b"] gives the note "b", and ["a",7]
  // gives "7".
  std::string chain_note = chain.empty() ? "grid=no-reason-recorded" : chain.back();
  // Points into `answer`, which must stay alive and unchanged until the lane is filled.
  const Json* candidate = nullptr;
  if (answer.is_object())
    if (auto c = answer.find("candidate"); c != answer.end() && !c->is_null()) candidate = &*c;
  if (!candidate) return no_lane(chain_note);
  // With a model requested, a candidate counts only if its `pin_row` is present and neither null
  // nor false. The test is whether a model was passed, not whether it has text, so "" demands a
  // pinned row too.
  if (model) {
    auto pin = candidate->is_object() ? candidate->find("pin_row") : candidate->end();
    if (!candidate->is_object() || pin == candidate->end() || pin->is_null() || (pin->is_boolean() && !pin->get<bool>()))
      return no_lane(chain_note);
  }
  GridLane lane;
  // Blank and non-string values count as absent: " codex " gives "codex", while "" and 7 give
  // nothing.
  auto field = [&](const char* key) -> std::optional<std::string> {
    if (!candidate->is_object()) return std::nullopt;
    auto it = candidate->find(key);
    if (it == candidate->end() || !it->is_string()) return std::nullopt;
    std::string v = grid_trim(it->get_ref<const std::string&>());
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  lane.harness = field("harness");
  lane.model = field("model");
  lane.route = field("route");
  lane.account = field("account");
  return lane;
}

}  // namespace jiv::backlog::dispatch_resolve
