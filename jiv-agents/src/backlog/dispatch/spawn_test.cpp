// Node spawn resolution and the launch of a resolved dispatch through the
// `jiv` stand-in: the refusals in their order, the child's environment, the
// argument list, the launch record and the claim released before the child.
#include "backlog/dispatch/spawn.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/dispatch.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "journal/event_store/query.h"
#include "registry/identity/naming.h"

namespace jiv::backlog::advance_dispatch {
namespace {

namespace t = jiv::testing;
namespace at = advance::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using V = std::vector<std::string>;

// A planless low node: the lifecycle answers "/target" under the default floor.
Json ready_node() { return Json{{"id", "ab-1a2b"}, {"difficulty", "low"}, {"dispatch_verb", nullptr}}; }

// A baseline that resolves without error, so each test changes only what it is about. The lane
// harness keeps the grid out of the picture, and the fixed model keeps the model check quiet.
SpawnInputs inputs() {
  SpawnInputs in;
  in.id = "ab-1a2b";
  in.node = ready_node();
  in.model = "opus";
  in.lane_harness = "claude";  // no grid lane asked
  return in;
}

// Members are built in declaration order: the config path must exist before the environment that
// points at it. Each planted variable serves a later check, as one that must be replaced,
// scrubbed, kept or, for a source that is not backlog-driven, passed on.
struct World {
  fs::path cfg = t::tree() / "cfg" / "config.toml";
  t::EnvScope env{{{"JIV_CONFIG", cfg.string()}, {"TARGET_NO_MERGE", "stale"}, {"CODEX_THREAD_ID", "thr-1"},
                   {"JIV_AGENT_SELF", "me"}, {"JIV_SEED_PROV_NODE", "n-9"}, {"JIV_NODE_REASON", "why"}}};
  // This program's own verbs (the territory verdict) answered by a script.
  at::OwnProgramScope own{[&] {
    // The script gives the same answer whatever its arguments. Its "leadless" value is what the
    // launch record later shows as "kingless".
    fs::path p = t::tree() / "own.sh";
    t::write_file(p, "#!/bin/sh\necho '{\"territory\":\"core\",\"leadless\":true}'\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};
  // An empty config makes the built-in defaults apply, such as the "high" blueprint floor; a test
  // that needs a setting rewrites the file.
  World() { t::write_file(cfg, ""); }
};

TEST(NodeSpawnResolution, RefusalsInOrder) {
  World w;
  struct Case {
    const char* name;
    std::function<void(SpawnInputs&)> edit;
    std::string want;
  };
  // Cases follow the order of the checks in the resolver. Each one breaks a single input, except
  // the missing verb key, which also drops the model to prove which refusal comes first. The blank
  // model shows that spaces count as no model, and since no grid was asked the message carries no
  // grid note.
  const std::vector<Case> cases = {
      {"no node object", [](SpawnInputs& in) { in.node = Json::array(); },
       "refusing to dispatch ab-1a2b: this caller passed no node dict; the builtin path has no verb evidence."},
      {"no dispatch_verb key",
       [](SpawnInputs& in) {
         in.node.erase("dispatch_verb");
         in.model.reset();  // the key is checked before the model
       },
       "refusing to dispatch ab-1a2b: the node dict this caller passed carries no dispatch_verb key; the projection "
       "feeding this dispatcher is lossy; fix the projection, not the node."},
      {"no lifecycle rung", [](SpawnInputs& in) { in.node.erase("difficulty"); },
       "dispatch verb cannot be derived for node ab-1a2b: plan rung \"none\" with difficulty \"\" answers no "
       "lifecycle rung"},
      {"no model", [](SpawnInputs& in) { in.model = "  "; },
       "refusing to dispatch ab-1a2b: no model survives resolution (unpinned = the account default model); pin the "
       "node's model or repair the routing config, then retry."},
  };
  for (const auto& c : cases) {
    // Fresh inputs for every case, so one edit cannot leak into the next.
    SpawnInputs in = inputs();
    c.edit(in);
    auto r = resolve_node_spawn_inner(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // An axis naming one harness against a command spelled for another.
  SpawnInputs in = inputs();
  // The baseline lane still says "claude", so the command is spelled for claude while the axis
  // names codex.
  in.harness_axis = "codex";
  auto r = resolve_node_spawn_inner(in);
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test. The message goes on to quote the whole command, so
  // only its start and its closing words are pinned.
  EXPECT_EQ(r.error().rfind("refusing to spawn ab-1a2b: --harness 'codex' runs 'codex' but the command is spelled for "
                            "'claude' (",
                            0),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("). Pass one axis."), std::string::npos);
}

TEST(NodeSpawnResolution, TheArgumentsAndTheBacklogDrivenEnvironment) {
  World w;
  // The spaces inside the quotes are deliberate: the setting must come out as "plan".
  t::write_file(w.cfg, "[agents.defaults]\npermission_mode = \" plan \"\n");
  // The first three sources are backlog-driven; "pm" is the contrast case, for which the inherited
  // identity has to survive.
  for (const char* source : {"ac", "ab", "rd", "pm"}) {
    SpawnInputs in = inputs();
    in.source = std::string(source);
    in.slug = "fix-it";
    auto r = resolve_node_spawn_inner(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->harness, "claude");
    EXPECT_EQ(r->cli, "claude");
    EXPECT_EQ(r->substrate, "thread");
    EXPECT_EQ(r->command, "/target --no-merge ab-1a2b");
    EXPECT_EQ(r->model, "opus");
    EXPECT_EQ(r->verb, "/target");
    // The node has the dispatch_verb key with a null value, which is accepted but does not count
    // as declared.
    EXPECT_EQ(r->verb_source, "none-declared");
    EXPECT_EQ(r->permission_mode, "plan");
    EXPECT_FALSE(r->reconcile);
    EXPECT_FALSE(r->notes.empty());
    // Parsing the name back checks that source and node survive the round trip without pinning the
    // whole text. The node part comes back without its "ab-" prefix.
    auto parsed = naming::parse_dispatch_agent_name(r->agent_name);
    ASSERT_TRUE(parsed) << r->agent_name;
    EXPECT_EQ(parsed->source, source);
    EXPECT_EQ(parsed->node, "1a2b");
    // An inherited no-merge posture never passes on; the resolution's own does.
    EXPECT_NE(r->env.at("TARGET_NO_MERGE"), "stale");
    EXPECT_EQ(r->env.at("JIV_AGENT_SELF"), "me");
    // Each count is 0 when the name was scrubbed and 1 when the planted value passed through.
    const bool backlog = std::string(source) != "pm";
    EXPECT_EQ(r->env.count("CODEX_THREAD_ID"), backlog ? 0u : 1u) << source;
    EXPECT_EQ(r->env.count("JIV_SEED_PROV_NODE"), backlog ? 0u : 1u) << source;
    EXPECT_EQ(r->env.count("JIV_NODE_REASON"), backlog ? 0u : 1u) << source;
    // An absent trigger is read as an empty string, so one comparison covers both kinds of source.
    EXPECT_EQ(r->env.count("JIV_SPAWN_TRIGGER") ? r->env.at("JIV_SPAWN_TRIGGER") : "",
              backlog ? "dispatch:" + std::string(source) : "");
  }
  // The whole list is compared in order. The four names that tell who launched the agent must be
  // missing, and the node reason comes last.
  EXPECT_EQ(ambient_scrub_names(),
            (V{"JIV_AGENT_SUBSTRATE", "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID",
               "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
               "CLAUDE_SESSION_ID", "CLAUDECODE", "CLAUDECODE_SESSION_ID", "HERMES_SESSION_ID", "TARGET_SESSION_ID",
               "CODEX_CI", "CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "CODEX_SHELL", "CODEX_COMPANION_SESSION_ID",
               "CODEX_COMPANION_TRANSCRIPT_PATH", "JIV_NODE_REASON"}));
  // A blank permission mode falls back.
  t::write_file(w.cfg, "[agents.defaults]\npermission_mode = \"  \"\n");
  EXPECT_EQ(resolve_node_spawn_inner(inputs())->permission_mode, "bypassPermissions");
}

// Runs the ready-command path from a node that carries its own model and slug, with no provider
// and thus no harness axis.
TEST(NodeSpawnResolution, TheReconcileCommand) {
  World w;
  Json node = ready_node();
  node["model"] = "sonnet";
  node["slug"] = "s";
  auto r = resolve_reconcile_spawn(node, "/w", "/tmp/target.md");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->reconcile);
  EXPECT_EQ(r->verb, "/target");
  EXPECT_EQ(r->cwd, "/w");
  // The "{id}" placeholder has been replaced by the node's id, and the command has gained no
  // "--no-merge" as the derived one does.
  EXPECT_EQ(r->command, "/target --reconcile /tmp/target.md ab-1a2b");
  EXPECT_EQ(r->env.at("JIV_SPAWN_TRIGGER"), "dispatch:rd");
}

// nullopt means that no claim record exists for the key, which is how the tests recognise a
// released claim.
std::optional<std::string> holder_of(const std::string& key) {
  auto rec = claims::status(key, std::nullopt).second;
  if (!rec) return std::nullopt;
  return rec->holder;
}

std::vector<Json> calls() {
  std::vector<Json> out;
  const auto text = t::read_file(t::tree() / "fake" / "calls.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto j = json_text::parse(text.substr(start, nl - start));
    if (j) out.push_back(*j);
    // A last line without a newline must end the loop here: npos + 1 wraps to 0 and would start
    // the text over.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(LaunchResolved, SpawnsInTheResolvedEnvironmentAndJournalsTheRecord) {
  World w;
  t::JivStandIn jiv({{"JIV_FAKE_LOG_ENV", "TARGET_NO_MERGE,CODEX_THREAD_ID,JIV_SPAWN_TRIGGER,JIV_AGENT_SELF"},
                     {"FAKE_JIV_SPAWN_EXIT", std::nullopt}});
  t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", "{\"short_id\":\"a1b2c3\",\"harness_session_id\":\"u\"}\n");
  claims::AcquireOpts o;
  // Two minutes outlast the test, so a claim that is gone afterwards was released and did not
  // merely expire.
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("dispatch:ab-1a2b", "advance:1", o).acquired());
  SpawnRequest req;
  req.node_id = "ab-1a2b";
  req.cwd = "/w";
  req.node = ready_node();
  // Padded on purpose; the argument list must carry "high".
  req.node["effort"] = " high ";
  req.model = "opus";
  req.target_harness = "claude";
  req.claim_key = "dispatch:ab-1a2b";
  req.claim_holder = "advance:1";
  req.caller = "advance";
  req.source = "ac";
  req.events_path = t::tree() / "journal" / "events.jsonl";
  auto r = spawn_worker(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->short_id, "a1b2c3");
  // The claim was held when spawn_worker was called, so an absent holder shows that the launch
  // gave it up.
  EXPECT_FALSE(holder_of("dispatch:ab-1a2b"));
  auto spawn_calls = calls();
  ASSERT_FALSE(spawn_calls.empty());
  const Json& call = spawn_calls.front();
  const auto argv = call["argv"].get<V>();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(V(argv.begin(), argv.begin() + 6), (V{"agents", "spawn", "--harness", "claude", "--substrate", "thread"}));
  // The command has to be the last argument, after the extra options such as --effort.
  EXPECT_EQ(argv.back(), "/target --no-merge ab-1a2b");
  auto effort = std::find(argv.begin(), argv.end(), "--effort");
  ASSERT_NE(effort, argv.end());
  EXPECT_EQ(*(effort + 1), "high");
  // A null in the log stands for a variable the child did not have: the scrub held even though the
  // parent has it set.
  EXPECT_EQ(call["env"]["CODEX_THREAD_ID"], nullptr);
  EXPECT_EQ(call["env"]["JIV_SPAWN_TRIGGER"], "dispatch:ac");
  EXPECT_EQ(call["env"]["JIV_AGENT_SELF"], "me");
  EXPECT_NE(call["env"]["TARGET_NO_MERGE"], "stale");
  const Json& rec = r->receipt;
  // Key order is part of the expectation: the territory pair is added after the base record, and
  // the note comes last.
  V keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"node_id", "short_id", "agent_name", "harness", "vendor", "model", "account", "substrate",
                     "command", "verb", "verb_source", "cwd", "caller", "grid", "decision", "territory", "kingless",
                     "note"}));
  EXPECT_EQ(rec["territory"], "core");
  EXPECT_EQ(rec["kingless"], true);
  EXPECT_EQ(rec["cwd"], "/w");
  EXPECT_EQ(rec["note"], Json::array());
  auto rows = event_store::query_events(*req.events_path, event_store::EventQuery::of_types({"dispatch_spawned"}));
  ASSERT_TRUE(rows);
  // One launch writes exactly one row, and its data must equal the returned receipt, so nothing
  // may be added to the record after it is journaled.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(Json::parse((*rows)[0].line)["data"], rec);
}

TEST(LaunchResolved, FailuresReleaseTheClaimAndNameTheirCause) {
  World w;
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string fixture, want;
    advance::SpawnFailure::Class cls;
  };
  // Two ways to fail: a non-zero exit, and a zero exit whose output holds no launch identity. The
  // second guards against taking a clean exit alone as a launch.
  const std::vector<Case> cases = {
      {{{"FAKE_JIV_SPAWN_EXIT", "84"}}, "", "jiv agents spawn exited 84 (state-root-ungranted): ",
       advance::SpawnFailure::Class::other},
      {{{"FAKE_JIV_SPAWN_EXIT", std::nullopt}}, "progress only\n",
       "jiv agents spawn exit 0 but no launch-identity receipt: progress only", advance::SpawnFailure::Class::other},
  };
  for (const auto& c : cases) {
    t::JivStandIn jiv(c.knobs);
    t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", c.fixture);
    claims::AcquireOpts o;
    o.ttl_ms = 120000;
    // Acquiring again in the second round works only because the first round's failure left the
    // claim free.
    ASSERT_TRUE(claims::acquire("dispatch:ab-1a2b", "advance:1", o).acquired());
    SpawnRequest req;
    req.node_id = "ab-1a2b";
    req.node = ready_node();
    req.model = "opus";
    req.target_harness = "claude";
    req.claim_key = "dispatch:ab-1a2b";
    req.claim_holder = "advance:1";
    req.caller = "advance";
    auto r = spawn_worker(req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().cls, c.cls);
    // The claim is released before the child starts, so it must be gone however the child ends.
    EXPECT_FALSE(holder_of("dispatch:ab-1a2b")) << c.want;
  }
  // A refusal of the resolution launches nothing.
  t::JivStandIn jiv;
  // Clears the calls logged by the cases above; otherwise the empty list expected at the end would
  // prove nothing.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  SpawnRequest req;
  req.node_id = "ab-1a2b";
  // The node lacks the verb key and the request lacks a model, and the verb refusal must still be
  // the one reported.
  req.node = Json{{"id", "ab-1a2b"}};
  auto r = spawn_worker(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("carries no dispatch_verb key"), std::string::npos);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace jiv::backlog::advance_dispatch
