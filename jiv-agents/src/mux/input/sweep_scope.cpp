/*
 * Runs the prune command and brings its answer back to the view, once for the preview and once for
 * a chosen scope. take_sweep_request hands out the pending request and sets sweep_running,
 * run_sweep_verb turns the command's result into a SweepMsg without touching the View, and
 * land_sweep clears the flag and shows the outcome. A choice in the modal re-enters through
 * begin_sweep_apply, which leaves a request for the next take. Since the flag stays set from take
 * to landing, each request handed out must end in land_sweep, or later ones are dropped.
 */
#include "mux/input/sweep_scope.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/admission/side_command.h"

namespace jiv::client {

namespace sweep_scope {

namespace {

using Json = nlohmann::ordered_json;
using Kind = AuxAction::Kind;

constexpr const char* kMissing = "prune output missing count fields - stale jiv CLI? run jiv doctor update";
// Shares one byte with the scope values 0 to 5, so it must stay outside their range.
constexpr uint8_t kPreview = 255;

// A member holding a non-negative JSON integer; anything else is missing.
std::optional<uint64_t> count(const Json& receipt, const char* key) {
  if (!receipt.is_object()) return std::nullopt;
  const auto it = receipt.find(key);
  if (it == receipt.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first, because one above the int64_t maximum would not
  // survive the signed read below.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto v = it->get<int64_t>();
  return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
}

// Unsigned subtraction would wrap around to a huge count; floored(2, 5) gives 0 instead.
uint64_t floored(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void sweep_apply_args(uint8_t scope, std::vector<std::string>& args) {
  // No flag at all means a full prune, so a new scope that should be narrower needs its own case
  // here.
  switch (static_cast<Scope>(scope)) {
    case Scope::Tabs: args.insert(args.end(), {"--tabs-only"}); break;
    case Scope::UsedShells: args.insert(args.end(), {"--tabs-only", "--include-used-shells"}); break;
    case Scope::DeadAgents: args.insert(args.end(), {"--dead-only"}); break;
    case Scope::Both: args.insert(args.end(), {"--tabs-only", "--dead-only", "--include-used-shells"}); break;
    case Scope::NamedTabs: args.insert(args.end(), {"--tabs-only", "--include-named"}); break;
    case Scope::StaleRows: break;
  }
}

SweepMsg parse_sweep_receipt(std::optional<uint8_t> scope, const Json& receipt) {
  // An apply needs only its three result counts. A preview goes on to require all fifteen keys
  // below.
  if (scope) {
    const auto closed = count(receipt, "tabs_closed"), reaped = count(receipt, "members_reaped"),
               pruned = count(receipt, "pruned_count");
    if (!closed || !reaped || !pruned) return Notice{kMissing};
    return Applied{*closed, *reaped, *pruned};
  }
  // The order is a contract: n[i] holds the count for kKeys[i], and the code below reads n by
  // number. Insert a key in the middle and those indexes must move with it.
  static constexpr std::array<const char*, 15> kKeys = {
      "tabs_skipped_named", "tabs_named_would_close", "tabs_used_shells",   "tabs_kept_not_pristine",
      "tabs_kept_last_in_squad", "tabs_kept_zero_panes", "tabs_kept_not_probed", "kept_protected",
      "kept_unknown",       "skipped_named",          "members_kept_live", "members_kept_unknown",
      "tabs_would_close",   "members_reaped",         "pruned_count"};
  std::array<uint64_t, 15> n{};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    const auto v = count(receipt, kKeys[i]);
    // One unusable count rejects the whole receipt, so a missing field is never shown as zero.
    if (!v) return Notice{kMissing};
    n[i] = *v;
  }
  const uint64_t skipped_named = n[0], named_close = n[1], used = n[2], not_pristine = n[3];
  // Counts that have a scope of their own are taken off the reasons for staying: 5 not-pristine
  // tabs with 2 used shells leave 3 to explain. The same is done for named tabs that would close.
  const struct {
    const char* label;
    uint64_t count;
    const char* reason;
  } kept[] = {
      {"not-pristine tabs", floored(not_pristine, used), "agent, command, or unmeasured shell"},
      {"last tabs", n[4], "closing one removes its workspace"},
      {"empty tabs", n[5], "no pane to judge"},
      {"unprobed tabs", n[6], "no server answered"},
      {"named tabs", floored(skipped_named, named_close), "last tab, empty, or in use"},
      {"workspace rows", n[7], "live or origin present"},
      {"workspace rows", n[8], "liveness unknown"},
      {"named workspace rows", n[9], "CLI only: prune --include-named"},
      {"agents", n[10], "still live"},
      {"agents", n[11], "liveness unknown"},
  };
  SweepCounts out;
  for (const auto& k : kept)
    if (k.count > 0) out.kept.push_back(fmt::format("{} {} - {}", k.label, k.count, k.reason));
  // A non-empty notice replaces the counts altogether. It is looked at only after every count was
  // found, so a receipt lacking one reports that instead; by then the receipt is also known to be
  // an object.
  if (const auto notice = receipt.find("notice");
      notice != receipt.end() && notice->is_string() && !notice->get_ref<const std::string&>().empty())
    return Notice{notice->get<std::string>()};
  out.tabs_used_shells = used;
  out.tabs_named_would_close = named_close;
  out.tabs_would_close = n[12];
  out.members_reaped = n[13];
  out.pruned_count = n[14];
  return out;
}

AuxPopup build_sweep_modal(const SweepCounts& c) {
  const uint64_t w = c.tabs_would_close, u = c.tabs_used_shells, d = c.members_reaped, nn = c.tabs_named_would_close,
                 s = c.pruned_count;
  // Entries stand in the order of Scope's values, because the loop below stores the index as the
  // scope to apply. Totals include surplus tabs since those scopes pass --tabs-only too: 3 surplus
  // tabs and 2 used shells show "5 total".
  const struct {
    std::string label, detail;
    bool enabled;
  } scopes[kScopes] = {
      {fmt::format("tabs ({})", w), "close surplus shell tabs", w > 0},
      {fmt::format("+ used shells ({})", u),
       fmt::format("close spent shells plus the {} surplus tabs ({} total)", w, w + u), u > 0},
      {fmt::format("dead agents ({})", d), "reap dead member rows", d > 0},
      {"both", "tabs, spent shells, and dead agents", w > 0 || u > 0 || d > 0},
      {fmt::format("+ named tabs ({})", nn),
       fmt::format("close named-workspace tabs plus the {} surplus tabs ({} total)", w, nn + w), nn > 0},
      {fmt::format("+ stale workspace rows ({})", s),
       fmt::format("remove them plus the {} surplus tabs and {} dead agents", w, d), s > 0},
  };
  std::vector<popup::PopupRow> rows = {popup::Header{"sweep threads"}, popup::Separator{}};
  std::vector<AuxAction> acts;
  bool any = false;
  for (uint8_t i = 0; i < kScopes; ++i) {
    rows.emplace_back(popup::Item{scopes[i].enabled, "♺", scopes[i].label, scopes[i].detail});
    // A disabled item gets no action, so acts is indexed by enabled items, not by scope. If only
    // dead agents can be swept, acts[0] carries byte 2.
    if (!scopes[i].enabled) continue;
    any = true;
    AuxAction a = AuxAction::of(Kind::SweepApply);
    a.byte = i;
    acts.push_back(std::move(a));
  }
  if (!any) rows.emplace_back(popup::Header{"nothing to sweep"});
  if (!c.kept.empty()) {
    rows.emplace_back(popup::Separator{});
    rows.emplace_back(popup::Header{"left in place, and why"});
    // The reasons are added as headers without an action, which keeps acts in step with the
    // enabled items.
    for (const auto& line : c.kept) rows.emplace_back(popup::Header{line});
  }
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer("esc close");
  return AuxPopup{std::move(p), std::move(acts)};
}

SweepMsg run_sweep_verb(const std::string& program, uint8_t request) {
  namespace pa = process_admission;
  std::vector<std::string> args{"mux", "workspace", "prune", "--json"};
  std::chrono::seconds limit{60};
  // The dry run gets the shorter limit; an apply, which does the actual closing and removing, gets
  // the full 60 seconds.
  if (request == kPreview) {
    args.emplace_back("--dry-run");
    limit = std::chrono::seconds(10);
  } else {
    sweep_apply_args(request, args);
  }
  const auto ran = pa::run_side_command(program, args, {}, limit);
  // Both other outcomes are ruled out before the std::get below, which would throw on them.
  if (const auto* f = std::get_if<pa::SideSpawnFailed>(&ran)) return Notice{"prune spawn failed: " + f->error};
  if (std::holds_alternative<pa::SideTimedOut>(ran)) return Notice{"prune timed out"};
  const auto& done = std::get<pa::SideExited>(ran);
  // Checked before parsing, so output from a failed run is never read as a receipt.
  if (!done.success()) return Notice{fmt::format("prune exited {}", done.exit_code())};
  Json receipt;
  try {
    receipt = Json::parse(done.out);
  } catch (const Json::parse_error& e) {
    return Notice{fmt::format("prune output unparseable ({})", e.what())};
  }
  // The request also picks the receipt's form: no scope for a preview, the scope itself for an
  // apply.
  return parse_sweep_receipt(request == kPreview ? std::nullopt : std::optional<uint8_t>(request), receipt);
}

}  // namespace sweep_scope

void land_sweep(View& v, sweep_scope::SweepMsg m) {
  // Comes first because several paths below return early, and each must leave the way free for the
  // next sweep.
  v.aux.sweep_running = false;
  if (const auto* n = std::get_if<sweep_scope::Notice>(&m)) return v.set_notice("sweep failed: " + n->text);
  if (const auto* a = std::get_if<sweep_scope::Applied>(&m))
    return v.set_notice(fmt::format("swept: closed {} tab(s), reaped {} dead member(s), removed {} workspace row(s)",
                                    a->tabs_closed, a->members_reaped, a->pruned_count));
  const auto& c = std::get<sweep_scope::SweepCounts>(m);
  // A popup opened while the dry run was under way is left alone; the counts go into the notice
  // instead.
  if (v.aux.popup)
    return v.set_notice(fmt::format(
        "sweep ready: tabs {}, used shells {}, dead agents {}, named tabs {}, stale rows {} - reopen the menu",
        c.tabs_would_close, c.tabs_used_shells, c.members_reaped, c.tabs_named_would_close, c.pruned_count));
  v.aux.popup = sweep_scope::build_sweep_modal(c);
  v.aux.typed.clear();
}

std::optional<uint8_t> take_sweep_request(View& v) {
  auto& aux = v.aux;
  if (aux.sweep == AuxState::Sweep::Idle) return std::nullopt;
  // The stored scope counts only for a chosen sweep; while choosing, whatever it holds from before
  // is ignored.
  const uint8_t request = aux.sweep == AuxState::Sweep::Choosing ? sweep_scope::kPreview : aux.sweep_scope;
  aux.sweep = AuxState::Sweep::Idle;
  // Taken either way: a request made while a sweep runs is dropped, never kept for later.
  if (aux.sweep_running) return std::nullopt;
  aux.sweep_running = true;
  return request;
}

void begin_sweep_apply(View& v, uint8_t scope) {
  v.aux.popup.reset();
  // take_sweep_request would drop this request without a word, so the operator is told here and
  // nothing is left pending.
  if (v.aux.sweep_running) {
    v.set_notice("a sweep is already running");
    return;
  }
  v.aux.sweep = AuxState::Sweep::Chosen;
  v.aux.sweep_scope = scope;
}

}  // namespace jiv::client
