/*
 * Turns a script's request to run a program into a pane: the request is checked and its workspace
 * settled first, then the argv is prepared, the child spawned, and the pane placed and answered
 * for in a callback. Refusals before the spawn leave nothing to undo, which is why the worker's
 * claim is taken last. Since the session can change while the spawn runs, the callback settles the
 * target again where it can and drops a pane that found no tab. A shared plan carries the
 * request's state across that gap.
 */
#include "mux/server/pane_run.h"

#include <algorithm>
#include <filesystem>

#include "base/text/text.h"
#include "mux/admission/admission.h"
#include "mux/server/core.h"

namespace jiv::mux_server {

namespace pane_run {

namespace {

// Lets a program be recognised by name whatever its path: "/usr/bin/env" gives "env". A word that
// ends in a slash gives an empty string.
std::string last_component(const std::string& word) { return std::filesystem::path(word).filename().string(); }

bool is_env(const std::vector<std::string>& argv) { return !argv.empty() && last_component(argv.front()) == "env"; }

}  // namespace

// Spelled-out ranges keep the answer independent of the locale, so bytes outside ASCII are
// refused.
bool registry_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// One dark channel is enough to make a ground dark: {128, 200, 255} is light, {127, 255, 255} is
// not. Without a triple the answer is false.
bool is_light(const Ground& ground) {
  return ground.rgb && std::all_of(ground.rgb->begin(), ground.rgb->end(), [](uint8_t c) { return c >= 128; });
}

// The result has no triple, so `is_light` gives false for it and runs take the dark branch of
// `run_argv`.
Ground ground_for(const std::string& /*cwd*/) { return Ground{}; }

// For {"env", "-u", "X", "A=1", "sh"} the option takes "X" along and the result is 3. The result
// may equal the argv's size, so callers must check it before indexing.
std::size_t env_assignments_start(const std::vector<std::string>& argv) {
  if (!is_env(argv)) return 0;
  std::size_t i = 1;
  while (i < argv.size() && !argv[i].empty() && argv[i][0] == '-') {
    const std::string& o = argv[i];
    if (o == "--") return i + 1;
    // env's options that take the next word as their argument.
    const bool takes_word = o == "-u" || o == "-C" || o == "-S" || o == "--unset" || o == "--chdir" ||
                            o == "--split-string";
    i += takes_word ? 2 : 1;
  }
  // An option whose argument is missing steps past the end: {"env", "-u"} reaches 3 and is cut
  // back to 2.
  return std::min(i, argv.size());
}

std::optional<std::string> env_token(const std::vector<std::string>& argv, std::string_view prefix) {
  if (!is_env(argv)) return std::nullopt;
  for (std::size_t i = env_assignments_start(argv); i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // The first word without '=' is the program. Stopping there keeps one of the program's own
    // arguments from passing for an assignment.
    if (a.find('=') == std::string::npos) break;
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return std::nullopt;
}

// For worker "w1", argv {"claude"} and a light ground, three words go in front (env,
// COLORFGBG=0;15 and JIV_AGENT_SELF=w1), the program is then found at index 3, and the settings
// are appended at the end.
std::vector<std::string> run_argv(std::vector<std::string> argv, const std::optional<std::string>& worker,
                                  bool light) {
  // An argv that already names its worker is left alone, so its own value stands and COLORFGBG
  // isn't added either.
  if (worker && !env_token(argv, "JIV_AGENT_SELF=")) {
    std::vector<std::string> front = {"env", std::string("COLORFGBG=") + (light ? "0;15" : "15;0"),
                                      "JIV_AGENT_SELF=" + *worker};
    argv.insert(argv.begin(), front.begin(), front.end());
  }
  if (!light) return argv;
  std::size_t program = env_assignments_start(argv);
  while (program < argv.size() && argv[program].find('=') != std::string::npos) ++program;
  // An empty argv, or an env with assignments only, has no program to look at.
  if (program >= argv.size()) return argv;
  bool claude = last_component(argv[program]) == "claude";
  // A wrapper may start Claude after a "--", as in {"wrap", "--", "claude"}. The search begins at
  // the program, so a "--" among env's own options isn't taken for the wrapper's.
  if (!claude) {
    auto dashes = std::find(argv.begin() + static_cast<std::ptrdiff_t>(program), argv.end(), "--");
    claude = dashes != argv.end() && dashes + 1 != argv.end() && last_component(*(dashes + 1)) == "claude";
  }
  const bool has_settings = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return a == "--settings" || a.rfind("--settings=", 0) == 0;
  });
  if (claude && !has_settings) {
    argv.emplace_back("--settings");
    argv.emplace_back(R"({"theme":"custom:jiv:jivane-paper"})");
  }
  return argv;
}

}  // namespace pane_run

namespace {

// The workspace whose longest origin owning `key` is longest; the earlier one on a tie.
std::optional<uint64_t> owner_of(const squad::Session& ws, const std::string& key) {
  // The strict comparison keeps the earlier workspace: lengths 4, 9, 9 pick the second. Testing
  // `owner` as well lets a first match of length 0 count.
  std::optional<uint64_t> owner;
  size_t best = 0;
  for (const auto& s : ws.squads)
    if (auto len = s.owning_origin_len(key); len && (!owner || *len > best)) {
      owner = s.id;
      best = *len;
    }
  return owner;
}

bool names_workspace(const proto::PanePlacement& pl) {
  return std::holds_alternative<proto::PaneTarget::SquadName>(pl.target.v);
}

// What a run carries from its request to the end of its spawn.
struct RunPlan {
  proto::PanePlacement placement;
  std::optional<uint64_t> target;
  bool resolved = false;
  std::string squad_key, cwd;
  std::optional<std::string> worker, create;
  bool claim = false;
  std::shared_ptr<ReplySender> reply;
};

}  // namespace

void Core::control_pane_run(msg::Control& m) {
  const auto& v = m.verb;
  auto plan = std::make_shared<RunPlan>();
  plan->reply = m.reply;
  plan->squad_key = m.squad_key;
  plan->cwd = verb_text(v, "cwd");
  plan->worker = verb_opt_text(v, "worker");
  plan->claim = verb_bool(v, "claim");
  if (const auto* f = v.get("placement"))
    if (const auto* pl = f->record<proto::PanePlacement>()) plan->placement = *pl;
  auto& pl = plan->placement;
  auto refuse = [&](uint32_t code, std::string text) { plan->reply->send(control_err(code, std::move(text))); };

  std::optional<unsigned> asked;
  // A limit of 0 counts as none asked for, and a larger one than `unsigned` holds is capped
  // instead of wrapping.
  if (pl.max_panes && *pl.max_panes > 0)
    asked = static_cast<unsigned>(std::min<uint64_t>(*pl.max_panes, std::numeric_limits<unsigned>::max()));
  const unsigned limit = process_admission::configured_pane_group_max(asked);
  // Written back so that the placement after the spawn works with the same limit as the check
  // below.
  pl.max_panes = limit;

  if (plan->worker && !pane_run::registry_name_ok(*plan->worker))
    return refuse(4, "worker name must be a registry name ([A-Za-z0-9._-], <=64 chars)");
  if (pl.fit && (pl.tab || pl.at || pl.split || pl.here || pl.thread_pane || pl.portal || pl.portal_new))
    return refuse(4, "--fit selects its own tab and cannot be combined with --tab, --at, or --split");

  // A target other than a name is resolved relative to the workspace that owns the request's key;
  // a name is looked up on its own, and an unknown one is not an error but a workspace to create.
  if (!names_workspace(pl)) {
    auto r = resolve_placement_target(ws_.squads, pl.target, owner_of(ws_, plan->squad_key));
    if (!r) return refuse(4, r.error());
    plan->target = *r;
  } else {
    const std::string name(text::trim(std::get<proto::PaneTarget::SquadName>(pl.target.v).name));
    if (name.empty()) return refuse(4, "workspace name cannot be blank");
    auto r = resolve_placement_target(ws_.squads, pl.target, std::nullopt);
    if (r) {
      // The missing workspace is recognised by the start of the error's text, so rewording that
      // message in the resolver would turn creation into a refusal.
      plan->target = *r;
    } else if (r.error().rfind("no such workspace", 0) == 0) {
      plan->create = name;
    } else {
      return refuse(4, r.error());
    }
  }
  plan->resolved = plan->target.has_value();

  const size_t count = placement_pane_count(plan->resolved, plan->target, pl);
  auto off = process_admission::admission_disabled();
  // Only a definite "disabled" switches the check off; when the setting yields no value, admission
  // stays on.
  const bool admission_on = !(off && *off);
  // The new pane isn't in the count yet, so reaching the limit already refuses: with a limit of 4,
  // a count of 3 passes and 4 doesn't.
  if (admission_on && count >= limit)
    return refuse(3, "process admission refused: count=" + std::to_string(count) + " ceiling=" +
                         std::to_string(limit) + " scope=tab reason=over-limit");

  // Items that aren't text are skipped without a refusal.
  std::vector<std::string> argv;
  if (const auto* a = v.get("argv"))
    if (const auto* list = std::get_if<proto::List>(&a->data))
      for (const auto& item : list->items)
        if (const auto* word = std::get_if<std::string>(&item.data)) argv.push_back(*word);
  const bool light = pane_run::is_light(pane_run::ground_for(plan->cwd));
  SpawnOrder order;
  order.argv = pane_run::run_argv(std::move(argv), plan->worker, light);
  order.cwd = plan->cwd;
  order.rows = static_cast<uint16_t>(verb_opt_u64(v, "rows").value_or(24));
  order.cols = static_cast<uint16_t>(verb_opt_u64(v, "cols").value_or(80));
  if (auto refused = vt::size_refusal(order.rows, order.cols)) return refuse(4, std::move(*refused));
  order.keeper = true;
  // Two runs for one worker would give its row two panes: the second waits for
  // the first to be placed or to fail.
  if (plan->worker && !claim_row_spawn(*plan->worker)) return refuse(3, *plan->worker + " is still opening");

  spawn_then(std::move(order), std::nullopt, [plan](Core& core, Result<uint64_t, std::string> r) {
    // Released before the result is looked at, so a failed spawn frees the worker's name as well.
    if (plan->worker) core.spawn_claims_.erase(*plan->worker);
    if (!r) {
      plan->reply->send(control_err(3, r.error()));
      return false;
    }
    const uint64_t pane = *r;
    if (plan->claim) core.claimable_panes_.insert(pane);
    // The session may have changed while the spawn ran: the target is settled again.
    std::optional<uint64_t> target;
    // Someone may have created a workspace of that name meanwhile. The pane then joins it, and
    // clearing `create` sends it down the ordinary placement path instead of making a second one.
    if (plan->create) {
      proto::PaneTarget named{proto::PaneTarget::SquadName{*plan->create}};
      if (auto again = resolve_placement_target(core.ws_.squads, named, std::nullopt)) {
        target = *again;
        plan->create.reset();
      }
    } else if (plan->resolved) {
      // A target settled before the spawn is kept by its id and not looked up again, so a change
      // of owner in between doesn't redirect the pane.
      target = plan->target;
    } else if (auto again =
                   resolve_placement_target(core.ws_.squads, plan->placement.target, owner_of(core.ws_, plan->squad_key))) {
      target = *again;
    }
    if (!plan->create) {
      auto placed = core.place_with(target, plan->squad_key, pane, plan->placement);
      if (!placed) {
        // A pane no tab holds could never be reached or closed: it goes with the refusal.
        if (core.panes_.count(pane) && !core.ws_.find_pane(pane)) core.drop_pane_entry(pane);
        plan->reply->send(control_err(placed.error().code, placed.error().message));
        return false;
      }
    } else {
      // A new workspace starts with a single tab holding just this pane, and the request's key
      // becomes its one origin.
      tree::Tab tab;
      tab.root = tree::Node::leaf(pane);
      tab.id = core.next_tab_id();
      tab.focus = pane;
      core.ws_.add_squad(core.next_squad_id_++, {plan->squad_key}, *plan->create, std::move(tab));
      core.mark_topology_dirty();
      core.flush_topology();
    }
    // Comes after the placement, so a pane that was refused and dropped is never recorded for the
    // worker.
    if (plan->worker) core.record_worker_pane(pane, *plan->worker, plan->cwd);
    core.push_layout(true);
    std::vector<proto::Value> fields{uint64_t{pane}};
    const auto& pl = plan->placement;
    // The resolved location is reported only when the request gave a tab or an anchor pane.
    // Otherwise an empty value takes its place, so the answer has two fields either way.
    if (pl.tab || pl.at) {
      proto::ResolvedPlacement where;
      where.anchor = pl.at.value_or(0);
      where.direction = pl.split.value_or(proto::Dir::Down);
      where.fallback = pl.fallback;
      // Read back from the session and not from the request, so it tells where the pane really
      // landed. `find_pane` gives a zero-based tab index and the ordinal counts from 1: index 1 is
      // reported as 2.
      if (auto at = core.ws_.find_pane(pane))
        if (const squad::Squad* s = core.ws_.squad(at->first); s && at->second < s->tabs.size()) {
          where.squad = s->id;
          where.tab = s->tabs[at->second].id;
          where.tab_name = s->tabs[at->second].name;
          where.tab_ordinal = at->second + 1;
        }
      fields.emplace_back(proto::Record(std::move(where)));
    } else {
      fields.emplace_back();
    }
    plan->reply->send(server_msg(proto::ServerVariant::PaneSpawned, std::move(fields)));
    return false;
  });
}

}  // namespace jiv::mux_server
