/*
 * Turns the words after `backlog` into one verb word with its remaining words, decides how that
 * verb is served, and then runs it or hands it on. `run` calls `route`, which reads the catalog,
 * and then `service_of`, which applies the backend gate and reads the native table. Both give back
 * plain values before any verb has run, so routing can be checked by itself. A verb found in
 * neither table keeps its spelling and goes to the Python front end.
 */
#include "backlog/cli/cli.h"

#include <cstdio>
#include <cstdlib>

#include "backlog/advance/verb.h"
#include "backlog/advance_fill/advance_fill.h"
#include "backlog/advance_lanes/lanes.h"
#include "backlog/advance_join/join.h"
#include "backlog/birth/birth_hook.h"
#include "backlog/catalog/catalog.h"
#include "backlog/create/create_node.h"
#include "backlog/create/idea.h"
#include "backlog/decisions/decisions_verb.h"
#include "backlog/forward/forward.h"
#include "backlog/find/find_cli.h"
#include "backlog/freshness/freshness.h"
#include "backlog/maintenance_archive/archive.h"
#include "backlog/get/get_cli.h"
#include "backlog/groom/groom.h"
#include "backlog/maintenance/pass.h"
#include "backlog/migrations/migrations.h"
#include "backlog/next/next.h"
#include "backlog/note_migrate/note_migrate.h"
#include "backlog/notes/note_cli.h"
#include "backlog/projections/album.h"
#include "backlog/projections/board.h"
#include "backlog/projections/roadmap.h"
#include "backlog/projections/views.h"
#include "backlog/provenance/provenance_cli.h"
#include "backlog/rank/rank.h"
#include "backlog/reconcile/reconcile.h"
#include "backlog/patch/patch.h"
#include "backlog/session/session_cli.h"
#include "backlog/target_binding/target_binding.h"
#include "backlog/triage_health/health.h"
#include "backlog/undispatched/undispatched.h"
#include "backlog/update_cli/update_cli.h"
#include "backlog/workflow_verbs/done_verb.h"
#include "backlog/workflow_verbs/lifecycle_verbs.h"
#include "backlog/workflow_verbs/workflow_verbs.h"
#include "backlog/worked/worked.h"
#include "graph/api/graph_get.h"
#include "graph/model/settings.h"
#include "needs/decide/door.h"
#include "plans/law_match/retract.h"

namespace jiv::backlog::cli {

namespace {

using Args = std::vector<std::string>;

// Looks at every position but only for the whole word: `ab-1 -h` counts, `--help=x` does not.
bool any_help(const Args& words) {
  for (const auto& w : words)
    if (w == "-h" || w == "--help") return true;
  return false;
}

// The verbs that own graph state, which another tracker backend does not keep.
constexpr std::string_view kGraphOwning[] = {
    "advance", "archive", "unarchive", "maintain", "migrate-difficulty", "migrate-priorities", "migrate-updated-at"};

// One row of the native table. A row that gives only the first two fields is native for any words,
// because a null `takes` sets no condition.
struct Native {
  std::string_view verb;
  int (*run)(const Args&);
  /// When the verb is native only for some words; otherwise those words are forwarded.
  bool (*takes)(const Args&) = nullptr;
  /// Set for a native verb whose handler is not built into this jiv-agents yet.
  const char* needs = nullptr;
};

// The engine reader keeps its words; every other `get` is the node reader's.
int get_run(const Args& rest) { return is_engine_get(rest) ? graph_get::run_graph_get(rest) : get_cli::run(rest); }
// Only the very first word counts, and only in this exact form. `ab-1 --graph g` and
// `--graph=g.json` are both false, which sends an `update` to the update verb and a `note` to the
// forward.
bool graph_first(const Args& rest) { return !rest.empty() && rest[0] == "--graph"; }
bool provenance_owns(const Args& rest) { return provenance_cli::owns(rest); }
// Led by "--graph", an update is the graph patch verb's; every other is the update verb's.
int update_run(const Args& rest) {
  return graph_first(rest) ? patch::run_update(rest) : update_cli::run(rest);
}

constexpr const char* kDecideRetractUsage =
    "usage: jiv backlog decide-retract <subject-or-decision-id> --reason <why> [-R] [--authority "
    "operator|team|agent|beastmode]";

// The router answers the help itself; the retraction never sees it.
int decide_retract_run(const Args& rest) {
  // The scan covers all positions, so `decide-retract x --help` prints the usage to stdout and
  // returns 0 without retracting x.
  for (const auto& a : rest)
    if (a == "-h" || a == "--help") {
      std::printf("%s\n", kDecideRetractUsage);
      return 0;
    }
  return law_match::run_retract_labeled("jiv backlog decide-retract", kDecideRetractUsage, rest, false);
}

// Every other word, the native verbs of the later builds among them, rides the
// forward: the front end still serves them.
constexpr Native kNative[] = {
    {"add", create_cli::run},
    {"advance", advance_verb::run},
    {"join", advance_join::run},
    {"lane-fill", advance_fill::run_lane_fill},
    {"schedule-shadow", advance_fill::run_schedule_shadow},
    {"dispatch-lanes", advance_lanes::run_lanes},
    {"idea", create_cli::run_idea},
    {"birth-hook", birth::run_birth_hook},
    {"get", get_run},
    {"update", update_run},
    {"decide", decide_door::run_decide_door},
    {"done", workflow_verbs::run_done},
    {"reopen", workflow_verbs::run_reopen},
    {"contain", workflow_verbs::run_contain},
    {"supersede", workflow_verbs::run_supersede},
    {"queue", workflow_verbs::run_queue},
    {"unqueue", workflow_verbs::run_unqueue},
    {"queued", workflow_verbs::run_queued},
    {"rank", rank_cli::run},
    {"reconcile", reconcile::run},
    {"decide-reindex", decide_door::run_decide_reindex},
    {"decide-retract", decide_retract_run},
    {"decisions", decisions_cli::run},
    {"freshness", freshness::run},
    {"migrate-difficulty", migrations::run_migrate_difficulty},
    {"migrate-priorities", migrations::run_migrate_priorities},
    {"migrate-updated-at", migrations::run_migrate_updated_at},
    {"note", note_cli::run_note, graph_first},
    {"comment", note_cli::run_comment},
    {"notes", note_migrate::run_notes},
    {"provenance", provenance_cli::run, provenance_owns},
    {"session", session_cli::run},
    {"target-binding", target_binding::run},
    {"next", next::run},
    {"worked", worked::run},
    {"undispatched", undispatched::run},
    {"find", find_cli::run},
    {"triage", triage_health::run_triage},
    {"archive", maintenance_archive::run_archive},
    {"unarchive", maintenance_archive::run_unarchive},
    {"groom", groom::run_groom},
    {"maintain", maintenance::run_maintain},
    {"board", projections::run_board},
    {"render-views", projections::run_render_views},
    {"view", projections::run_view},
    {"roadmap", projections::run_roadmap},
    {"album", projections::run_album},
    {"bases", projections::run_bases},
};

// The first row with the verb settles it. If that row's `takes` refuses the words the result is
// null, just as for an unknown verb, so `note ab-1` ends up forwarded. The pointer goes into the
// static table and stays valid.
const Native* native_of(std::string_view verb, const Args& rest) {
  for (const Native& n : kNative)
    if (n.verb == verb) return !n.takes || n.takes(rest) ? &n : nullptr;
  return nullptr;
}

// Pads but never cuts: a text already at or over the width comes back unchanged.
std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// The order of the checks is the rule: no words, then help, then `--graph`, then the count of
// positional words. `--graph -h` therefore belongs to the node reader, although `--graph` alone
// would pick the engine.
bool is_engine_get(std::span<const std::string> args) {
  if (args.empty()) return true;
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return false;
  for (const auto& a : args)
    if (a == "--graph") return true;
  std::size_t positional = 0;
  // A word is positional when it is empty or does not start with a dash, so a flag's separate
  // value counts too. `ab-1 --field title` counts two, and it is the later check for `--field`
  // that keeps it with the node reader.
  for (const auto& a : args) positional += a.empty() || a[0] != '-' ? 1 : 0;
  if (positional == 0) return true;
  if (positional == 1) return false;
  for (const auto& a : args)
    if (a == "--grouped" || a == "--strict" || a == "--field") return false;
  return true;
}

std::string help_text() {
  std::string out =
      "jiv backlog <group> <action> [args...]\n"
      "       jiv backlog <legacy-command> [args...]  (compatibility spelling)\n"
      "\n";
  for (const commands::Group& g : commands::groups()) {
    // The columns are 8 and 32 wide. The summary of `note` is longer than 32, so its actions
    // simply start further right.
    out += "  " + padded(g.name, 8) + " " + padded(g.summary, 32) + " ";
    for (std::size_t i = 0; i < g.actions.size(); ++i) {
      if (i) out += '|';
      out += g.actions[i].name;
    }
    out += '\n';
  }
  out +=
      "\n"
      "Actions not yet native forward to the Python surface until their port lands; retired and unknown names ride "
      "the same forward, where the retirement tombstones live.\n"
      "\n";
  return out;
}

// Flags in front are dealt with before the catalog is asked, and a group with an action is tried
// before the plain legacy word.
Route route(const Args& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return {Route::Kind::help, {}, {}};
  const std::string& first = args[0];
  // An empty first word is no problem here: index 0 of an empty string is the null character, so
  // "" goes on as a verb word.
  if (first[0] == '-') {
    for (std::size_t j = 1; j < args.size(); ++j)
      if (args[j] == "join" || args[j] == "dispatch-lanes" || args[j] == "advance") {
        // Flags written before one of these verbs go behind the verb's own words.
        Args moved(args.begin() + static_cast<std::ptrdiff_t>(j), args.end());
        // `-x --y dispatch-lanes z` becomes `dispatch-lanes z -x --y`. The new first word has no
        // dash, so the recursion goes one level deep and ends.
        moved.insert(moved.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(j));
        return route(moved);
      }
    return {Route::Kind::forward_whole, {}, args};
  }
  // A second word that names an action of the group is taken as that action: `update rank` gives
  // the verb `rank`. In `board view` the second word is no action, so the verb stays `board` with
  // `view` as its argument.
  if (args.size() >= 2)
    if (auto legacy = commands::resolve(first, args[1]))
      return {Route::Kind::verb, std::string(*legacy), Args(args.begin() + 2, args.end())};
  // This lookup only checks the table. Whether or not the word is a legacy word, the result is the
  // return below.
  if (auto pair = commands::Group::action_for_legacy(first)) {
    auto back = commands::resolve(pair->first, pair->second);
    if (!back || *back != first) {
      // The catalog's own consistency, checked when it is compiled; no input reaches this.
      std::fputs("catalog round-trip\n", stderr);
      std::abort();
    }
  }
  return {Route::Kind::verb, first, Args(args.begin() + 1, args.end())};
}

// The gate comes before the native table, or a gated verb would run natively under another
// backend. Help is tested before the backend, so `archive --help` gets past the gate while plain
// `archive` is refused unless the backend is `graph`.
Service service_of(std::string_view verb, const Args& rest) {
  for (std::string_view gated : kGraphOwning)
    if (verb == gated && !any_help(rest) && settings::tracker_backend() != "graph") return {Service::Kind::refused, {}};
  if (const Native* n = native_of(verb, rest)) {
    if (n->needs) return {Service::Kind::not_built, n->needs};
    // Hands out the row's own literal, not the `verb` argument, so the view outlives the caller's
    // string.
    return {Service::Kind::native, n->verb};
  }
  return {Service::Kind::forward, {}};
}

// Help gives 0, a refused or unbuilt verb gives 1, and a native verb gives its handler's own code.
int run(const Args& args) {
  Route r = route(args);
  switch (r.kind) {
    case Route::Kind::help: {
      std::string text = help_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    case Route::Kind::forward_whole:
      // The arguments arrive without the leading `backlog`, so it is put back in front. A
      // successful exec replaces the process, which means the return of 2 is reached only when the
      // exec failed.
      forward::exec_python([&] {
        Args whole{"backlog"};
        whole.insert(whole.end(), r.rest.begin(), r.rest.end());
        return whole;
      }());
      return 2;
    case Route::Kind::verb:
      break;
  }
  Service s = service_of(r.verb, r.rest);
  switch (s.kind) {
    case Service::Kind::refused:
      workflow_verbs::refuse_non_graph_backend(r.verb);
      return 1;
    case Service::Kind::native:
      // Looks the row up again with the same words `service_of` had, and uses it without a null
      // check. That holds as long as each `takes` answers the same way for the same words.
      return native_of(r.verb, r.rest)->run(r.rest);
    case Service::Kind::not_built:
      // A string view need not end in a null character, hence the explicit length for the handler.
      std::fprintf(stderr, "jiv-agents: backlog %s: not built into this jiv-agents yet (it needs %.*s)\n",
                   r.verb.c_str(), static_cast<int>(s.handler.size()), s.handler.data());
      return 1;
    case Service::Kind::forward:
      break;
  }
  return forward::forward_to_python(r.verb, r.rest);
}

}  // namespace jiv::backlog::cli
