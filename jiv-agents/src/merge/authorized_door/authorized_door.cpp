#include "merge/authorized_door/authorized_door.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "github/facts/facts_door.h"
#include "merge/authority/authority.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "merge/authorized_merge/preview_receipt.h"
#include "pr_status/door/run_door.h"

namespace jiv::authorized_merge::door {

using json_text::Json;

Captured run_authorized_merge_capture(const std::vector<std::string>& args) {
  auto payload = preview_receipt::read_payload(args.empty() ? std::nullopt : std::optional<std::string>(args.front()));
  if (!payload) return {"", 2, payload.error()};
  std::string op;
  if (payload->is_object())
    if (auto it = payload->find("op"); it != payload->end() && it->is_string()) op = it->get<std::string>();
  if (op == "status-ci" || op == "status-read" || op == "status-wait" || op == "status-logs") {
    auto out = pr_status::cache::run_door(op, *payload);
    return {std::move(out.stdout_text), out.code, std::move(out.stderr_text)};
  }
  if (op.rfind("status-", 0) == 0) {
    std::string answer = pr_status_facts::run_op(op, *payload);
    if (answer.empty() || answer.back() != '\n') answer += "\n";
    return {std::move(answer), 0, ""};
  }
  if (op.starts_with("grant-")) {
    std::string answer = merge_grant::run_op(op, payload->dump());
    if (answer.empty() || answer.back() != '\n') answer += "\n";
    return {std::move(answer), 0, ""};
  }
  auto request = preview_receipt::parse_request(*payload);
  if (!request) return {"", 2, "authorized-merge: " + request.error() + "\n"};
  if (request->effect == Effect::preview)
    return {preview_receipt::preview_receipt_payload(*payload).dump() + "\n", 0, ""};
  // Nothing can be shown safe to merge until the decision exists: a merge or
  // arm request fails closed with the decision's unknown outcome.
  const Outcome outcome = run_observed(RealProbes{}, request->effect, *request);
  Json answer = Json::object();
  answer["outcome"] = std::string(outcome.word());
  answer["detail"] = outcome.text();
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
