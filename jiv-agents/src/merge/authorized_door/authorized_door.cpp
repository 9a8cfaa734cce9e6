/*
 * Answers one JSON payload. The "op" text selects the status, head, hold, freeze, grant or effect
 * door, and a payload with no matching op is parsed as a merge request. A merge or arm that is not
 * decide-only must pass the incident stop and then the freeze before it runs. An unusable payload
 * exits with 2, while a decided outcome, even "unknown", is JSON with exit code 0.
 */
#include "merge/authorized_door/authorized_door.h"

#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "fleet/incident/fleet_incident.h"
#include "gates/effect/effect_gate.h"
#include "github/facts/facts_door.h"
#include "home/paths/paths.h"
#include "merge/grants/grant_ops.h"
#include "merge/authorized_door/production_probes.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "merge/authorized_merge/pr_facts.h"
#include "merge/authorized_merge/preview_receipt.h"
#include "merge/freeze/freeze.h"
#include "merge/holds/hold_ops.h"
#include "pr_status/door/run_door.h"

namespace jiv::authorized_merge::door {

using json_text::Json;

namespace {

/// The head of one PR, read live in the payload's checkout.
Json pr_head(const Json& payload) {
  Json answer = Json::object();
  // Set first, so that each early return below still carries a null head beside its error.
  answer["head"] = nullptr;
  const auto cwd = payload.find("cwd");
  if (cwd == payload.end() || !cwd->is_string()) {
    answer["error"] = "payload needs cwd";
    return answer;
  }
  const auto pr = payload.find("pr");
  // The JSON library stores a parsed non-negative integer as unsigned, so 7 passes at once and -1
  // is caught by the signed test. 7.0 and "7" are not integers and are refused.
  if (pr == payload.end() || !pr->is_number_integer() || (!pr->is_number_unsigned() && pr->get<std::int64_t>() < 0)) {
    answer["error"] = "payload needs numeric pr";
    return answer;
  }
  auto facts = head_probe::read(cwd->get<std::string>(), pr->get<std::uint64_t>());
  if (facts)
    answer["head"] = facts->head_sha;
  else
    answer["error"] = facts.error();
  return answer;
}

}  // namespace

Captured run_authorized_merge_capture(const std::vector<std::string>& args) {
  auto payload = preview_receipt::read_payload(args.empty() ? std::nullopt : std::optional<std::string>(args.front()));
  if (!payload) return {"", 2, payload.error()};
  std::string op;
  // A payload that is a list, or whose op is not text, leaves op empty. It then matches no door
  // and is judged as a request.
  if (payload->is_object())
    if (auto it = payload->find("op"); it != payload->end() && it->is_string()) op = it->get<std::string>();
  // These four exact names must be tested before the "status-" prefix below, which would otherwise
  // send them to the facts door. Their exit code and error text are passed on unchanged.
  if (op == "status-ci" || op == "status-read" || op == "status-wait" || op == "status-logs") {
    auto out = pr_status::cache::run_door(op, *payload);
    return {std::move(out.stdout_text), out.code, std::move(out.stderr_text)};
  }
  if (op == "pr-head") return {pr_head(*payload).dump() + "\n", 0, ""};
  // The doors behind this helper report their failures inside the answer's text, so the exit code
  // stays 0. The empty check comes first because back() on an empty string is undefined.
  auto text_answer = [](std::string answer) -> Captured {
    if (answer.empty() || answer.back() != '\n') answer += "\n";
    return {std::move(answer), 0, ""};
  };
  if (op.starts_with("status-")) return text_answer(pr_status_facts::run_op(op, *payload));
  if (op.starts_with("hold-")) return text_answer(merge_hold::run(op, *payload));
  if (op.starts_with("freeze-"))
    return text_answer(merge_freeze::run_in(paths::AgentsHome::from_env().path(), op, *payload));
  if (op.starts_with("grant-")) return text_answer(merge_grant::run_op(op, *payload));
  if (op.starts_with("effect-")) return text_answer(effect_gate::run_op(op, *payload));
  auto request = preview_receipt::parse_request(*payload);
  if (!request) return {"", 2, "authorized-merge: " + request.error() + "\n"};
  // A preview and a decide-only request act on nothing, so only a merge or an
  // arm is stopped by an incident that holds merges or by a freeze.
  if (!request->decide_only && request->effect != Effect::preview) {
    const auto incident = fleet_incident::verdict();
    // A stop that does not hold the "merges" scope falls through, and the request goes on to the
    // freeze check.
    if (const auto* stopped = std::get_if<fleet_incident::Stopped>(&incident);
        stopped && stopped->record.holds_scope("merges"))
      return {"", 82,
              fmt::format("refused: fleet incident stop holds merges (generation {}, reason: {}); reopen with "
                          "`jiv agents incident clear --reason <text>`\n",
                          stopped->record.generation, stopped->record.reason)};
    // With an unreadable state nobody can tell whether merges are held, so the request is refused,
    // with a code of its own.
    if (const auto* unreadable = std::get_if<fleet_incident::Unavailable>(&incident))
      return {"", 83,
              fmt::format("refused: fleet incident state is unreadable ({}); the merge primitive fails closed\n",
                          unreadable->error)};
    if (auto frozen = merge_freeze::refusal(request->pr)) return {"", frozen->status, std::move(frozen->text)};
  }
  if (request->effect == Effect::preview)
    return {preview_receipt::preview_receipt(production_probes(), *request).dump() + "\n", 0, ""};
  // Stays empty when the run observed no head, and is then written as null, so the key is present
  // in the answer either way.
  std::optional<std::string> observed;
  const Outcome outcome = run_observed(production_probes(), request->effect, *request, &observed);
  Json answer = outcome.to_json();
  answer["observed_head"] = observed ? Json(*observed) : Json(nullptr);
  return {answer.dump() + "\n", 0, ""};
}

int run_authorized_merge(const std::vector<std::string>& args) {
  const Captured c = run_authorized_merge_capture(args);
  if (!c.out.empty()) std::fwrite(c.out.data(), 1, c.out.size(), stdout);
  if (!c.err.empty()) std::fwrite(c.err.data(), 1, c.err.size(), stderr);
  std::fflush(stdout);
  return c.code;
}

}  // namespace jiv::authorized_merge::door
