// The packaged contract: it parses, its rows carry the measured values, and its
// lookups answer as the callers rely on.

#include "harness/capabilities/harness_capabilities.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "harness/capabilities/dispatch_resolve.h"
#include "harness/capabilities/json_form.h"

namespace hc = jiv::harness_capabilities;
using Strings = std::vector<std::string>;

namespace {

// The function-local static loads the contract on first use and keeps it for the whole run, so the
// references and pointers that tests take from it stay valid. A load failure is recorded as a test
// failure with the contract's own message.
const hc::HarnessContract& packaged() {
  static const hc::HarnessContract c = [] {
    auto r = hc::HarnessContract::packaged();
    if (!r) ADD_FAILURE() << r.error().message();
    // On a failed load the shared value is an empty contract, so later lookups still have an
    // object to ask: row() then throws from at(), and thread_lane() and its like return their
    // unknown-harness error.
    return r ? *r : hc::HarnessContract{};
  }();
  return c;
}

// at() throws for a name without a row, so a misspelled harness stops the test instead of quietly
// comparing default values.
const hc::HarnessCapabilities& row(const std::string& name) { return packaged().harness.at(name); }

}  // namespace

// Ties the text compiled into the binary to the TOML file in the source tree, byte for byte, so an
// edit to the file without a rebuild of the embedded copy fails here.
TEST(PackagedContract, EmbeddedCopyIsTheCanonicalFile) {
  std::string canonical = jiv::testing::read_file(
      jiv::testing::source_path("jiv-agents/src/harness/capabilities/data/harness_capabilities.toml"));
  // Without this check an empty read would match an empty embedded text and the comparison would
  // pass while proving nothing.
  ASSERT_FALSE(canonical.empty());
  EXPECT_EQ(std::string(hc::packaged_text()), canonical);
}

TEST(PackagedContract, ParsesWithEveryRowProbeAndJourney) {
  auto c = hc::HarnessContract::packaged();
  ASSERT_OK(c);
  // These are exact pins: raising the contract revision, or adding a row, probe or journey, fails
  // here until the expected values are changed along with the data.
  EXPECT_EQ(c->map_version, 24u);
  Strings names;
  for (const auto& [n, r] : c->harness) names.push_back(n);
  // The names come out of a std::map, so the expected list must be kept in ascending byte order,
  // whatever order the TOML uses.
  EXPECT_EQ(names,
            (Strings{"agy", "claude", "codex", "cursor-agent", "gemini", "grok", "jivane", "opencode", "pi", "zcode"}));
  EXPECT_EQ(c->probe.size(), 16u);
  EXPECT_EQ(c->journeys.size(), 10u);
  // With the size of 10 checked above, finding each of the ten listed ids leaves no room for an
  // extra journey under an unknown id.
  for (auto id : hc::JOURNEY_KEYS) EXPECT_TRUE(c->journeys.count(std::string(id))) << id;
  // Eleven of the 16 probe entries are feature probes; the other five sit under paths outside
  // "features." and must not appear in this list.
  EXPECT_EQ(hc::probed_feature_keys(*c), (Strings{"acp", "attach", "hooks", "mcp", "plugins", "review", "rpc", "server",
                                                  "skills_dir", "spawn", "subagent_dispatch"}));
}

TEST(PackagedContract, LaunchAndDeliveryValues) {
  struct Case {
    std::string harness;
    std::string beat;
    std::string loop;
    bool autonomous;
    std::string ready;
    int64_t delay;
    Strings submit;
    std::string stop, remove;
  };
  // The rows are filled by position, so their values must follow the member order of Case:
  // harness, beat, loop, autonomous, ready, delay, submit, stop, remove. Swapping two strings
  // would still compile.
  const std::vector<Case> cases = {
      {"claude", "loop", "native", false, "live_prompt_box", 800, {"enter"}, "claude-short-id", "claude-short-id"},
      {"codex", "goal", "native", true, "idle_prompt", 800, {"enter"}, "registry-noop", "codex-session-index"},
      {"gemini", "", "none", false, "unsupported", 0, {"unsupported"}, "registry-noop", "registry-only"},
      {"agy", "schedule", "native", false, "unsupported", 800, {"enter"}, "registry-noop", "registry-only"},
      {"opencode", "daemon", "extension", false, "unsupported", 0, {"unsupported"}, "registry-noop", "registry-only"},
      {"pi", "", "extension", false, "idle_status_bar", 0, {"enter"}, "registry-noop", "registry-only"},
      {"cursor-agent", "", "extension", false, "idle_plan_build", 0, {"enter"}, "registry-noop", "registry-only"},
      {"grok", "", "extension", false, "idle_status_bar", 0, {"enter"}, "registry-noop", "registry-only"},
      {"zcode", "", "extension", false, "unsupported", 0, {"enter"}, "registry-noop", "registry-only"},
      {"jivane", "", "native", false, "unsupported", 0, {"enter"}, "registry-noop", "registry-only"},
  };
  for (const auto& c : cases) {
    const auto& r = row(c.harness);
    EXPECT_EQ(r.beat, c.beat) << c.harness;
    EXPECT_EQ(r.loop_participation, c.loop) << c.harness;
    EXPECT_EQ(r.autonomous_pane, c.autonomous) << c.harness;
    // Worked out from the name instead of a table column: claude must have the flag set and the
    // other nine rows must not.
    EXPECT_EQ(r.route_on_pane, c.harness == "claude") << c.harness;
    EXPECT_TRUE(r.mail_header_at) << c.harness;
    EXPECT_EQ(r.ready_marker, c.ready) << c.harness;
    EXPECT_EQ(r.send_keys_enter_delay_ms, c.delay) << c.harness;
    EXPECT_EQ(r.submit_keys, c.submit) << c.harness;
    EXPECT_EQ(r.stop_strategy, c.stop) << c.harness;
    EXPECT_EQ(r.remove_strategy, c.remove) << c.harness;
    // Only the presence of a stance is required here, for each of the three lanes; "unmeasured"
    // counts as present. Chosen stance words are compared in StateRootStance.
    for (const char* lane : {"pane", "thread", "headless"})
      EXPECT_TRUE(packaged().state_root_stance(c.harness, lane)) << c.harness << " " << lane;
  }
  // Absent and empty launcher lists stay apart.
  EXPECT_FALSE(row("pi").efforts);
  EXPECT_FALSE(row("pi").permission_modes);
  // The left side of && guards the dereference, so a missing list fails the check instead of being
  // read. For grok the list must exist and hold nothing, unlike pi, where it must not exist.
  EXPECT_TRUE(row("grok").efforts && row("grok").efforts->empty());
  EXPECT_EQ(row("codex").permission_modes->size(), 14u);
  EXPECT_EQ(row("claude").models->size(), 8u);
  EXPECT_EQ(row("pi").launch_flags->size(), 19u);
  EXPECT_EQ(row("opencode").loop_extension, "cli/src/jiv/setup/assets/opencode/jivane.js");
  EXPECT_EQ(row("pi").loop_extension, "cli/src/jiv/setup/assets/pi/jivane.ts");
}

// Checks the verb list and the per-verb records against each other, then sorts the verbs by risk.
// The raw-mail guard's refusals depend on these classes, so a changed risk here changes what
// raw_send_refusal lets through.
TEST(PackagedContract, NativeVerbsAndRisks) {
  struct Case {
    std::string harness;
    size_t count;
    Strings destroying, ending;
  };
  const std::vector<Case> cases = {
      {"claude", 11, {"/clear", "/resume"}, {}},
      {"codex", 6, {}, {}},
      {"agy", 31, {"/clear", "/resume", "/rewind"}, {"/exit", "/logout"}},
      {"opencode", 5, {}, {}},
      {"pi", 1, {}, {}},
      {"cursor-agent", 34, {"/clear", "/resume", "/rewind"}, {"/exit", "/quit"}},
      {"grok", 9, {"/new"}, {}},
      {"gemini", 0, {}, {}},
      {"zcode", 0, {}, {}},
      {"jivane", 0, {}, {}},
  };
  for (const auto& c : cases) {
    const auto& r = row(c.harness);
    EXPECT_EQ(r.native_verbs.size(), c.count) << c.harness;
    // Equal sizes, together with the lookup of each verb below, mean that a row of distinct verbs
    // has no record for a verb it doesn't list. ASSERT stops the test, since the loop would only
    // repeat the mismatch.
    ASSERT_EQ(r.native_verb_meta.size(), c.count) << c.harness;
    Strings destroying, ending;
    for (const auto& v : r.native_verbs) {
      // This has to come before at(), which would throw on a missing record and lose the harness
      // and verb names from the failure message.
      ASSERT_TRUE(r.native_verb_meta.count(v)) << c.harness << " " << v;
      const auto& m = r.native_verb_meta.at(v);
      EXPECT_FALSE(m.use_when.empty());
      // The comparison works both ways: opencode must state built_in for each of its verbs, as
      // true or false, and no other row may state it at all.
      EXPECT_EQ(m.built_in.has_value(), c.harness == "opencode") << v;
      if (m.risk == hc::VerbRisk::ContextDestroying) destroying.push_back(v);
      if (m.risk == hc::VerbRisk::SessionEnding) ending.push_back(v);
    }
    // Only the destroying list is sorted before comparing. The ending list is compared in the
    // order native_verbs yields it, so reordering those verbs in the contract can fail this test.
    std::sort(destroying.begin(), destroying.end());
    EXPECT_EQ(destroying, c.destroying) << c.harness;
    EXPECT_EQ(ending, c.ending) << c.harness;
  }
  // Order counts in this comparison: /review comes first here, while the codex review claim
  // checked in RowJsonForm has /code-review first.
  EXPECT_EQ(row("codex").review_verbs, (Strings{"/review", "/code-review"}));
}

// Covers the lane of each row, whether attaching needs a server first, and the refusal sentence
// built from the lane. The wording is compared in full because operators read it.
TEST(PackagedContract, ThreadLanesServersAndRefusals) {
  struct Case {
    std::string harness, lane;
    bool server;
    std::string refusal_tail;
  };
  // Shared ending for the attach and keeper refusals, which differ only in the lane word before
  // it. Rows with lane "none" get a different reason, the lack of a resume form.
  const std::string arm =
      " lane spawn arm yet, and that gap is in jiv, never a harness limitation - use --substrate headless for a "
      "one-shot";
  const std::vector<Case> cases = {
      {"claude", "attach", false, ": jiv has not built this harness's attach" + arm},
      {"codex", "attach", true, ": jiv has not built this harness's attach" + arm},
      {"opencode", "attach", false, ": jiv has not built this harness's attach" + arm},
      {"gemini", "keeper", false, ""},
      {"agy", "keeper", false, ": jiv has not built this harness's keeper" + arm},
      {"pi", "keeper", false, ": jiv has not built this harness's keeper" + arm},
      {"cursor-agent", "keeper", false, ": jiv has not built this harness's keeper" + arm},
      {"grok", "keeper", false, ": jiv has not built this harness's keeper" + arm},
      {"zcode", "none", false,
       ": it declares no resume form, so no thread lane exists for it - use --substrate headless for a one-shot"},
      {"jivane", "none", false,
       ": it declares no resume form, so no thread lane exists for it - use --substrate headless for a one-shot"},
  };
  for (const auto& c : cases) {
    auto lane = packaged().thread_lane(c.harness);
    // The lane is a Result and is dereferenced on the next line, so a failed lookup has to end the
    // test here.
    ASSERT_TRUE(lane);
    EXPECT_EQ(*lane, c.lane) << c.harness;
    EXPECT_EQ(*packaged().attach_needs_server(c.harness), c.server) << c.harness;
    // An empty tail marks gemini, whose refusal doesn't start with the common "substrate 'thread'"
    // sentence and is compared whole after the loop.
    if (c.refusal_tail.empty()) continue;
    EXPECT_EQ(hc::thread_substrate_refusal(c.harness),
              "substrate 'thread' (detached interactive session) is unavailable on harness '" + c.harness + "'" +
                  c.refusal_tail);
  }
  EXPECT_EQ(hc::thread_substrate_refusal("gemini"),
            "harness 'gemini' has no maintained jivane dispatch lane and is deprecated; route this "
            "work to its successor 'agy' (or a claude/codex/opencode harness) - no prose build "
            "brief is generated");
  // A name without a row still yields a sentence, not an error. The name holds a single quote, so
  // it is shown in double quotes, where the other refusals use single ones.
  EXPECT_EQ(hc::thread_substrate_refusal("it's"),
            "substrate 'thread' (detached interactive session) is unavailable on harness \"it's\": "
            "its thread lane could not be resolved from the capability contract - use --substrate "
            "headless for a one-shot");
  // Names match exactly, including case: "Claude" is unknown although "claude" has a row.
  auto err = packaged().thread_lane("Claude");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "harness capability contract: unknown harness \"Claude\" in capability contract");
}

// Checks one direction from both ends: a seatable harness must have a lane, and a harness without
// a lane must not be seatable. The reverse doesn't hold: gemini has a keeper lane, but its spawn
// claim is "absent", so it isn't seatable.
TEST(PackagedContract, SeatableListAgreesWithThreadLanes) {
  // A harness a thread substrate would seat must have a thread lane to seat it on;
  // zcode's headless-only spawn claim is "capable", so it is not offered.
  auto seatable = hc::seatable_harnesses(packaged());
  EXPECT_EQ(seatable, (Strings{"agy", "claude", "codex", "cursor-agent", "grok", "opencode", "pi"}));
  for (const auto& name : seatable) EXPECT_NE(*packaged().thread_lane(name), "none") << name;
  for (const auto& [name, r] : packaged().harness) {
    // The lane view is copied into a string for the comparison; the dereference relies on name
    // coming from the contract's own map, so the lookup has a row to find.
    std::string lane(*packaged().thread_lane(name));
    if (lane == "none") {
      EXPECT_FALSE(jiv::dispatch_resolve::thread_seatable(packaged(), name)) << name;
    }
  }
  // An unknown name gives plain false here, where capabilities() and thread_lane() return an
  // error.
  EXPECT_FALSE(jiv::dispatch_resolve::thread_seatable(packaged(), "nosuch"));
}

TEST(PackagedContract, ConversionLookup) {
  // zcode declares no conversion, so the lookup makes up a default whose refusal names the
  // harness. The row itself stays without one, which is why its JSON form shows null.
  auto z = packaged().conversion("zcode");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->strategy, "unsupported");
  EXPECT_FALSE(z->preserves_id);
  EXPECT_EQ(z->refusal, "no conversion declared for zcode");
  auto c = packaged().conversion("codex");
  EXPECT_EQ(c->strategy, "server-resume");
  EXPECT_TRUE(c->preserves_id);
  EXPECT_EQ(c->refusal, "");
  EXPECT_EQ(packaged().conversion("agy")->strategy, "keeper-rebind");
  // An unknown harness is an error and doesn't get the "unsupported" default. The text member
  // lacks the "harness capability contract: " prefix that message() adds.
  EXPECT_EQ(packaged().conversion("Claude").error().text, "unknown harness \"Claude\" in capability contract");
}

TEST(PackagedContract, HookJobsAndWiring) {
  for (const auto& [name, r] : packaged().harness)
    for (const char* job : {"lead_guard", "lead_reinject", "session_state", "event_rules"})
      EXPECT_NE(packaged().hook_job(name, job), nullptr) << name << " " << job;
  // Three ways to get null: no such harness, no such job, and a job name with a hyphen where the
  // contract has an underscore.
  EXPECT_EQ(packaged().hook_job("nosuch", "lead_guard"), nullptr);
  EXPECT_EQ(packaged().hook_job("claude", "loop"), nullptr);
  EXPECT_EQ(packaged().hook_job("claude", "session-state"), nullptr);
  const auto* claude = packaged().hook_job("claude", "session_state");
  // Both the pointer and its optional wiring are tested before use, since hook_job() may return
  // null and a job may have no wiring.
  ASSERT_TRUE(claude && claude->wiring);
  EXPECT_EQ(claude->wiring->blocked, "Notification");
  EXPECT_EQ(claude->wiring->events.at("PostModelSwitch"), "model");
  const auto* codex = packaged().hook_job("codex", "session_state");
  ASSERT_TRUE(codex && codex->wiring);
  // "none" is a literal word inside a wiring that exists; it differs from a missing wiring, as for
  // the harnesses below.
  EXPECT_EQ(codex->wiring->blocked, "none");
  // A job can be "supported" and still carry no wiring, so callers must test wiring separately
  // from state.
  for (const char* h : {"agy", "opencode", "pi", "jivane"}) {
    const auto* job = packaged().hook_job(h, "session_state");
    EXPECT_EQ(job->state, "supported") << h;
    EXPECT_FALSE(job->wiring) << h;
  }
}

TEST(PackagedContract, FeatureReceiptsAndStates) {
  // The opencode receipt has an empty version, so the brackets hold only the date; the agy receipt
  // has one, giving "(1.1.24, 2026-09-03)".
  EXPECT_EQ(hc::feature_receipts(row("opencode")), Strings{"attach by daemon-kept attach journey (2026-09-03)"});
  EXPECT_EQ(hc::feature_receipts(row("agy")), Strings{"spawn by agy spawn journey (1.1.24, 2026-09-03)"});
  EXPECT_TRUE(hc::feature_receipts(row("claude")).empty());
  // "absent" is a claim the row makes, while "unmeasured" is also the answer for a feature with no
  // claim, so the two must not be treated alike.
  EXPECT_EQ(hc::feature_state(row("gemini"), "spawn"), "absent");
  EXPECT_EQ(hc::feature_state(row("gemini"), "review"), "unmeasured");
  EXPECT_EQ(hc::feature_state(row("jivane"), "spawn"), "capable");
}

TEST(PackagedContract, StateRootStance) {
  EXPECT_EQ(packaged().state_root_stance("codex", "thread"), "turn-start-sandbox-policy");
  EXPECT_EQ(packaged().state_root_stance("opencode", "headless"), "serve-external-directory");
  // "unmeasured" is a stance the row states, so the optional has a value. It is empty only for an
  // unknown harness or lane, and lane names are case-sensitive, as "Pane" shows.
  EXPECT_EQ(packaged().state_root_stance("zcode", "pane"), "unmeasured");
  EXPECT_FALSE(packaged().state_root_stance("codex", "Pane"));
  EXPECT_FALSE(packaged().state_root_stance("nosuch", "pane"));
}

TEST(PackagedContract, RowJsonForm) {
  using jiv::json_text::python_dumps;
  // Pins the JSON shape readers see: key order, which unset fields vanish, and which stay as null,
  // "" or []. For gemini, beat and efforts are left out, keeper and thread are null, and
  // slash_prefix stays as an empty string.
  auto gemini = hc::to_json(row("gemini"));
  Strings keys;
  for (const auto& [k, v] : gemini.items()) keys.push_back(k);
  // No beat, efforts, models or launch flags: 31 keys, declaration order.
  EXPECT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys.front(), "permission_bypass");
  EXPECT_EQ(keys.back(), "conversion");
  EXPECT_FALSE(gemini.contains("beat"));
  EXPECT_FALSE(gemini.contains("efforts"));
  EXPECT_EQ(python_dumps(gemini["permission_modes"]), R"(["default", "auto_edit", "yolo", "plan"])");
  EXPECT_TRUE(gemini["keeper"].is_null());
  EXPECT_TRUE(gemini["thread"].is_null());
  EXPECT_EQ(gemini["slash_prefix"], "");
  auto zcode = hc::to_json(row("zcode"));
  EXPECT_TRUE(zcode["conversion"].is_null());
  // A declared but empty list is written as [], so a reader can tell it from gemini's efforts,
  // whose key is missing.
  EXPECT_EQ(python_dumps(zcode["efforts"]), "[]");

  auto codex = hc::to_json(row("codex"));
  EXPECT_EQ(python_dumps(codex["model_switch_strategy"]["effort_labels"]),
            "{\"high\": \"High\", \"low\": \"Low\", \"max\": \"More reasoning\\u2026\", "
            "\"medium\": \"Medium (default)\", \"xhigh\": \"Extra high\"}");
  EXPECT_EQ(python_dumps(codex["permission_response"]["allow_always"]),
            R"({"supported": true, "rule_ids": ["approval_prompt"], "keys": ["2"]})");
  EXPECT_EQ(codex["permission_response"].begin().key(), "allow_always");
  EXPECT_EQ(python_dumps(codex["provider_actions"]["goal_set"]),
            R"({"transport": "app-server", "method": "thread/goal/set", "proof": "goal-active"})");
  EXPECT_EQ(python_dumps(codex["resume_strategy"]["forms"]["headless_create"]),
            R"({"kind": "subcommand", "tokens": ["codex", "exec"], "pre_exec": []})");
  EXPECT_EQ(python_dumps(codex["session_binding"]),
            R"({"strategy": "rollout-fd-or-daemon", "required": true, "timeout_ms": 60000})");
  // A job without wiring leaves the key out entirely, unlike measured_by in the review claim
  // below, which is written as null.
  EXPECT_EQ(python_dumps(codex["hooks"]["lead_guard"]).find("wiring"), std::string::npos);
  EXPECT_EQ(
      python_dumps(codex["hooks"]["session_state"]["wiring"]),
      R"({"events": {"PreToolUse": "working", "Stop": "done", "UserPromptSubmit": "working"}, "blocked": "none"})");
  EXPECT_EQ(python_dumps(codex["features"]["review"]),
            R"({"state": "native", "verbs": ["/code-review", "/review"], "measured_by": null})");

  auto opencode = hc::to_json(row("opencode"));
  // The empty version is kept as "" in JSON, though feature_receipts() drops it from its sentence.
  EXPECT_EQ(python_dumps(opencode["features"]["attach"]["measured_by"]),
            R"({"reader": "daemon-kept attach journey", "date": "2026-09-03", "version": ""})");
  EXPECT_EQ(python_dumps(opencode["native_verb_meta"]["/help"]),
            R"({"use_when": "show the help", "risk": "safe", "built_in": true})");
  EXPECT_EQ(python_dumps(opencode["thread"]), R"({"carries": ["model", "effort"], "passthrough": []})");

  auto cursor = hc::to_json(row("cursor-agent"));
  Strings keeper_keys;
  for (const auto& [k, v] : cursor["keeper"].items()) keeper_keys.push_back(k);
  EXPECT_EQ(keeper_keys.size(), 13u);
  EXPECT_EQ(cursor["keeper"]["ready_marker"], "");
  EXPECT_EQ(cursor["keeper"]["once_and_headless_together"], true);
}

// Starts 16 threads on a fresh cache and requires one parse and one shared object. It builds its
// own cache because the process-wide one may already be loaded by another test.
TEST(ContractCache, ManyThreadsParseOnce) {
  hc::ContractCache cache{std::string(hc::packaged_text())};
  // The vector gets its full size up front and each thread writes only its own slot, so the
  // threads need no lock; the slots are read after all joins.
  std::vector<const hc::HarnessContract*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = cache.get();
      if (c) seen[i] = &c->get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.parses(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // If each get() had failed, all pointers would be null and the equality loop would still pass,
  // so this check is what proves the load worked.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(*hc::mail_header_at(cache, "pi"), std::optional<bool>(true));
  // The lookup in between must reuse the loaded contract, so the count stays at 1.
  EXPECT_EQ(cache.parses(), 1);
}

TEST(ContractCache, MailHeaderLookup) {
  for (const auto& [name, r] : packaged().harness)
    EXPECT_EQ(*hc::packaged_mail_header_at(name), std::optional<bool>(true)) << name;
  // An unknown harness is a successful result holding an empty optional; an error is kept for a
  // contract that fails to load.
  EXPECT_EQ(*hc::packaged_mail_header_at("nosuch"), std::optional<bool>());
}

TEST(ContractCache, BrokenContractIsAnErrorNotAnAbort) {
  // The mail renderer falls back to the `@name` form on this error.
  hc::ContractCache cache{"map_version = 24\n"};
  auto r = hc::mail_header_at(cache, "claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "harness capability contract: TOML parse error at line 1, column 1: missing field `harness`");
  EXPECT_FALSE(hc::mail_header_at(cache, "claude"));
  // The failed load is cached as well: two lookups, one parse. A cache that has failed keeps
  // returning the same error and doesn't retry.
  EXPECT_EQ(cache.parses(), 1);
}

// Walks the guard through its decisions on a readable contract. Only the first word of the body
// counts, it must match a verb of that harness exactly, and only the two risky classes are
// refused.
TEST(RawSendGuard, RefusesRiskyVerbsUnlessAcknowledged) {
  struct Case {
    std::string body, harness;
    std::optional<std::string> ack;
    std::optional<std::string> refusal;
  };
  const std::string tail =
      " It would land as user-role text. If the send really means it, name the verb on the same send: --ack-verb-risk ";
  // Leading blanks don't hide a verb, and blanks around the acknowledgement are ignored, so "
  // /clear " passes. "clear" without the slash doesn't count. "/Clear", an unknown harness and
  // "hello /clear" pass because no risky verb of that harness is matched.
  const std::vector<Case> cases = {
      {"/clear", "claude", std::nullopt,
       "mail-inject: refusing raw send of /clear: the claude table classes it context-destroying for this session." +
           tail + "/clear"},
      {"  /clear now please", "claude", std::string(" /clear "), std::nullopt},
      {"/clear", "claude", std::string("clear"),
       "mail-inject: refusing raw send of /clear: the claude table classes it context-destroying for this session." +
           tail + "/clear"},
      {"/compact", "claude", std::nullopt, std::nullopt},
      {"/exit", "agy", std::nullopt,
       "mail-inject: refusing raw send of /exit: the agy table classes it session-ending for this session." + tail +
           "/exit"},
      {"/Clear", "claude", std::nullopt, std::nullopt},
      {"/clear", "nosuch", std::nullopt, std::nullopt},
      {"hello /clear", "claude", std::nullopt, std::nullopt},
      {"", "claude", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ack;
    // The view points into the case's own string, which outlives the call; with no acknowledgement
    // it stays empty, which differs from an empty word.
    if (c.ack) ack = *c.ack;
    EXPECT_EQ(hc::raw_send_refusal(c.body, c.harness, ack), c.refusal) << c.body;
  }
}

TEST(RawSendGuard, UnreadableContractRefusesSlashWords) {
  // Keeps the failed Result and hands it to the guard, since the overload used here takes the
  // Result itself and not a contract.
  auto broken = hc::HarnessContract::parse("map_version = 24\n");
  ASSERT_FALSE(broken);
  // With no table to consult, the guard refuses instead of letting the word through, and puts the
  // load error into its sentence so the operator sees the cause.
  auto refusal = hc::raw_send_refusal(broken, "/clear", "claude", std::nullopt);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "mail-inject: refusing raw send of /clear: the harness capability contract cannot be "
            "read (harness capability contract: TOML parse error at line 1, column 1: missing "
            "field `harness`), so its risk for claude cannot be checked. It would land as "
            "user-role text. If the send really means it, name the verb on the same send: "
            "--ack-verb-risk /clear");
  // The exact acknowledgement still lets the send pass, so a broken contract doesn't block it for
  // good, and a body that doesn't begin with a slash word is unaffected.
  EXPECT_FALSE(hc::raw_send_refusal(broken, "/clear", "claude", std::string_view("/clear")));
  EXPECT_FALSE(hc::raw_send_refusal(broken, "please review", "claude", std::nullopt));
}
