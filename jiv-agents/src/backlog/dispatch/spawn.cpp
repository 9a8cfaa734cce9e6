/*
 * Turns one backlog node into the full argument set of an agent launch, then runs that launch and
 * records it. Resolution settles values in dependency order: the verb feeds the grid lane, the
 * lane may replace the model, the model goes into the agent name, and the harness chosen last is
 * checked against the caller's axis. Each refusal returns as text before any child runs. The
 * launch takes the finished arguments, may hand a blueprint to an existing planner, and otherwise
 * gives up the claim, runs `agents spawn` under a time bound and journals the record. That record
 * is built up step by step along the way, so its fields are filled in a fixed order.
 */
#include "backlog/dispatch/spawn.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/dispatch/dispatch.h"
#include "backlog/dispatch/dispatch_cfg.h"
#include "backlog/dispatch/grid.h"
#include "backlog/dispatch/resolve.h"
#include "backlog/dispatch/reuse.h"
#include "backlog/ready/effective_verb.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "graph/nodes/fields.h"
#include "harness/provider/provider.h"
#include "mail/dispatch_credit/dispatch_credit.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/naming.h"

extern char** environ;

namespace jiv::backlog::advance_dispatch {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace spawn_impl {

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }
bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

/// The text when it is present and not blank, trimmed.
std::optional<std::string> nonblank(const std::optional<std::string>& s) {
  // Absent and all-blank text come out alike as nullopt, so callers can chain fallbacks without a
  // second blank test.
  if (!s || blank(*s)) return std::nullopt;
  return trimmed(*s);
}

// Borrows the string held inside `node`, so the pointer is good only while that node lives
// unchanged. A non-object, a missing key and a value of another type, such as JSON null, all give
// nullptr; a blank string is still returned.
const std::string* member_text(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> member_nonblank(const Json& node, const char* key) {
  const std::string* v = member_text(node, key);
  return v ? nonblank(*v) : std::nullopt;
}

/// A TOML text setting, trimmed, when it is a text that is not blank.
std::optional<std::string> config_text(const fs::path& dir, const agents_config::KeyPath& key) {
  // A missing key, a value of another type and a blank text all end as nullopt, which lets each
  // caller put its default in one value_or.
  auto v = agents_config::config_lookup(dir, key);
  if (!v || !v->as_string()) return std::nullopt;
  return nonblank(*v->as_string());
}

// The fold runs left to right and keeps the first engaged option: nullopt, "/a", "/b" gives "/a".
// It tests presence only, so an engaged but blank text would win; callers pass texts through
// nonblank first where that matters.
template <class... T>
std::optional<std::string> first_of(const T&... opts) {
  std::optional<std::string> out;
  ((out = out ? out : opts), ...);
  return out;
}

/// The whole inherited environment, bytes as they are: a name or value that is
/// not UTF-8 is passed on unchanged, since dropping a locale or a path would
/// change the child without a word.
std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry with no '=' or with an empty name cannot be set again as a name and value pair, so
    // it is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The split is at the first '=', so "A=b=c" becomes name "A" with value "b=c". emplace keeps
    // the first of two entries with the same name.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace spawn_impl

using namespace spawn_impl;

std::vector<std::string> ambient_scrub_names() {
  static const char* const kIdentity[] = {
      "JIV_AGENT_SUBSTRATE", "JIV_HARNESS_NAME",     "JIV_HARNESS_SESSION_ID",
      "CODEX_THREAD_ID",     "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
      "GEMINI_SESSION_ID",   "OPENCODE_SESSION_ID",  "CLAUDE_SESSION_ID",
      "CLAUDECODE",          "CLAUDECODE_SESSION_ID", "HERMES_SESSION_ID",
      "TARGET_SESSION_ID",   "CODEX_CI",             "CODEX_INTERNAL_ORIGINATOR_OVERRIDE",
      "CODEX_SHELL",         "CODEX_COMPANION_SESSION_ID", "CODEX_COMPANION_TRANSCRIPT_PATH",
      "JIV_AGENT_SELF",      "JIV_AGENT_HARNESS",    "JIV_AGENT_PROVIDER",
      "JIV_AGENT_SESSION",
  };
  // Who launched the agent stays visible to it; only the session identity goes.
  static const std::string_view kKept[] = {"JIV_AGENT_SELF", "JIV_AGENT_HARNESS", "JIV_AGENT_PROVIDER",
                                           "JIV_AGENT_SESSION"};
  // The result is the identity list less the kept names, in list order, with the node reason added
  // last. Of the 22 names four are kept, which leaves 18, or 19 with the reason; the test pins
  // both content and order.
  std::vector<std::string> out;
  for (const char* name : kIdentity)
    if (std::find(std::begin(kKept), std::end(kKept), name) == std::end(kKept)) out.emplace_back(name);
  out.emplace_back("JIV_NODE_REASON");
  return out;
}

// Checks run from the shape of the node to its verb, its model, its name and its harness, and the
// first failure is the one reported. Nothing is launched or journaled here, so a caller can drop a
// refused resolution without undoing anything.
Result<NodeSpawnArgs, std::string> resolve_node_spawn_inner(const SpawnInputs& in) {
  const Json& node = in.node;
  if (!node.is_object())
    return Err("refusing to dispatch " + in.id +
               ": this caller passed no node dict; the builtin path has no verb evidence.");
  // Presence is tested, not value: a null dispatch_verb passes and is reported as "none-declared",
  // while an absent key means the node was projected without it.
  if (!node.contains("dispatch_verb"))
    return Err("refusing to dispatch " + in.id +
               ": the node dict this caller passed carries no dispatch_verb key; the projection feeding this "
               "dispatcher is lossy; fix the projection, not the node.");
  const auto explicit_verb = nonblank(in.verb);
  const auto declared_verb = member_nonblank(node, "dispatch_verb");
  const std::string verb_source = declared_verb ? "declared" : "none-declared";

  // Settings read through config_text come from the node's own cwd, then the caller's, then the
  // process directory, or "." if even that cannot be read. The dispatch config further down is
  // looked up from the caller's cwd alone.
  fs::path config_dir;
  if (auto c = member_nonblank(node, "cwd")) {
    config_dir = *c;
  } else if (in.cwd) {
    config_dir = *in.cwd;
  } else {
    std::error_code ec;
    auto here = fs::current_path(ec);
    config_dir = ec ? fs::path(".") : fs::path(text::utf8_lossy(here.string()));
  }

  std::optional<std::string> derived_verb;
  std::string derived_note;
  // A caller's ready command fixes the verb to "/target" and skips the lifecycle, so such a node
  // needs no difficulty or plan. Otherwise the verb is derived from the node and the blueprint
  // floor, "high" when unset, and a failed derivation ends the resolution.
  if (in.command) {
    derived_verb = "/target";
    derived_note = "reconcile";
  } else {
    const std::string floor = config_text(config_dir, {"dispatch", "blueprint_floor"}).value_or("high");
    auto eff = backlog_ready::effective_verb_with_floor(node, floor);
    if (!eff) return Err(eff.error());
    derived_verb = eff->verb;
    derived_note = eff->explanation;
  }

  // The derived verb outranks the explicit and declared ones here, as it does below for the config
  // and the recorded verb.
  const auto code_verb = first_of(derived_verb, explicit_verb, declared_verb);
  auto verb_code = naming::verb_code_for(code_verb ? naming::Opt(*code_verb) : std::nullopt);
  if (!verb_code) return Err(verb_code.error().message());

  // The caller's model beats the node's pin, and a blank one counts as not given.
  std::optional<std::string> model = nonblank(in.model);
  if (!model) model = member_nonblank(node, "model");

  std::optional<std::string> taken_harness, route, account, grid_note;
  // A lane harness from the caller bypasses the grid, so route, account and grid note stay empty.
  // When the grid does answer with a harness, its model replaces the one found above, even if that
  // model is empty; the grid note is kept either way, for the refusal below and for the record.
  if (in.lane_harness) {
    taken_harness = in.lane_harness;
  } else {
    auto lane = dispatch_resolve::grid_lane_for(node, model, in.harness_axis, derived_verb);
    if (lane.harness) {
      taken_harness = lane.harness;
      model = lane.model;
      route = lane.route;
      account = lane.account;
    }
    grid_note = lane.note;
  }
  // This must follow the grid, which can both supply a model and take it away. Going on without
  // one would launch on the account's default model.
  if (!model || spawn_impl::blank(*model))
    return Err("refusing to dispatch " + in.id + ": no model survives resolution (unpinned = the account default model)" +
               (grid_note ? "; " + *grid_note : std::string()) +
               "; pin the node's model or repair the routing config, then retry.");

  // The name carries the model, so it can only be built once the lane has had its say.
  auto agent_name = naming::dispatch_agent_name(
      in.source ? naming::Opt(*in.source) : std::nullopt, *verb_code, naming::Opt(in.id),
      in.slug ? naming::Opt(*in.slug) : std::nullopt, std::nullopt, std::nullopt, naming::Opt(*model));
  if (!agent_name) return Err(agent_name.error().message());

  const std::string axis_text = in.harness_axis ? trimmed(*in.harness_axis) : std::string();
  const auto axis_harness = launch_harness_axis(axis_text);

  const std::string cfg_verb = first_of(derived_verb, explicit_verb, declared_verb).value_or("target");
  const auto cfg = dispatch_resolve::dispatch_cfg_for(in.cwd ? std::optional<fs::path>(*in.cwd) : std::nullopt,
                                                      cfg_verb);

  // The record falls back to "builtin" where the config lookup falls back to "target". Only text
  // that parses as a verb token is put in canonical form; other text is recorded as it stands.
  std::string recorded_verb = first_of(derived_verb, explicit_verb, declared_verb).value_or("builtin");
  if (provider::parse_verb_token(recorded_verb)) recorded_verb = fields::canonical_verb_key(recorded_verb);

  std::optional<std::string> session_phase;
  {
    // The declared verb is left out of this lookup on purpose of the key alone: only a derived or
    // explicit verb selects a session phase. With neither, the key is empty, and a verb missing
    // from the registry leaves the phase unset.
    const auto phase_verb = first_of(derived_verb, explicit_verb);
    const std::string key = phase_verb ? fields::canonical_verb_key(*phase_verb) : std::string();
    auto it = cfg.verb_registry.find(key);
    if (it != cfg.verb_registry.end()) session_phase = nonblank(it->second.session_phase);
  }

  dispatch_resolve::DispatchInput din;
  din.trigger = "autonomous";
  // The derivation travels apart from the requested verb, so resolve_dispatch receives both and
  // the explicit or declared verb is not overwritten here. With a ready command neither is passed.
  if (!in.command) din.verb_derivation = dispatch_resolve::VerbDerivation{derived_verb, derived_note};
  // The lane's harness comes before the axis. That order is what makes a mismatch possible: lane
  // "claude" with axis "codex" spells the command for claude, and the check after resolution
  // refuses it.
  if (taken_harness && !spawn_impl::blank(*taken_harness))
    din.harness = trimmed(*taken_harness);
  else
    din.harness = axis_harness;
  din.node_id = in.id;
  din.command = in.command;
  if (!in.command) din.verb = first_of(explicit_verb, declared_verb);
  din.brief = in.brief;
  auto res = dispatch_resolve::resolve_dispatch(din, cfg);
  if (!res) return Err(res.error());

  // `harness` keeps the axis as the caller wrote it, trimmed, while `cli` below takes the resolved
  // harness. The two texts may differ as long as the axis maps to that same harness.
  const std::string harness = !axis_text.empty() ? axis_text : res->harness;
  if (axis_harness && *axis_harness != res->harness)
    return Err("refusing to spawn " + in.id + ": --harness " + text::python_repr(harness) + " runs " +
               text::python_repr(*axis_harness) + " but the command is spelled for " +
               text::python_repr(res->harness) + " (" + text::python_repr(res->command) + "). Pass one axis.");

  NodeSpawnArgs a;
  a.node_id = in.id;
  a.cwd = in.cwd;
  a.slug = in.slug;
  a.harness = harness;
  a.cli = res->harness;
  a.substrate = res->substrate;
  a.command = res->command;
  a.model = model;
  a.route = route;
  if (!res->route.empty()) a.config_route = res->route;
  a.account = account;
  a.permission_mode =
      config_text(config_dir, {"agents", "defaults", "permission_mode"}).value_or("bypassPermissions");
  a.agent_name = *agent_name;
  a.verb = recorded_verb;
  a.verb_source = verb_source;
  a.session_phase = session_phase;
  a.grid_note = grid_note;
  a.notes = res->provenance;

  auto env = inherited_environment();
  // The order of these steps matters. The inherited no-merge value goes first, so only the
  // resolution can set it; the resolution's variables then override inherited ones; the scrub
  // comes last and therefore removes its names whichever side set them.
  env.erase("TARGET_NO_MERGE");
  for (const auto& [k, v] : res->env) env[k] = v;
  // Only these three sources count as backlog-driven. They get a trigger such as "dispatch:ac" and
  // lose the session identity and seed provenance of the launching process; for another source or
  // none, both are passed on.
  if (in.source && (*in.source == "ab" || *in.source == "ac" || *in.source == "rd")) {
    env["JIV_SPAWN_TRIGGER"] = "dispatch:" + *in.source;
    for (const auto& name : ambient_scrub_names()) env.erase(name);
    for (const char* name : {"JIV_SEED_PROV_SEED_B64", "JIV_SEED_PROV_FROM", "JIV_SEED_PROV_FROM_SESSION",
                             "JIV_SEED_PROV_HARNESS", "JIV_SEED_PROV_NODE", "JIV_SEED_PROV_MSG_ID"})
      env.erase(name);
  }
  a.env = std::move(env);
  // The mere presence of a command marks a reconcile, and launch_resolved then skips planner
  // reuse.
  a.reconcile = in.command.has_value();
  return a;
}

// Fills the inputs so that resolve_node_spawn_inner takes its ready-command path. No lane harness
// is set, so the grid is still asked, and source "rd" brings the backlog-driven environment.
Result<NodeSpawnArgs, std::string> resolve_reconcile_spawn(const Json& node, const std::string& cwd,
                                                           const std::string& target) {
  SpawnInputs in;
  const std::string* id = member_text(node, "id");
  in.id = id ? *id : std::string();
  in.cwd = cwd;
  if (const std::string* s = member_text(node, "slug")) in.slug = *s;
  std::optional<std::string> provider;
  if (const std::string* p = member_text(node, "provider")) provider = *p;
  in.node = node;
  in.model = node_model(node, std::nullopt, provider, false);
  // The node's provider serves twice, in choosing the model above and as the harness axis here, so
  // it is also held to the axis check.
  in.harness_axis = provider;
  in.verb = "/target";
  in.source = "rd";
  // "{id}" stays literal here and is filled in during resolution: target /tmp/t.md on node ab-1
  // gives "/target --reconcile /tmp/t.md ab-1".
  in.command = "/target --reconcile " + target + " {id}";
  return resolve_node_spawn_inner(in);
}

Result<Launched, SpawnOutcome> launch_resolved(const std::string& node_id, const Json& node, NodeSpawnArgs args,
                                               const ClaimHandle& claim, const std::string& caller,
                                               const std::optional<std::string>& source,
                                               const std::optional<fs::path>& journal) {
  std::string decision;
  for (std::size_t i = 0; i < args.notes.size(); ++i) decision += (i ? "; " : "") + args.notes[i];
  // The JSON type keeps insertion order and the test pins the key order, so keys are laid down
  // now, even those whose values come later. short_id stays empty until the child's receipt is
  // read.
  Json record{{"node_id", node_id},
              {"short_id", ""},
              {"agent_name", args.agent_name},
              {"harness", args.harness},
              {"vendor", ""},
              {"model", args.model.value_or("")},
              {"account", ""},
              {"substrate", args.substrate},
              {"command", args.command},
              {"verb", args.verb},
              {"verb_source", args.verb_source},
              {"cwd", args.cwd.value_or("")},
              {"caller", caller},
              {"grid", args.grid_note.value_or("")},
              {"decision", decision}};

  // Strips every leading slash, so "/blueprint" and "blueprint" compare equal. Text made only of
  // slashes becomes empty.
  std::string bare_verb = args.verb;
  bare_verb.erase(0, bare_verb.find_first_not_of('/') == std::string::npos ? bare_verb.size()
                                                                         : bare_verb.find_first_not_of('/'));
  // The reuse attempt has three outcomes: a stop is returned as the error, a reused session
  // returns at once without a child, and otherwise the normal spawn goes on.
  if (!args.reconcile && bare_verb == "blueprint") {
    auto reuse = reuse_planner(node_id, args, record, claim, journal);
    if (auto* outcome = std::get_if<SpawnOutcome>(&reuse)) return Err(std::move(*outcome));
    if (auto* reused = std::get_if<Reused>(&reuse)) return Launched{reused->session_id, std::move(record)};
  }

  // Both keys are written as null when there is no stamp, so the record has the same shape in
  // either case.
  if (auto stamp = territory_stamp(node_id)) {
    record["territory"] = stamp->first;
    record["kingless"] = stamp->second;
  } else {
    record["territory"] = nullptr;
    record["kingless"] = nullptr;
  }

  std::optional<std::string> effort = member_nonblank(node, "effort");
  std::vector<std::pair<std::string, std::string>> extra;
  if (effort) extra.emplace_back("--effort", *effort);
  std::vector<std::string> argv{"agents", "spawn"};
  for (auto& w : node_spawn_argv(args, args.cwd, extra)) argv.push_back(std::move(w));

  // The claim goes before the child runs: the spawn's own door refuses a second
  // launch of a running node, and a claim kept over a long spawn would only
  // make a rival pass read the node as taken while nothing holds it.
  if (claim && !claim->first.empty() && !claim->second.empty()) advance::safe_release(claim->first, claim->second);

  bounded_cmd::Command cmd(scrape::jiv_bin(), argv);
  // Without clearing, the child would inherit this process's variables as well, and the names
  // scrubbed during resolution would come back.
  cmd.clear_env = true;
  for (const auto& [k, v] : args.env) cmd.env[k] = v;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), advance::child_bounds().launch);
  if (!run) {
    advance::SpawnFailure f;
    f.message = "jiv agents spawn: " + run.error().message();
    return Err(SpawnOutcome(std::move(f)));
  }
  const auto status = run->exit_code();
  // A timeout, or an end with no exit code, is passed on as 1, so neither can be read as a
  // success.
  const int code = run->timed_out || !status ? 1 : *status;
  const std::string out = text::utf8_lossy(run->out);
  const std::string err = text::utf8_lossy(run->err);
  // A zero exit is not enough: the output must also yield a launch identity, and without one the
  // outcome is returned as an error and nothing below runs.
  auto identity = classify_spawn(args, code, out, err);
  if (!identity) return Err(SpawnOutcome(std::move(identity).error()));
  record["short_id"] = *identity;

  const auto notes = spawn_note_lines(err);
  if (source) {
    Json request{{"node", node_id},
                 {"worker", Json{{"name", args.agent_name},
                                 {"harness", args.cli},
                                 {"model", args.model.value_or("")},
                                 {"effort", effort.value_or("")}}}};
    (void)dispatch_credit::launch_credit_mail(request);
  }
  // The notes must be in place before finish_spawn journals the record, or the journal and the
  // returned record would differ.
  record["note"] = notes;
  std::string short_id = finish_spawn(record, journal);
  return Launched{std::move(short_id), std::move(record)};
}

}  // namespace jiv::backlog::advance_dispatch
