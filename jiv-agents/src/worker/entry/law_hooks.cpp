/*
 * Connects the law matcher to handlers that it calls through function hooks. `install_law_hooks`
 * fills one hooks object and hands it over, and has to run before a request that needs one of
 * them. The provenance hook goes through `resolve_provenance_answer`, which turns both a decider
 * and a refusal into a JSON object, so a refusal is an answer and not an error.
 */
#include "worker/entry/law_hooks.h"

#include <variant>

#include "backlog/decisions/decisions_verb.h"
#include "needs/decide/door.h"
#include "plans/law_match/law_lane.h"

namespace jiv::jiv_agents_worker {

using Json = nlohmann::ordered_json;

namespace {

// An absent value becomes an explicit null, which keeps its key in the answer.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The origin passes the floor first, and both the resolution and the reported `origin` use the
// result: an agent that gives `scheduler` is answered with `peer`.
Json resolve_provenance_answer(const decide_door::DecideIdentity& identity, const std::optional<std::string>& authority,
                               const std::optional<std::string>& origin) {
  const auto floored = decide_door::enforce_origin_floor(origin, identity);
  auto resolved = decide_door::resolve_decider_lanes(identity, std::nullopt, authority, floored);
  if (resolved)
    return Json{{"decided_by", resolved->decided_by},
                {"authority_source", or_null(resolved->authority_source)},
                {"attested_by", or_null(resolved->attested_by)},
                {"relayed_by", or_null(resolved->relayed_by)},
                {"origin", or_null(floored)}};
  const auto& refusal = resolved.error();
  if (const auto* u = std::get_if<decide_door::UnknownMailOrigin>(&refusal))
    return Json{{"refusal_kind", "unknown-origin"},
                {"refusal", "mail origin '" + u->origin + "' is unknown; use one of operator, peer, scheduler, recovery"}};
  if (const auto* a = std::get_if<decide_door::AgentSession>(&refusal)) {
    // The kind depends on whether an origin came along: `origin-authority` names it in the text,
    // plain `authority` has none to name.
    if (a->origin)
      return Json{{"refusal_kind", "origin-authority"},
                  {"refusal", "agent " + a->name + " cannot record under superuser authority from " + *a->origin +
                                  " origin"}};
    return Json{{"refusal_kind", "authority"}, {"refusal", "agent " + a->name + " cannot record under superuser authority"}};
  }
  // What remains carries a kind and no `refusal` text, so a reader must not count on that key.
  return Json{{"refusal_kind", "unattributed"}};
}

void install_law_hooks() {
  law_match::LaneHooks hooks;
  hooks.decisions = [](const std::vector<std::string>& argv) { return backlog::decisions_cli::run(argv); };
  hooks.decide = [](const std::vector<std::string>& argv) { return decide_door::run_decide_door(argv); };
  hooks.resolve_provenance = [](const std::optional<std::string>& authority, const std::optional<std::string>& origin) {
    // The identity is default-constructed for each request; a caller that needs a particular one
    // passes it to `resolve_provenance_answer` directly.
    return resolve_provenance_answer(decide_door::DecideIdentity{}, authority, origin);
  };
  law_match::set_lane_hooks(std::move(hooks));
}

}  // namespace jiv::jiv_agents_worker
