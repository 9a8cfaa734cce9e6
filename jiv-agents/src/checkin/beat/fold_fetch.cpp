/*
 * Reads the organisation board and one scope's fold, and reduces each to what a reader needs or to
 * a one-line failure text. fetch_fold asks for a single team and hands the raw result to
 * fold_of_scope, which also works on a fold document obtained elsewhere. A board is returned
 * whole, so its failures surface queue by queue, when board_queue is asked for a name.
 */
#include "checkin/beat/fold_fetch.h"

#include <vector>

#include "base/text/text.h"
#include "board/fold/org_fold.h"
#include "board/org/read_board.h"
#include "checkin/records/members.h"
#include "home/paths/paths.h"

namespace jiv::lead_checkin {

namespace {

constexpr std::string_view kFoldUnreadable = "scope fold unreadable: ";

std::string unreadable(std::string_view why) {
  std::string out(kFoldUnreadable);
  out += why;
  return out;
}

}  // namespace

Json fetch_board(const Ctx& ctx) {
  org_board::BoardOpts opts;
  opts.state = ctx.board_state;
  opts.cwd = ctx.cwd;
  opts.budget_ms = 45000;
  opts.max_pr_reads = 50;
  return org_board::read_board(opts);
}

ValueOrError fetch_fold(const Ctx& ctx) {
  Json team = Json::object();
  // The row carries both keys even without a level, which is then an explicit null; the fold
  // answers such a row with a failure text.
  team["scope"] = ctx.scope;
  team["level"] = ctx.level ? Json(*ctx.level) : Json(nullptr);
  Json query = Json::array();
  query.push_back(std::move(team));
  const auto registry = paths::AgentsHome::from_env().registry_json();
  return fold_of_scope(org_fold::org_fold(ctx.graph, ctx.cwd, std::nullopt, registry, query), ctx.scope);
}

ValueOrError fold_of_scope(const Result<Json, std::string>& fold, std::string_view scope) {
  if (!fold) return unreadable(fold.error());
  // Starting from null sends a missing "scope_nodes" and a missing scope down the same path as an
  // entry without a status.
  Json entry = nullptr;
  if (const Json* nodes = member_of(*fold, "scope_nodes"))
    if (const Json* own = member_of(*nodes, scope)) entry = *own;
  const std::string* status = text_member(entry, "status");
  if (status == nullptr || *status != "ok") {
    const std::string* reason = text_member(entry, "reason");
    return unreadable(reason != nullptr ? std::string_view(*reason) : std::string_view("the fold did not run"));
  }
  Json out = Json::object();
  out["fold"] = std::move(entry);
  out["stuck"] = member_or_null(*fold, "stuck");
  out["owned_scopes"] = member_or_null(*fold, "owned_scopes");
  return out;
}

Result<const Json*, std::string> board_queue(const Json& board, std::string_view name) {
  const Json* queues = member_of(board, "queues");
  if (queues != nullptr && queues->is_array()) {
    for (const auto& queue : *queues) {
      const std::string* own = text_member(queue, "name");
      // The first queue of the name decides, so a later duplicate is not consulted.
      if (own == nullptr || *own != name) continue;
      const std::string* status = text_member(queue, "status");
      if (status == nullptr || *status == "ok") return &queue;
      const std::string* error = text_member(queue, "error");
      std::string failure(name);
      failure += " queue ";
      failure += *status;
      failure += ": ";
      // Without an error text the message ends in ": ", as in "undispatched queue unreadable: ".
      if (error != nullptr) failure += *error;
      return Err(std::move(failure));
    }
  }
  std::string failure = "board payload names no ";
  failure += name;
  failure += " queue";
  return Err(std::move(failure));
}

}  // namespace jiv::lead_checkin
