// The composition driver: which profile configures the spawn, the eight configured
// values, the grid candidate, the configured harness and the role gate, then the
// stages in their fixed order.
#include <algorithm>
#include <filesystem>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "graph/nodes/fields.h"
#include "graph/api/graph_get.h"
#include "graph/nodes/node_seed.h"
#include "graph/store/table_bridge.h"
#include "harness/provider/provider.h"
#include "os/env/env.h"
#include "spawn/compose/compose_door.h"
#include "spawn/compose/internal/grid.h"
#include "spawn/compose/internal/read.h"
#include "spawn/compose/spawn_compose.h"
#include "spawn/dispatch/axes_decide.h"

namespace jiv::spawn_compose {

using internal::str_or_empty;

namespace {

// Decides whether argv is handed back uncomposed: it is empty, it is not a spawn, or it asks for
// help. The search ends at --argv, since the words after it are not the spawn's own flags: "spawn
// --argv -h" is composed, "spawn -h" is not.
bool passes_through(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "spawn") return true;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--argv") break;
    if (argv[i] == "-h" || argv[i] == "--help") return true;
  }
  return false;
}

// Every return of compose goes through here, so early exits and full runs give the same shape of
// answer.
Answer make_answer(const Inputs& in, const Seam& seam) {
  Answer a;
  a.exit = seam.exit.value_or(0);
  // A failed composition gives back the caller's own argv, so no half-applied injection leaks out.
  // Otherwise the argv held by the seam is used.
  a.argv = (seam.exit && *seam.exit != 0) ? in.argv : seam.argv.value_or(std::vector<std::string>{});
  for (const auto& m : seam.messages) {
    size_t start = 0;
    // Splits a message into stderr lines. "a\nb" gives two entries, a trailing newline gives an
    // empty last entry, and an empty message still gives one empty line.
    while (true) {
      size_t nl = m.find('\n', start);
      a.stderr_lines.push_back(m.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  a.stdout_payload = seam.stdout_payload;
  a.events = seam.events;
  a.injected = seam.injected;
  a.role_gate_needed = seam.role_gate_needed;
  return a;
}

const ConfigTable* as_table(const ConfigValue& v) { return v.as_table(); }

// A missing table, a missing key, a value of another type and an empty table all count as nothing
// configured.
bool nonempty_table_at(const ConfigTable* t, const char* key) {
  if (!t) return false;
  auto it = t->find(key);
  return it != t->end() && it->second.is_table() && !it->second.as_table()->empty();
}

}  // namespace

namespace internal {

// Turns the grid's candidate into command line tokens while leaving alone what the caller typed.
// It also updates the stage, so that the configured provider in compose no longer sets a harness.
void grid_step(Stage& stage, Seam& seam, const Json& g) {
  auto member = [&](const char* k) { return g.is_object() && g.contains(k) ? str_or_empty(g[k]) : std::string(); };
  const std::string pin = member("pin_row"), harness = member("harness"), model = member("model"),
                    effort = member("effort"), route = member("route"), account = member("account");
  // The source shown in the receipts: a pinned row "x" is credited as routing.models.x, a choice
  // without a pin as difficulty-grid.
  const std::string source = pin.empty() ? std::string("difficulty-grid") : "routing.models." + pin;
  std::vector<std::string> tokens = {"--harness", harness};
  if (!stage.axes.has_model) {
    tokens.push_back("--model");
    tokens.push_back(model);
  }
  seam.applied.push_back(pin.empty() ? Json::array({"grid", harness + "/" + model, source})
                                     : Json::array({"harness", harness, source}));
  // Both count as settled from here on, whether the model came from the grid or was typed.
  // axes.has_model still tells which.
  stage.harness_present = stage.model_present = true;
  if (!stage.axes.has_effort) {
    auto rung = scalar_rung(stage.profile, stage.verb, &stage.defaults, "effort");
    // The profile's own effort outranks the grid; a defaults effort does not.
    if (!(rung && *rung != "agents.defaults") && !effort.empty() && !stage.lane_fields) {
      tokens.push_back("--effort");
      tokens.push_back(effort);
      seam.applied.push_back(Json::array({"effort", effort, source}));
      stage.effort_present = true;
    }
  }
  // A route picks where the model is served, so a typed route or vendor outranks the grid's route,
  // which is then dropped without a message.
  if (!route.empty() && !stage.axes.explicit_route && !stage.axes.explicit_vendor_present) {
    tokens.push_back("--route");
    tokens.push_back(route);
    seam.applied.push_back(Json::array({"route", route, source}));
  }
  // Only claude takes an account. For another harness the spawn goes on without it and a message
  // tells the caller that the value was skipped.
  if (!account.empty() && !stage.axes.account_flag_present) {
    if (harness == "claude") {
      tokens.push_back("--account");
      tokens.push_back(account);
      seam.applied.push_back(Json::array({"account", account, source}));
      stage.grid_account_injected = true;
    } else {
      seam.messages.push_back("jiv agents spawn: account skipped (claude-only, grid harness " +
                              spawn_axes::repr(harness) + "); " + spawn_axes::repr(account) + " ignored");
    }
  }
  // The tokens are gathered first and appended together, so they stay in the order harness, model,
  // effort, route, account behind whatever was injected before.
  seam.inject.insert(seam.inject.end(), tokens.begin(), tokens.end());
  stage.resolved_harness = harness;
  stage.harness_resolved = true;
}

}  // namespace internal

// Works on one Stage, which holds what is known so far, and one Seam, which collects tokens,
// messages, events and the exit. The order of the steps is the precedence: typed flags, then the
// slot walk, the grid, and last the configured provider.
Answer compose(const Inputs& in) {
  Seam seam;
  // Set before the first return, so a pass-through answers with the argv it was given.
  seam.argv = in.argv;
  if (passes_through(in.argv)) return make_answer(in, seam);

  const Axes axes = Axes::from_scan(in.scan);
  const ConfigTable* profiles = as_table(in.profiles);

  // The words that count as verbs: configured profiles, the shipped verbs and the dispatch verbs.
  // It is used below to tell a real verb from a word that merely looks like one.
  std::vector<std::string> known;
  if (profiles)
    for (const auto& [k, v] : *profiles) known.push_back(k);
  known.insert(known.end(), in.verbs.begin(), in.verbs.end());
  if (const ConfigTable* dv = as_table(in.dispatch_verbs))
    for (const auto& [k, v] : *dv) {
      std::string key = backlog::fields::canonical_verb_key(k);
      // Strips leading slashes, so "/review" is listed as "review". A key made of slashes alone
      // becomes empty and is skipped, as is one already listed.
      key.erase(0, key.find_first_not_of('/'));
      if (key.empty() || std::find(known.begin(), known.end(), key) != known.end()) continue;
      known.push_back(key);
    }

  std::optional<std::string> seed = axes.seed;
  // A typed seed wins. Only without one does the node's verb stand in, written as a seed: "review"
  // becomes "/review" so that verb_token can read it.
  if (!seed && in.node_verb) seed = "/" + *in.node_verb;
  const auto token = verb_token(seed);
  std::string key;
  bool role_key = false;
  // Picks the profile key. No verb at all, and the words jiv-me, lead and term, lead to the role
  // profile; "do" is looked up as "execute"; other verbs name their own profile.
  if (!token) {
    key = "role";
    role_key = true;
  } else if (*token == "do") {
    key = "execute";
  } else if (*token == "jiv-me" || *token == "lead" || *token == "term") {
    key = "role";
    role_key = true;
  } else {
    key = *token;
  }
  if (!role_key && !in.verbs.empty()) {
    auto listed = [&](const std::string& w) { return std::find(known.begin(), known.end(), w) != known.end(); };
    // Both spellings are tried because "do" was mapped to "execute", and it is enough that one of
    // them is known.
    if (!listed(*token) && !listed(key)) {
      bool namespaced = false;
      const std::string& s = *seed;
      size_t i = 0;
      // Walks the seed word by word, split at whitespace, to see whether the unknown verb was
      // written in its namespaced form. That decides between refusing and falling back.
      while (i < s.size() && !namespaced) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (auto t = provider::parse_verb_token(std::string_view(s).substr(i, j - i));
            t && t->namespaced && t->verb == *token)
          namespaced = true;
        i = j;
      }
      if (namespaced) {
        // A jiv:-namespaced word is a deliberate verb call; guessing another profile would run the wrong work.
        seam.messages.push_back("jiv agents spawn: seed " + spawn_axes::repr(*seed) + " names verb-shaped token " +
                                spawn_axes::repr(*token) +
                                " but no shipped jivane verb or configured profile answers it");
        seam.messages.push_back("jiv agents spawn: refusing; no worker launched");
        seam.exit = 2;
        return make_answer(in, seam);
      }
      // A plain unknown word may be ordinary text that happens to look like a verb, so the spawn
      // goes on with the role profile.
      key = "role";
    }
  }

  Stage st;
  st.inputs = &in;
  st.axes = axes;
  st.work_verb = key;
  st.verb = key;
  if (profiles) {
    if (auto it = profiles->find(key); it != profiles->end() && it->second.is_table()) {
      st.profile = it->second.as_table();
    } else if (key == "execute") {
      if (auto d = profiles->find("do"); d != profiles->end() && d->second.is_table()) {
        st.profile = d->second.as_table();
        // Without an "execute" table the "do" table serves. verb follows the table that was found,
        // so that the reads below use its name, while work_verb stays "execute".
        st.verb = "do";
      }
    }
  }
  if (const ConfigTable* d = as_table(in.defaults)) st.defaults = *d;
  st.node_named = in.env_node.has_value() || in.node.has_value() || axes.flag_node.has_value();
  // These flags start as what the caller typed and are raised as later steps fill an axis. The
  // axes members keep the typed state, so the two can differ later.
  st.harness_present = axes.has_harness;
  st.model_present = axes.has_model;
  st.effort_present = axes.has_effort;

  // Runs before the fields are read because read() below takes lane_fields and lane_index from the
  // stage, and compose does not set them itself. An exit from the walk is final.
  walk_stage(st, seam);
  if (seam.exit) return make_answer(in, seam);

  auto read = [&](const char* name) {
    return field_read(st.lane_fields, st.lane_index, st.profile, st.verb, st.defaults, name);
  };
  Fields f;
  f.permission_mode = read("permission_mode");
  f.provider = read("provider");
  f.model = read("model");
  f.effort = read("effort");
  f.substrate = read("substrate");
  f.route = read("route");
  f.account = read("account");
  f.pane_group = read("pane_group");
  // The built-in default applies only if no permission mode is configured and the scan itself
  // carried a seed; a seed made from the node's verb does not count. For "  /review now" a is 2
  // and b is 9, so just "/review" is tested.
  if (f.permission_mode.value.empty() && in.permission_builtin && axes.seed) {
    // Only a seed that opens with a verb runs an autonomous verb; a verb later in the text is prose.
    const std::string& s = *axes.seed;
    size_t a = s.find_first_not_of(" \t\r\n\v\f");
    if (a != std::string::npos) {
      size_t b = s.find_first_of(" \t\r\n\v\f", a);
      if (provider::parse_verb_token(std::string_view(s).substr(a, b == std::string::npos ? std::string::npos : b - a)))
        f.permission_mode = {"bypassPermissions", "builtin.autonomous"};
    }
  }
  st.fields = f;

  auto grid = grid_candidate(st);
  const bool any_field = !f.provider.value.empty() || !f.model.value.empty() || !f.effort.value.empty() ||
                         !f.substrate.value.empty() || !f.permission_mode.value.empty() || !f.route.value.empty() ||
                         !f.account.value.empty() || !f.pane_group.value.empty();
  const bool lane_args = st.lane_fields && st.lane_fields->is_object() && st.lane_fields->contains("args") &&
                         (*st.lane_fields)["args"].is_array() && !(*st.lane_fields)["args"].empty();
  // Nothing is configured that could change the spawn, so the later stages are skipped. The vendor
  // check and the journal still run, so such a spawn is checked and recorded too.
  if (!grid && !any_field && seam.applied.empty() && !nonempty_table_at(&st.defaults, "harness") &&
      !nonempty_table_at(st.profile, "harness") && !lane_args) {
    vendor_check(st, seam, std::nullopt);
    journal(st, seam, "");
    return make_answer(in, seam);
  }

  if (grid) internal::grid_step(st, seam, *grid);

  const std::string& P = f.provider.value;
  const std::string R = f.provider.rung.value_or("");
  // A harness that was typed or chosen by the grid wins over the configured provider, which is
  // then not even checked against the known names.
  if (!P.empty() && !st.harness_present) {
    if (!internal::known_harness(P)) {
      seam.refuse("jiv agents spawn: config." + R + ".provider = " + spawn_axes::repr(P) +
                  " is not a known harness; valid: claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, "
                  "zcode, jivane");
      return make_answer(in, seam);
    }
    // Only claude carries a route or a vendor-named model; any other configured
    // harness would silently drop what the caller typed.
    if (P == "claude" || (!axes.explicit_route && !(axes.explicit_vendor_present && axes.has_model))) {
      seam.inject.push_back("--harness");
      seam.inject.push_back(P);
      seam.applied.push_back(Json::array({"harness", P, R + ".provider"}));
      st.harness_present = true;
    } else {
      // Quotes the typed flags that clash, so the caller can see which words to change. The line
      // breaks in the message below become separate stderr lines in make_answer.
      const std::string detail =
          axes.explicit_route ? "--route " + axes.route_value.value_or("")
                              : "-P " + axes.explicit_vendor.value_or("") + " --model " + axes.model_value.value_or("");
      seam.refuse("jiv agents spawn: config." + R + ".provider = " + spawn_axes::repr(P) +
                  " sets the HARNESS axis,\nand a route only the claude harness can carry is already on your command "
                  "line\n(" +
                  detail +
                  ").\nNothing you passed set the harness: -P names the model vendor, a different axis,\nso the "
                  "profile filled it.\nPass -H claude to keep your route, or clear " +
                  R + ".provider.");
      return make_answer(in, seam);
    }
  }

  // Either boolean settles the question; what matters here is that role_resolves was answered at
  // all.
  const bool facts_settled =
      in.facts.is_object() && in.facts.contains("role_resolves") && in.facts["role_resolves"].is_boolean();
  // A configured model is about to be applied to a spawn that names a role, and whether the role
  // resolves is not known yet. The answer goes back with role_gate_needed set and before assemble
  // has run; a call whose facts hold role_resolves gets past this point.
  if (!f.model.value.empty() && !st.model_present && axes.role && !facts_settled) {
    seam.role_gate_needed = true;
    return make_answer(in, seam);
  }

  billing_axes(st, seam);
  overlay_stage(st, seam);
  // Tested once after both stages. From here on the remaining stages run through to assemble,
  // which comes last because it needs the tokens they add.
  if (seam.exit) return make_answer(in, seam);
  mechanical_axes(st, seam);
  pane_bundle_stage(st, seam);
  assemble(st, seam);
  return make_answer(in, seam);
}

// Collects what compose needs from the payload, the environment, the graph and the configuration.
// Members that are missing or of the wrong type fall back to a default instead of failing the
// call.
Inputs gather(const Json& payload, const std::filesystem::path& cwd) {
  Inputs in;
  // Lets p refer to an empty object when the payload is something else, without copying the
  // payload in the normal case.
  static const Json kEmpty = Json::object();
  const Json& p = payload.is_object() ? payload : kEmpty;
  in.scan = p.contains("scan") ? p["scan"] : Json::object();
  if (p.contains("env_node") && p["env_node"].is_string()) in.env_node = p["env_node"].get<std::string>();
  std::optional<std::string> flag_node;
  if (in.scan.is_object() && in.scan.contains("flag_node") && in.scan["flag_node"].is_string() &&
      !in.scan["flag_node"].get<std::string>().empty())
    flag_node = in.scan["flag_node"].get<std::string>();
  // An element that is not a string becomes "" and keeps its place, so seed_index still points at
  // the right word.
  if (p.contains("argv") && p["argv"].is_array())
    for (const auto& e : p["argv"]) in.argv.push_back(str_or_empty(e));
  // A node given by flag is final. Otherwise resolve_node looks for one from argv, the seed's
  // position and the environment's node, and in.node stays unset if it answers none.
  if (flag_node) {
    in.node = flag_node;
  } else {
    auto scan_member = [&](const char* k) {
      return (in.scan.is_object() && in.scan.contains(k)) ? in.scan[k] : Json(nullptr);
    };
    Json seed = Json::object();
    seed["argv"] = in.argv;
    seed["seed_index"] = scan_member("seed_index");
    seed["seed_form"] = scan_member("seed_form");
    seed["flag_node"] = nullptr;
    seed["env_node"] = in.env_node ? Json(*in.env_node) : Json(nullptr);
    const Json answer = node_seed::resolve_node(seed);
    if (answer.is_object() && answer.contains("node") && answer["node"].is_string())
      in.node = answer["node"].get<std::string>();
  }
  if (in.node) {
    backlog::RowQuery q;
    // Asks for this one row instead of the whole graph. node_row stays unset if the read fails or
    // the id has no object row.
    q.filter.id_in = std::vector<std::string>{*in.node};
    auto rows = backlog::read_entries_where_defaulted(graph_get::default_graph_path(), q, backlog::RowReadMode::Normal);
    if (rows)
      if (const Json* row = graph_get::find_entry(*rows, *in.node); row && row->is_object()) in.node_row = *row;
  }
  auto found = claims::resolve_harness_from([](const char* name) -> std::optional<std::string> {
    // A variable that is unset, not valid UTF-8 or blank is treated as absent, so it cannot decide
    // the harness. If nothing is found, claude is used.
    auto v = env::var(name);
    if (!v || !text::valid_utf8(*v) || text::trim(*v, text::Blanks::Unicode).empty()) return std::nullopt;
    return v;
  });
  in.harness = found.value_or("claude");
  // Only an explicit null switches the built-in permission default off; a missing member, or even
  // false, leaves it on.
  in.permission_builtin = !(p.contains("permission_builtin") && p["permission_builtin"].is_null());
  in.defaults = agents_config::config_value_deep(cwd, {"agents", "defaults"}).value_or(ConfigValue(ConfigTable{}));
  in.dispatch_verbs = agents_config::config_value_deep(cwd, {"dispatch", "verbs"}).value_or(ConfigValue(ConfigTable{}));
  in.facts = p.contains("facts") ? p["facts"] : Json::object();
  if (p.contains("node_verb") && p["node_verb"].is_string()) in.node_verb = p["node_verb"].get<std::string>();
  in.profiles = agents_config::config_value_deep(cwd, {"agents", "profiles"}).value_or(ConfigValue(ConfigTable{}));
  for (const auto& v : provider::jivane_verbs()) in.verbs.push_back(v);
  in.verbose = p.contains("verbose") && p["verbose"].is_boolean() && p["verbose"].get<bool>();
  return in;
}

// A refused composition is still returned as a value, with the refusal in its exit and stderr
// members; no error string is produced here. If the working directory cannot be read, "." is used.
Result<Json, std::string> compose_kind(const Json& payload) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  return compose(gather(payload, cwd)).to_value();
}

}  // namespace jiv::spawn_compose
