/*
 * Turns a posted board act into a run or a plain-text refusal. backlog_act sets the order: query,
 * content type, body, write guard, token, plan, run. decode_act and plan_act start nothing
 * themselves; each returns either its result or a Refusal with status and text, so a refused
 * request does not reach the runner. A plan is either the arguments of a backlog verb or a
 * dispatch, and run_planned carries out both kinds.
 */
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "board/backlog_model/node_view.h"
#include "board/backlog_write/backlog_write.h"
#include "web/backlog/backlog.h"
#include "web/backlog/internal/replies.h"

namespace jiv::web {

namespace {

using backlog_replies::bad_query;
using backlog_replies::plain;

using Json = json_text::Json;

constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";

// Answers 422: the body was valid JSON but not a valid act. Broken JSON gets 400 in decode_act
// instead.
Refusal shape(std::string text) { return Refusal{422, std::string(kShapePrefix) + std::move(text)}; }

// `application/json` or any `+json` type, parameters and case aside.
bool json_content_type(const std::optional<std::string>& header) {
  if (!header) return false;
  // Without a ';' find gives npos and substr keeps the whole header.
  std::string essence = std::string(text::trim(std::string_view(*header).substr(0, header->find(';'))));
  for (auto& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

std::string kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  // Integers are tested before is_number, which is true for them too and would name them floating
  // point.
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

std::variant<Act, Refusal> decode_act(std::string_view body) {
  // A key given twice is refused rather than letting the last copy win: the
  // parser would otherwise keep only one of two ids silently.
  std::optional<std::string> repeated;
  std::set<std::string> top_keys;
  const nlohmann::ordered_json::parser_callback_t watch = [&](int depth, nlohmann::ordered_json::parse_event_t event,
                                                               nlohmann::ordered_json& parsed) {
    // Depth 1 is a key of the outermost object, so an equal key inside a nested value does not
    // count as a repeat.
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto k = parsed.get<std::string>();
      if (!top_keys.insert(k).second && !repeated) repeated = k;
    }
    // Returning true keeps the parsed element; the callback just watches.
    return true;
  };
  Json v;
  try {
    v = nlohmann::ordered_json::parse(body.begin(), body.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return Refusal{400, std::string("Failed to parse the request body as JSON: ") + e.what()};
  }
  if (!v.is_object()) return shape("invalid type: " + kind_name(v) + ", expected internally tagged enum Act");
  const auto tag = v.find("act");
  if (tag == v.end()) return shape("missing field `act`");
  if (!tag->is_string()) return shape("act: invalid type: " + kind_name(*tag) + ", expected a string");
  const std::string name = tag->get<std::string>();
  Act act;
  // The keys this act needs, all strings. The list also decides which repeated keys are refused
  // and in which order missing ones are reported.
  std::vector<const char*> fields{"id"};
  if (name == "rank") {
    act.kind = Act::Kind::rank;
    fields.push_back("place");
  } else if (name == "blueprint") {
    act.kind = Act::Kind::blueprint;
  } else if (name == "target") {
    act.kind = Act::Kind::target;
  } else if (name == "encounter") {
    act.kind = Act::Kind::encounter;
    fields.push_back("evidence");
  } else {
    return shape("unknown variant `" + name + "`, expected one of `rank`, `blueprint`, `target`, `encounter`");
  }
  // This waits until the act is known, because the keys that matter depend on it: a second place
  // is refused for rank but ignored for target.
  if (repeated && (*repeated == "act" || std::find_if(fields.begin(), fields.end(), [&](const char* f) {
                                            return *repeated == f;
                                          }) != fields.end()))
    return shape("duplicate field `" + *repeated + "`");
  // Keys outside the list are not looked at, so an unknown extra field does not fail the body.
  for (const char* f : fields) {
    const auto it = v.find(f);
    if (it == v.end()) return shape(std::string("missing field `") + f + "`");
    if (!it->is_string()) return shape(std::string(f) + ": invalid type: " + kind_name(*it) + ", expected a string");
    const std::string value = it->get<std::string>();
    if (std::string_view(f) == "id") act.id = value;
    else if (std::string_view(f) == "place") act.place = value;
    else act.evidence = value;
  }
  return act;
}

// Checks the act against the current model without changing anything. A fatal model error comes
// first as 503, since a node missing from such a model would prove nothing.
std::variant<Planned, Refusal> plan_act(const backlog_model::Inputs& inputs, const Act& act) {
  if (inputs.fatal) return Refusal{503, *inputs.fatal};
  const auto view = backlog_model::node(inputs, act.id);
  if (!view) return Refusal{404, "no node " + act.id};
  switch (act.kind) {
    case Act::Kind::blueprint:
    case Act::Kind::target:
      // Just the two dispatching acts refuse a node that is being worked; rank and encounter still
      // go through for it.
      if (view->card.claimed || view->card.live)
        return Refusal{409, act.id + " is already being worked; open its session instead"};
      return Planned{Planned::Dispatch{act.id, act.kind == Act::Kind::blueprint}};
    case Act::Kind::encounter: {
      // Trimming comes before the test, so blanks and line breaks alone count as no evidence, and
      // the child receives the trimmed text.
      const std::string evidence(text::trim(act.evidence));
      if (evidence.empty()) return Refusal{400, "encounter: evidence is required; name what the node cost"};
      // Each value is its own argument of the child: nothing here is a shell line.
      return Planned{Planned::Verb{{"backlog", "encounter", act.id, "--operator", "--evidence", evidence}}};
    }
    case Act::Kind::rank: {
      // A board that cannot move cards answers with its own reason. This comes before the place
      // check, so a wrong place there still gets 409.
      for (const auto& u : view->unavailable)
        if (u.feature == "card moves") return Refusal{409, u.reason};
      if (act.place != "top" && act.place != "bottom")
        return Refusal{400, "unknown place " + json_text::quote(act.place, false)};
      // The check above must stay ahead of this line, which would send any place other than top to
      // the bottom.
      return Planned{Planned::Verb{{"backlog", "rank", act.id, act.place == "top" ? "--top" : "--bottom", "--operator"}}};
    }
  }
  return Refusal{400, "unknown act"};
}

ActOutcome run_planned(const Planned& planned, std::string_view) {
  if (const auto* verb = std::get_if<Planned::Verb>(&planned.what)) {
    auto out = backlog_write::run_verb_outcome(verb->args);
    return ActOutcome{out.ok, std::move(out.notice)};
  }
  const auto& d = std::get<Planned::Dispatch>(planned.what);
  // A dispatch states its own failures in its notice: the act itself went through.
  return ActOutcome{true, run_dispatch_one(d.id, d.blueprint)};
}

// The status is 200 even when ok is false: a verb that refused is told by the body, not by the
// HTTP status. The act has already run here, so the 500 below does not mean that nothing happened.
Response act_response(const ActOutcome& outcome) {
  Json body = Json::object();
  body["ok"] = outcome.ok;
  body["notice"] = outcome.notice;
  try {
    return Response{200, "application/json", json_text::compact_dumps(body, false), true};
  } catch (const std::exception& e) {
    return plain(500, std::string("model serialization failed: ") + e.what());
  }
}

Response backlog_act(const AppState& app, const WriteRequest& request, const PlanRunner& run) {
  std::string error;
  const auto q = decode_query(request.query, &error);
  if (!q) return bad_query(error);
  // The body is decoded before the guard and the token, as the board's HTTP
  // layer does; the listener has already capped its size.
  if (!json_content_type(request.content_type))
    return plain(415, "Expected request with `Content-Type: application/json`");
  auto decoded = decode_act(request.body);
  if (const auto* r = std::get_if<Refusal>(&decoded)) return plain(r->status, r->text);
  // A reference into decoded, which has to outlive the planning and the run below.
  const Act& act = std::get<Act>(decoded);
  if (auto refused = write_guard(request.host, request.origin, app.writable)) return *refused;
  if (!token_matches(q->t, *app.token)) return plain(401, "invalid or missing token");
  // The model is fetched after the guard and the token have passed, so a refused caller causes no
  // model read.
  const auto inputs = model_inputs(app);
  auto planned = plan_act(*inputs, act);
  if (const auto* r = std::get_if<Refusal>(&planned)) return plain(r->status, r->text);
  return act_response(run(std::get<Planned>(planned), act.id));
}

}  // namespace jiv::web
