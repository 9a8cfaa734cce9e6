/*
 * Decides which unplanned nodes a lead may start a blueprint for now, and gives a reason for those
 * it passes over. Inputs are checked first, and a failed one that the count or the queue depends
 * on ends the reading with its error text. The rows are then sorted into plans, target-ready nodes
 * and skips, and the plans are admitted only while the session is below its ceiling and build
 * slots are not the bottleneck. An unmeasured slot share or undispatched count does not fail the
 * reading, but it holds back every start.
 */
#include "checkin/readers/blueprint.h"

#include <algorithm>

#include "backlog/ready/effective_verb.h"
#include "base/text/text.h"

namespace jiv::lead_checkin_blueprint {

namespace {

constexpr std::uint64_t kCeiling = 1;
constexpr const char* kCeilingSource = "one per lead";

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. The pointer goes into `v` and lasts only as long as it does; a key
// holding JSON null still gives a non-null pointer.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A null id marks a skip that belongs to no identifiable node, such as a row without an id or an
// empty queue.
Json skip(Json id, std::string reason) {
  Json s = Json::object();
  s["id"] = std::move(id);
  s["reason"] = std::move(reason);
  return s;
}

}  // namespace

// Running blueprints are counted by exact equality with this text, so it must stay identical to
// the holder written in the node claims.
std::string blueprint_holder(const std::string& session_id) { return "blueprint-session:" + session_id; }

// Maps each node to its owner where that is not `scope`. Only `scope` is made canonical; owners
// are compared as they stand. An empty owner object is a valid empty map, whereas a missing one is
// an error, carrying the fold's own reason when it gives one.
Result<std::map<std::string, std::string>, std::string> other_owned_scopes(const ValueOrError& fold,
                                                                           const std::string& scope) {
  if (const auto* failure = std::get_if<std::string>(&fold)) return Err(*failure);
  const Json& v = std::get<Json>(fold);
  const std::string canonical = text::canonical_scope(scope);
  if (const Json* owned = member(v, "owned_scopes"); owned != nullptr && owned->is_object()) {
    std::map<std::string, std::string> out;
    for (const auto& [node, owner] : owned->items())
      if (owner.is_string() && owner.get_ref<const std::string&>() != canonical) out[node] = owner.get<std::string>();
    return out;
  }
  if (const Json* f = member(v, "fold"))
    if (const Json* reason = member(*f, "owned_reason"); reason != nullptr && reason->is_string())
      return Err(reason->get<std::string>());
  return Err(std::string("the fold names no owner map"));
}

ValueOrError r_blueprint(const Inputs& in, const VerbDerive& derive) {
  if (!in.session_id) return std::string("no session id; cannot count this lead's blueprint subagents");
  if (!in.node_claim_holders) return in.node_claim_holders.error();
  if (!in.owned_elsewhere) return in.owned_elsewhere.error();
  const std::string holder = blueprint_holder(*in.session_id);
  // Each matching claim counts as one running blueprint, so a session holding two claims has
  // running = 2.
  const auto running = static_cast<std::uint64_t>(
      std::count(in.node_claim_holders->begin(), in.node_claim_holders->end(), holder));

  if (const auto* failure = std::get_if<std::string>(&in.board)) return *failure;
  const Json& board = std::get<Json>(in.board);
  auto unplanned = in.queue_of(board, "unplanned");
  if (!unplanned) return unplanned.error();
  // Static so that `rows` can point at it safely; a queue without a rows array is then handled as
  // an empty one.
  static const Json kNoRows = Json::array();
  const Json* rows = member(**unplanned, "rows");
  if (rows == nullptr || !rows->is_array()) rows = &kNoRows;

  std::vector<std::string> plans;
  Json target_ready = Json::array();
  Json skips = Json::array();
  for (const auto& row : *rows) {
    const Json* id = member(row, "id");
    if (id == nullptr || !id->is_string()) {
      skips.push_back(skip(nullptr, "row carries no id"));
      continue;
    }
    const std::string& node = id->get_ref<const std::string&>();
    // Ownership is checked before the verb is derived, so a node of another team is skipped with
    // its owner named, whatever verb it would have had.
    if (auto owner = in.owned_elsewhere->find(node); owner != in.owned_elsewhere->end()) {
      skips.push_back(skip(node, "owned by team " + owner->second));
      continue;
    }
    // A failed derivation costs only this row: its error becomes the skip reason and the loop goes
    // on.
    auto verb = derive(row, in.blueprint_floor);
    if (!verb) {
      skips.push_back(skip(node, verb.error()));
    } else if (verb->verb == "/blueprint") {
      plans.push_back(node);
    } else if (verb->verb == "/target") {
      target_ready.push_back(node);
    } else {
      skips.push_back(skip(node, verb->explanation));
    }
  }

  Json plans_ready = nullptr, slots = nullptr;
  std::optional<std::string> plans_line;
  std::optional<std::uint64_t> undispatched;
  // A count is accepted as unsigned or as a non-negative signed integer. A negative, fractional or
  // absent one, or a failed queue lookup, leaves `undispatched` unset, which is reported below as
  // unmeasured and not taken as 0.
  if (auto q = in.queue_of(board, "undispatched"); q)
    if (const Json* count = member(**q, "count"); count != nullptr) {
      if (count->is_number_unsigned())
        undispatched = count->get<std::uint64_t>();
      else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
        undispatched = static_cast<std::uint64_t>(count->get<std::int64_t>());
    }
  // `plans_line` doubles as the gate: once set, no plan starts and it becomes their skip reason.
  // With 2 slots, 2 or more undispatched plans set it, while 1 leaves it empty.
  if (!in.slot_share) {
    plans_line = "plans ready unmeasured: " + in.slot_share.error();
  } else if (!undispatched) {
    slots = *in.slot_share;
    plans_line = "plans ready unmeasured: the board names no undispatched count";
  } else {
    plans_ready = *undispatched;
    slots = *in.slot_share;
    if (*undispatched >= *in.slot_share)
      plans_line = "plans ready " + std::to_string(*undispatched) + " / slots " + std::to_string(*in.slot_share) +
                   ": build slots are the bottleneck";
  }

  // The comparison comes before the subtraction because the values are unsigned: with running = 2,
  // 1 - 2 would wrap to a huge number of free starts.
  const std::uint64_t free_starts = plans_line ? 0 : (running >= kCeiling ? 0 : kCeiling - running);
  Json starts = Json::array();
  // Plans are admitted in row order, so the first free start goes to the earliest row. With
  // running = 1 there are none, and every plan is skipped with "at ceiling 1 of 1" unless
  // `plans_line` gives the reason.
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (i < free_starts)
      starts.push_back(plans[i]);
    else
      skips.push_back(skip(plans[i], plans_line ? *plans_line
                                                : "at ceiling " + std::to_string(running) + " of " +
                                                      std::to_string(kCeiling)));
  }
  // Explains an otherwise empty result; while a blueprint is running, the running count already
  // tells why nothing starts.
  if (rows->empty() && running == 0) skips.push_back(skip(nullptr, "no unplanned node in scope"));

  Json out = Json::object();
  out["running"] = running;
  out["ceiling"] = kCeiling;
  out["ceiling_source"] = kCeilingSource;
  // Stays null when unmeasured, so a reader can tell that from a measured 0.
  out["plans_ready"] = std::move(plans_ready);
  out["slots"] = std::move(slots);
  out["starts"] = std::move(starts);
  out["target_ready"] = std::move(target_ready);
  out["skips"] = std::move(skips);
  return out;
}

// Supplies the backlog's own verb derivation and converts its result to DerivedVerb, passing
// errors through. The overload above takes the derivation as a parameter, so the sorting and
// ceiling rules do not depend on it.
ValueOrError r_blueprint(const Inputs& in) {
  return r_blueprint(in, [](const Json& row, const std::string& floor) -> Result<DerivedVerb, std::string> {
    auto derived = backlog_ready::effective_verb_with_floor(row, floor);
    if (!derived) return Err(std::move(derived).error());
    return DerivedVerb{std::move(derived->verb), std::move(derived->explanation)};
  });
}

}  // namespace jiv::lead_checkin_blueprint
