// Planning a patch: the settable-name policy, the node a reference names, the
// sets, and the status moves proved on a private copy of the rows.
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/patch/patch.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/update_args/update_args.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/model/model.h"
#include "graph/nodes/fields.h"

namespace jiv::backlog::patch {

namespace {

using Form = Policy::Form;
using Kind = Policy::Kind;

// The reasons with a node id in them.
enum class Reason { none, claim_mirror, claim_projection };

// One line of the policy table. Where `reason` is set, `text` stays empty, because that wording
// needs the node id and policy_of() builds it on demand.
struct Row {
  std::string_view field;
  Form form;
  Kind kind;
  std::string_view text;
  Reason reason = Reason::none;
};

// Shared by the fields that are recorded when a node is made, so they all refuse in the same
// words.
constexpr std::string_view kBirth = "birth-record field, written once at node creation";
constexpr std::string_view kDoneDoor = "jiv backlog done, or jiv backlog reopen to leave done";
constexpr std::string_view kSupersedeDoor = "jiv backlog supersede, or --leave superseded";

// Searched from the top, with the first row of a name winning. The order is visible to users:
// settable_names() follows it, and the refusal of an unknown field prints that list.
constexpr Row kPolicy[] = {
    {"title", Form::settable, Kind::text, ""},
    {"priority", Form::settable, Kind::priority, ""},
    {"type", Form::settable, Kind::type, ""},
    {"size", Form::settable, Kind::size, ""},
    {"rank", Form::settable, Kind::rank, ""},
    {"has_brief", Form::settable, Kind::flag, ""},
    {"project", Form::settable, Kind::text, ""},
    {"cwd", Form::settable, Kind::text, ""},
    {"domain", Form::settable, Kind::text, ""},
    {"details", Form::settable, Kind::text, ""},
    {"batch", Form::settable, Kind::text, ""},
    {"roadmap_id", Form::settable, Kind::text, ""},
    {"vision_path", Form::settable, Kind::text, ""},
    {"artifact_url", Form::settable, Kind::text, ""},
    {"dispatch_verb", Form::settable, Kind::text, ""},
    {"dispatch_brief", Form::settable, Kind::text, ""},
    {"model", Form::settable, Kind::text, ""},
    {"deferred_reason", Form::settable, Kind::text, ""},
    {"deferred_kind", Form::settable, Kind::deferred_kind, ""},
    {"id", Form::read_only, Kind::text, "ids are immutable"},
    {"status", Form::read_only, Kind::text, "status is derived from facts; use --status"},
    {"slug", Form::read_only, Kind::text, "slugs are immutable"},
    {"children", Form::read_only, Kind::text,
     "children are derived from each child's parent; use --parent on the child"},
    {"blocked_reason", Form::read_only, Kind::text, "blocked is derived on read from blocked_by; use --add-blocker"},
    {"ownership_defect", Form::read_only, Kind::text, "an ownership diagnostic the derivation stamps and clears"},
    {"touched_at", Form::read_only, Kind::text, "the store stamps touched_at on every write"},
    {"created_at", Form::read_only, Kind::text, "created_at is written once at birth"},
    {"session_id", Form::read_only, Kind::text, "", Reason::claim_mirror},
    {"dep", Form::read_only, Kind::text, "legacy dependency field kept for old readers"},
    {"stub_against", Form::read_only, Kind::text, "the reconcile machinery writes stub_against"},
    {"contract_version", Form::read_only, Kind::text, "the reconcile contract stamps contract_version"},
    {"source", Form::read_only, Kind::text, kBirth},
    {"source_kind", Form::read_only, Kind::text, kBirth},
    {"source_project", Form::read_only, Kind::text, kBirth},
    {"source_session_id", Form::read_only, Kind::text, kBirth},
    {"source_harness", Form::read_only, Kind::text, kBirth},
    {"source_cwd", Form::read_only, Kind::text, kBirth},
    {"source_model", Form::read_only, Kind::text, kBirth},
    {"source_effort", Form::read_only, Kind::text, kBirth},
    {"source_parent_session", Form::read_only, Kind::text, kBirth},
    {"source_team", Form::read_only, Kind::text, kBirth},
    {"source_node_id", Form::read_only, Kind::text, kBirth},
    {"source_plan_path", Form::read_only, Kind::text, kBirth},
    {"source_inbox_msg", Form::read_only, Kind::text, kBirth},
    {"spawned_by_session", Form::read_only, Kind::text, kBirth},
    {"spawned_by_harness", Form::read_only, Kind::text, kBirth},
    {"spawned_by_cwd", Form::read_only, Kind::text, kBirth},
    {"request_origin", Form::read_only, Kind::text, kBirth},
    {"origin_evidence", Form::read_only, Kind::text, kBirth},
    {"think_session_id", Form::read_only, Kind::text, kBirth},
    {"think_output_path", Form::read_only, Kind::text, kBirth},
    {"locked_by", Form::read_only, Kind::text, "", Reason::claim_projection},
    {"locked_by_harness", Form::read_only, Kind::text, "", Reason::claim_projection},
    {"locked_by_harness_session", Form::read_only, Kind::text, "", Reason::claim_projection},
    {"locked_at", Form::read_only, Kind::text, "", Reason::claim_projection},
    {"completed_at", Form::other_door, Kind::text, kDoneDoor},
    {"completion_note", Form::other_door, Kind::text, kDoneDoor},
    {"deferred_at", Form::other_door, Kind::text, "--status deferred, or --leave deferred"},
    {"plan_path", Form::other_door, Kind::text, "--plan-path"},
    {"pr_number", Form::other_door, Kind::text, "--pr-number"},
    {"pr_url", Form::other_door, Kind::text, "--pr-number"},
    {"additional_prs", Form::other_door, Kind::text, "--pr-number"},
    {"merge_status", Form::settable, Kind::merge_status, ""},
    {"parent", Form::other_door, Kind::text, "--parent"},
    {"blocked_by", Form::other_door, Kind::text, "--add-blocker / --remove-blocker"},
    {"related", Form::other_door, Kind::text, "--related"},
    {"difficulty", Form::other_door, Kind::text, "--difficulty"},
    {"sessions", Form::other_door, Kind::text, "jiv backlog session"},
    {"progress_notes", Form::other_door, Kind::text, "jiv backlog note"},
    {"encounters", Form::other_door, Kind::text, "jiv backlog encounter"},
    {"queued_at", Form::other_door, Kind::text, "jiv backlog queue"},
    {"queued_reason", Form::other_door, Kind::text, "jiv backlog queue"},
    {"contained_in", Form::other_door, Kind::text, "jiv backlog contain"},
    {"containment_surfaces", Form::other_door, Kind::text, "jiv backlog contain --surface"},
    {"cost_usd", Form::other_door, Kind::text, "the execution ledger"},
    {"cost_sessions", Form::other_door, Kind::text, "the execution ledger"},
    {"collisions_acknowledged", Form::other_door, Kind::text, "--acknowledge-collisions"},
    {"supersedes", Form::other_door, Kind::text, kSupersedeDoor},
    {"superseded_by", Form::other_door, Kind::text, kSupersedeDoor},
    {"supersession", Form::other_door, Kind::text, kSupersedeDoor},
};
// Pins the number of rows, so adding or dropping one fails the build until this count is changed
// as well.
static_assert(std::size(kPolicy) == 80);

// A refusal prints these in this order. They are compared exactly, so "Later" is not taken.
constexpr std::string_view kDeferredKinds[] = {"expired", "blocked",    "wont_do",  "retracted",     "superseded",
                                               "later",   "contingent", "carveout", "internal_only", "junk"};

// The status words `--status` takes, with the status each one means.
constexpr std::pair<std::string_view, std::string_view> kStatusWords[] = {
    {"idea", "idea"},           {"design", "design"},   {"ready", "ready"},
    {"deferred", "deferred"},   {"superseded", "superseded"}, {"done", "done"},
    {"in_review", "in_review"}, {"in_progress", "in_progress"}, {"claimed", "in_progress"},
    {"blocked", "blocked"},
};

// Gives an empty text for a missing or non-text id, so a row without one can still be planned and
// reported.
std::string text_id(const Json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The empty text for a missing status equals none of the status words, so such a row cannot pass
// the check that ends a --status move.
std::string status_text(const Json& row) {
  auto it = row.find("status");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Code 2 marks a request that was understood and turned down; read and write failures of the store
// carry 1 in patch.cpp.
Refusal refuse(std::string message) { return Refusal{std::move(message), 2}; }

// A decimal floating-point number as a whole text: a sign, digits with an
// optional point and exponent, or an infinity or not-a-number.
std::optional<double> decimal_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign has to be refused here: from_chars accepts "-" itself, so "+-5" would otherwise
  // read as -5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  // The number must use up the whole text, so "2.5x" and "2.5 " are refused instead of being cut
  // short.
  if (end != body.data() + body.size()) return std::nullopt;
  // On this error from_chars leaves v at its 0, so without this line a rank of 1e999 would be
  // stored as 0. As an infinity it becomes null in settable_value().
  if (ec == std::errc::result_out_of_range) v = HUGE_VAL;  // too large to hold: an infinity, cleared as one
  return negative ? -v : v;
}

// The checks the legacy flags make on the fields a spawn later reads, so the
// door writes nothing those flags would refuse.
Result<Json, Refusal> checked_spawn_field(std::string_view id, std::string_view field, const std::string& value,
                                          std::vector<std::string>* notes) {
  if (field == "dispatch_verb" || field == "dispatch_brief") {
    // The check writes to an empty object and not to the node, so a refusal leaves the row as it
    // was and the change is recorded later by put_key.
    Json scratch = Json::object();
    const bool verb = field == "dispatch_verb";
    // Just one of the two arguments is filled, so setting the verb does not touch or judge the
    // brief, and the other way round.
    auto out = fields::apply_dispatch_overrides(scratch, verb ? std::optional<std::string_view>(value) : std::nullopt,
                                                verb ? std::nullopt : std::optional<std::string_view>(value));
    if (!out) {
      std::string_view why = out.error().text;
      // Drops the 7 characters of "Error: ", since the message gets the "refused:" opening of this
      // door.
      if (why.starts_with("Error: ")) why.remove_prefix(7);
      return Err(refuse(fmt::format("refused: {} {}", id, why)));
    }
    // A caller that passes no list loses the warnings, but the value is still accepted.
    if (notes)
      for (auto& w : *out) notes->push_back(std::move(w));
    // Takes the value as the check wrote it into the scratch object, which need not be the raw
    // text.
    return scratch[std::string(field)];
  }
  if (field == "model") {
    // The value must be one plain token, so a name with a space in it is refused here and not
    // stored.
    if (!update_cli::model_token_ok(value))
      return Err(refuse(fmt::format(
          "refused: {} --model must be a single token of [A-Za-z0-9._:/-], at most 64 chars (e.g. fable|opus|sonnet "
          "or a full provider-model id); no whitespace or shell/glob metacharacters",
          id)));
    return Json(value);
  }
  // cwd
  if (text::trim(value, text::Blanks::Unicode).empty())
    return Err(refuse(fmt::format("refused: {} --cwd must be a non-empty string", id)));
  // The trim above just tests for a blank path; what gets expanded is the value as it was given.
  return Json(update_cli::abs_expand(value));
}

// Turns the text after "=" into the JSON value to store, or refuses it. The word "null" does not
// get this far, because apply_sets() handles clearing first.
Result<Json, Refusal> settable_value(std::string_view id, std::string_view field, Kind kind, const std::string& value,
                                     std::vector<std::string>* notes) {
  switch (kind) {
    case Kind::text:
      // Four text fields have rules of their own and go through checked_spawn_field(); other text
      // is stored as given, even when empty.
      if (field == "dispatch_verb" || field == "dispatch_brief" || field == "model" || field == "cwd")
        return checked_spawn_field(id, field, value, notes);
      return Json(value);
    case Kind::priority: {
      // What is stored is the parsed priority's own word, not the text that was typed.
      auto p = model::Priority::parse(value);
      if (!p)
        return Err(refuse(fmt::format(
            "refused: {} priority must be one of p0, p1, p2, p3. Supply it with: --set {}=<word>", id, field)));
      return Json(std::string(p->word()));
    }
    case Kind::type:
      // Matched exactly and in lower case, so "Bug" is refused.
      if (value == "feature" || value == "epic" || value == "bug") return Json(value);
      return Err(refuse(
          fmt::format("refused: {} type must be one of feature, epic, bug. Supply it with: --set {}=<word>", id, field)));
    case Kind::size:
      // These are capitals, and "s" is not taken for "S".
      if (value == "S" || value == "M" || value == "L") return Json(value);
      return Err(
          refuse(fmt::format("refused: {} size must be one of S, M, L. Supply it with: --set {}=<word>", id, field)));
    case Kind::rank: {
      auto n = decimal_number(value);
      if (!n) return Err(refuse(fmt::format("refused: {} rank must be a number. Supply it with: --set {}=<n>", id, field)));
      // An infinity or not-a-number clears the rank, as JSON has no number for them: "inf" and
      // "1e999" store null, while "2.5" stores the number 2.5.
      return std::isfinite(*n) ? Json(*n) : Json(nullptr);
    }
    case Kind::flag:
      // Stores a JSON boolean and not the word, so a later compare with a stored true finds them
      // equal.
      if (value == "true") return Json(true);
      if (value == "false") return Json(false);
      return Err(refuse(
          fmt::format("refused: {} {} must be true or false. Supply it with: --set {}=<bool>", id, field, field)));
    case Kind::deferred_kind:
      for (std::string_view k : kDeferredKinds)
        if (value == k) return Json(value);
      return Err(refuse(fmt::format("refused: {} deferred_kind must be one of {}. Supply it with: --set {}=<kind>", id,
                                    text::join(std::vector<std::string_view>(std::begin(kDeferredKinds), std::end(kDeferredKinds)), ", "), field)));
    case Kind::merge_status:
      // Leaves the switch for the refusal below it. The other kinds return inside their case, so
      // that message is about merge_status alone, and any value but null ends there.
      break;
  }
  return Err(refuse(fmt::format(
      "refused: {} merge_status is written from forge state by jiv do pr merge and reconcile; only --set "
      "merge_status=null clears it",
      id)));
}

// The door of a status another verb owns, for the target's own word.
std::optional<std::string> other_door_of(std::string_view target, std::string_view id) {
  // Idea, design, ready and deferred fall through to nothing, which is what lets plan() go on with
  // them. The word "claimed" arrives here as in_progress, so it is sent to the same door.
  if (target == "done") return fmt::format("jiv backlog done {}", id);
  if (target == "blocked") return std::string("derived on read from blocked_by; supply it with --add-blocker <id>");
  if (target == "in_review") return fmt::format("jiv backlog update {} --pr-number <n>", id);
  if (target == "superseded") return fmt::format("jiv backlog supersede <new-id> --replaces {} --cause --surface", id);
  if (target == "in_progress") return fmt::format("jiv do target start {}", id);
  return std::nullopt;
}

}  // namespace

// Keys are the ids exactly as stored, so ab-3 and AB-3 keep separate rungs. Rows that are not
// objects or have no text id are passed over, not reported.
PlanRungs rungs_of(const Rows& rows) {
  PlanRungs rungs;
  for (const Json& r : rows)
    if (r.is_object())
      if (auto it = r.find("id"); it != r.end() && it->is_string())
        rungs.insert_or_assign(it->get<std::string>(), std::string(backlog_ready::plan_rung(r)));
  return rungs;
}

std::optional<Policy> policy_of(std::string_view field, std::string_view id) {
  for (const Row& r : kPolicy) {
    if (r.field != field) continue;
    Policy p{r.form, r.kind, std::string(r.text)};
    // The claim reasons are built here because they name the node; for ab-1 the text speaks of
    // node:ab-1. The {0} lets one argument fill both places.
    if (r.reason == Reason::claim_mirror)
      p.text = fmt::format("mirror of the node:{0} claim; use jiv agents claim acquire|release node:{0}", id);
    else if (r.reason == Reason::claim_projection)
      p.text = fmt::format("projection of the node:{0} claim; use jiv agents claim acquire|release node:{0}", id);
    return p;
  }
  return std::nullopt;
}

// Built from the table at each call, so a field made settable there shows up in the refusal text
// with no second list to keep.
std::vector<std::string_view> settable_names() {
  std::vector<std::string_view> out;
  for (const Row& r : kPolicy)
    if (r.form == Form::settable) out.push_back(r.field);
  return out;
}

// Gathers all matches and not just the first, because two hits must be refused: picking one could
// patch the wrong node.
Result<std::size_t, Refusal> resolve_index(const Rows& rows, std::string_view reference) {
  auto matches = [&](const char* key) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].is_object()) continue;
      auto it = rows[i].find(key);
      if (it != rows[i].end() && it->is_string() && text::ascii_iequals(it->get_ref<const std::string&>(), reference))
        at.push_back(i);
    }
    return at;
  };
  // Ids go first, and slugs are tried just when no id matches. A text that is one node's id and
  // another's slug therefore names the first of these.
  auto by_id = matches("id");
  if (by_id.size() == 1) return by_id.front();
  // An exact spelling does not break the tie: with ab-3 and AB-3 in the graph, "ab-3" matches two
  // nodes and is refused. Such a node can still be reached by its slug.
  if (by_id.size() > 1)
    return Err(refuse(fmt::format("refused: {} matches {} nodes by id; name one", reference, by_id.size())));
  auto by_slug = matches("slug");
  if (by_slug.empty()) return Err(refuse(fmt::format("refused: no node resolves to '{}'", reference)));
  if (by_slug.size() == 1) return by_slug.front();
  // Rows without a text id add nothing to this list, so it may be shorter than the count printed
  // beside it.
  std::vector<std::string> ids;
  for (std::size_t i : by_slug)
    if (auto it = rows[i].find("id"); it != rows[i].end() && it->is_string()) ids.push_back(it->get<std::string>());
  return Err(refuse(fmt::format("refused: {} matches {} nodes by slug ({}). Name one by id", reference, by_slug.size(),
                                text::join(ids, ", "))));
}

// Works on the row in place, so pairs before a refused one stay applied. plan() can allow this
// because it owns its rows and drops them along with the error; another caller must not go on to
// use the row after a refusal.
Result<void, Refusal> apply_sets(Json& row, std::string_view id,
                                 const std::vector<std::pair<std::string, std::string>>& sets,
                                 std::vector<Change>& changes, std::vector<std::string>* notes) {
  for (const auto& [field, value] : sets) {
    auto policy = policy_of(field, id);
    if (!policy) {
      return Err(refuse(fmt::format("refused: {} unknown field '{}'. Settable fields: {}", id, field,
                                    text::join(settable_names(), ", "))));
    }
    if (policy->form == Form::read_only)
      return Err(refuse(fmt::format("refused: {} '{}' is read-only: {}", id, field, policy->text)));
    if (policy->form == Form::other_door)
      return Err(refuse(fmt::format("refused: {} '{}' is owned by another door: {}", id, field, policy->text)));
    Json next;
    // The word null clears the key whatever its kind, so the text "null" cannot be stored through
    // this door. Testing it before the kind is what lets merge_status=null through.
    if (value == "null") {
      // Priority is the one kind that may not be cleared, so it is refused here before the key is
      // touched.
      if (policy->kind == Kind::priority)
        return Err(refuse(
            fmt::format("refused: {} priority is required; supply a word: --set {}=<p0..p3>", id, field)));
      next = nullptr;
    } else {
      JIV_ASSIGN_OR_RETURN(next, settable_value(id, field, policy->kind, value, notes));
    }
    // Setting a key to the value it already holds records no change, which is how a repeated patch
    // ends up as "unchanged".
    put_key(row, changes, id, field, std::move(next));
  }
  return {};
}

// Derives the statuses, finds the node, then takes one of three paths: a move to a status, a move
// out of one, or plain sets. The status moves change facts, derive again and check the outcome
// before they return. A refusal drops the rows, so a half-made move does not reach the store.
Result<Plan, Refusal> plan(Rows rows, const PatchRequest& request) {
  if (request.status && request.leave)
    return Err(refuse("refused: --status and --leave are different moves; run one per call"));
  // The rungs are taken once, before any change; the same map serves both derivations and then
  // travels with the plan to the write.
  PlanRungs rungs = rungs_of(rows);
  // Comes before the lookup and the status read, so status_before is what the facts say now and
  // not whatever the row was stored with.
  graph_store::recompute_statuses_with_plan_rungs(rows, &rungs);
  JIV_ASSIGN_OR_RETURN(std::size_t index, resolve_index(rows, request.node));
  Plan out;
  out.node = text_id(rows[index]);
  out.status_before = status_text(rows[index]);
  // From here on messages use the stored id and not the reference that was typed. It refers into
  // `out`, so it must not be read after finish() has moved that away.
  const std::string& id = out.node;
  // Derives again over the whole set of rows, then reads back the status of the one node being
  // patched.
  auto derive = [&] {
    graph_store::recompute_statuses_with_plan_rungs(rows, &rungs);
    return status_text(rows[index]);
  };
  // Moves the rows, the rungs and the plan out of this function, so it has to be the last call on
  // its path.
  auto finish = [&]() -> Result<Plan, Refusal> {
    out.rows = std::move(rows);
    out.plan_rungs = std::move(rungs);
    return std::move(out);
  };

  if (request.status) {
    const std::string& word = *request.status;
    std::optional<std::string_view> target;
    // Words are compared exactly. "claimed" turns into in_progress here, so later messages show
    // that name and not the word typed.
    for (const auto& [w, means] : kStatusWords)
      if (w == word) target = means;
    if (!target)
      return Err(refuse(fmt::format(
          "refused: {} unknown status '{}'. Status words: idea, design, ready, deferred, superseded, done, in_review, "
          "in_progress, blocked",
          id, word)));
    // Refused before any fact is touched: these statuses follow from work that other commands
    // record, so clearing facts here could not bring them about.
    if (auto door = other_door_of(*target, id))
      return Err(refuse(fmt::format("refused: {} --status {} is owned by another door: {}", id, *target, *door)));
    // Looks at the derived status, so a completed node is stopped even when the stored word is out
    // of date.
    if (out.status_before == "done")
      return Err(refuse(fmt::format(
          "refused: {} is done; leaving done is owned by another door: jiv backlog reopen {}", id, id)));
    // The order of these three steps matters. Clearing comes first so that the sets can supply a
    // new deferred_reason, and stamping comes last because it refuses without one. "--status
    // deferred --set deferred_reason=x" works for that reason, and the reason of an earlier
    // deferral does not carry over.
    clear_park_facts(rows, index, out.changes);
    JIV_TRY(apply_sets(rows[index], id, request.sets, out.changes, &out.notes));
    if (*target == "deferred") JIV_TRY(stamp_deferred(rows[index], id, out.changes));
    const std::string now = derive();
    // Clearing facts does not promise the target. Asking for ready on a node whose remaining facts
    // derive idea is refused here, with the reason, and nothing is written.
    if (now != *target) return Err(status_mismatch(rows[index], id, *target, now, rungs));
    return finish();
  }

  if (request.leave) {
    const std::string& word = *request.leave;
    if (word != "deferred" && word != "superseded")
      return Err(refuse(fmt::format("refused: {} --leave must be deferred or superseded, got '{}'", id, word)));
    // Leaving a status the node is not in changes nothing, its sets included.
    if (out.status_before != word) return finish();
    if (word == "deferred") {
      // Clears just the deferral, unlike --status, which clears the supersession as well. A node
      // held by both is then caught by the check below.
      put_key(rows[index], out.changes, id, "deferred_at", nullptr);
      put_key(rows[index], out.changes, id, "deferred_reason", nullptr);
      put_key(rows[index], out.changes, id, "deferred_kind", nullptr);
    } else {
      clear_supersession_facts(rows, index, out.changes);
    }
    // Applied after the clearing, so a deferred_reason given in the same call stays in the row.
    JIV_TRY(apply_sets(rows[index], id, request.sets, out.changes, &out.notes));
    const std::string now = derive();
    // A leave names no target, so any outcome will do but these: the status being left, superseded
    // or done. A node that goes from deferred to idea passes, and one that turns out to be
    // superseded underneath is refused.
    if (now == "superseded" || now == "done" || now == word) {
      // Names the fact that holds the node when one is found; otherwise the message falls back to
      // the status that was derived.
      std::string reason = holding_fact(rows[index], id).value_or(fmt::format("the derivation still reads {}", now));
      return Err(refuse(fmt::format("refused: {} --leave {} leaves the node {}: {}", id, word, now, reason)));
    }
    return finish();
  }

  JIV_TRY(apply_sets(rows[index], id, request.sets, out.changes, &out.notes));
  // The returned status is not needed, but the call is: it refreshes the rows that go to the
  // store. Plain sets are not held to any status, so one that shifts as a result is accepted.
  derive();
  return finish();
}

}  // namespace jiv::backlog::patch
