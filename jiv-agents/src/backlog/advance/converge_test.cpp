#include "backlog/advance/converge.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/testing/seams.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_pass::converge_test {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
namespace dt = advance_dispatch::testing;
using Json = nlohmann::ordered_json;
using SpawnAnswer = Result<advance_dispatch::Spawned, advance::SpawnFailure>;

// One converge's world: the journal, the stand-in `jiv`, a project root.
struct ConvergeWorld {
  // Members are initialised in the order declared, so journal and root have their values before
  // env and cwd use them.
  fs::path journal = t::tree() / "j/events.jsonl";
  fs::path root = t::tree() / "work";
  t::EnvScope env{{{"JIV_EVENTS_PATH", journal.string()},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  at::CwdScope cwd{root};

  // Sets the node and the project root alone. Mission, rank, model and the others stay empty
  // unless a test fills them in.
  ConvergeInputs inputs(const Json& node) const {
    ConvergeInputs in;
    in.node = node;
    in.project_root = root.string();
    return in;
  }
  // Returns whole events, so callers go through ["data"] themselves. A failed query looks the same
  // as no events.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line));
    return out;
  }
};

// Has neither a slug nor a dispatch_verb key. The first makes the title the label; the second
// matters only to the real launch, which refuses such a node.
const Json kNode = Json{{"id", "ab-7e57"}, {"title", "the title"}};

// Takes a claim in the name of the parent process, to act as another holder. ASSERT_TRUE needs a
// function returning void, and its failure leaves this helper but not the calling test.
void hold(const std::string& key, const std::string& holder, const std::optional<fs::path>& root = std::nullopt) {
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  o.pid = static_cast<std::int32_t>(::getppid());
  if (root) o.root = *root;
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

std::optional<claims::ClaimRecord> record_of(const std::string& key) { return claims::status(key, std::nullopt).second; }

// Must be built the same way as the holder in converge_one, which runs in this same process.
std::string own_holder() { return "advance:" + std::to_string(::getpid()); }

TEST(Converge, ADispatchJournalsTheReceiptAndPrintsTheVerboseLine) {
  ConvergeWorld w;
  std::optional<advance_dispatch::SpawnRequest> seen;
  std::optional<claims::ClaimRecord> during;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    seen = req;
    // The claim has to be read inside the callback, since this is the moment at which it must
    // already be held.
    during = record_of(req.claim_key);
    // The launch record names its note lines `note`.
    return advance_dispatch::Spawned{"k3x9q2", Json{{"agent_name", "w-9"},
                                                    {"note", {"one", 4, "two"}},
                                                    {"substrate", "thread"},
                                                    {"verb", "/target"},
                                                    {"brief", "inline"}}};
  });
  ConvergeInputs in = w.inputs(kNode);
  in.verbose = true;
  in.cross_project = true;
  in.mission = "E1";
  in.closed_node_id = "ab-c105";
  in.rank = "3";
  in.model = "opus";
  in.provider = "codex";
  in.source = "ac";
  ::testing::internal::CaptureStderr();
  auto r = converge_one(in);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.decision, "dispatched") << r.detail.value_or("");
  EXPECT_EQ(r.event, "advance_dispatched");
  EXPECT_EQ(r.short_id, "k3x9q2");
  EXPECT_EQ(r.substrate, "thread");
  // The number 4 in the receipt's note list is dropped from the result but stays in the event
  // compared below.
  EXPECT_EQ(r.notes, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err, "advance: dispatched mission E1 cross-project ab-7e57 -> target worker k3x9q2 (--cwd " +
                     w.root.string() + ")\n");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->node_id, "ab-7e57");
  EXPECT_EQ(seen->cwd, w.root.string());
  EXPECT_EQ(seen->title, "the title");
  EXPECT_EQ(seen->model, "opus");
  EXPECT_EQ(seen->provider_hint, "codex");
  EXPECT_EQ(seen->source, "ac");
  EXPECT_EQ(seen->caller, "_converge_one");
  EXPECT_FALSE(seen->verb || seen->brief || seen->target_harness) << "converge overrides nothing";
  EXPECT_EQ(seen->claim_key, "dispatch:ab-7e57");
  EXPECT_EQ(seen->claim_holder, own_holder());
  ASSERT_TRUE(during) << "the claim is held while the launch is prepared";
  EXPECT_EQ(during->holder, own_holder());
  // Both context parts appear, mission first, because both inputs are set.
  EXPECT_EQ(during->reason, "converge dispatch (mission E1) (dep of ab-c105) for ab-7e57");
  auto ev = w.events("advance_dispatched");
  ASSERT_EQ(ev.size(), 1u);
  // The receipt has no verb_source, so the event shows the default "field-absent". The note lines
  // are journaled under `notes`, and brief comes last because it is added after the context.
  EXPECT_EQ(ev[0]["data"].dump(), R"({"node_id":"ab-7e57","short_id":"k3x9q2","agent_name":"w-9",)"
                                  R"("cross_project":true,"verb":"/target","verb_source":"field-absent",)"
                                  R"("notes":["one",4,"two"],"closed_node_id":"ab-c105","mission":"E1",)"
                                  R"("rank":"3","brief":"inline"})");
}

TEST(Converge, ABareReceiptTakesTheDefaultsAndPrintsNothing) {
  ConvergeWorld w;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest&) -> SpawnAnswer {
    // Both fields have the wrong type on purpose. The numeric substrate is left out of the result,
    // and the notes string reaches the event unchanged but adds no note to the result.
    return advance_dispatch::Spawned{"c0ffee", Json{{"substrate", 7}, {"notes", "not a list"}}};
  });
  ::testing::internal::CaptureStderr();
  auto r = converge_one(w.inputs(kNode));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.render(), (std::vector<std::string>{"dispatched ab-7e57 short_id=c0ffee"}));
  EXPECT_FALSE(r.substrate);
  // The absent agent name becomes null and the absent verb "builtin", while brief has no default
  // and so no key.
  EXPECT_EQ(w.events("advance_dispatched")[0]["data"].dump(),
            R"({"node_id":"ab-7e57","short_id":"c0ffee","agent_name":null,"cross_project":false,"verb":"builtin",)"
            R"("verb_source":"field-absent","notes":"not a list"})");
}

// The second case is the one to keep in mind: a slug key holding null still wins over the title,
// and the label ends up empty.
TEST(Converge, TheLabelIsTheSlugWhenTheKeyExistsElseTheTitle) {
  struct Case {
    std::string name;
    Json node;
    std::optional<std::string> label;
  };
  for (const Case& c : std::vector<Case>{
           {"a slug", {{"id", "ab-1"}, {"slug", "the-slug"}, {"title", "T"}}, "the-slug"},
           {"a null slug hides the title", {{"id", "ab-1"}, {"slug", nullptr}, {"title", "T"}}, std::nullopt},
           {"no slug key", {{"id", "ab-1"}, {"title", "T"}}, "T"},
           {"a title of another type", {{"id", "ab-1"}, {"title", 5}}, std::nullopt},
       }) {
    ConvergeWorld w;
    std::optional<advance_dispatch::SpawnRequest> seen;
    // All cases use the id ab-1, and converge_one does not release the claim on success. The
    // callback therefore releases it, or the next case would be skipped as already claimed.
    dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
      seen = req;
      (void)claim_store::release(req.claim_key, req.claim_holder, std::nullopt, std::nullopt);  // as the launch does
      return advance_dispatch::Spawned{"abc123", Json::object()};
    });
    converge_one(w.inputs(c.node));
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->title, c.label) << c.name;
  }
}

TEST(Converge, TheGateSkipsBeforeAnyClaim) {
  struct Case {
    std::string name;
    bool walker;
    std::string reason;
    // How many dispatch_claim_observed events the gate may cause. A live walker ends the gate
    // before the node's claims are looked at, hence 0 in the second case.
    std::size_t observations;
  };
  for (const Case& c : std::vector<Case>{
           {"a dispatch claim live elsewhere", false, "already-claimed", 1},
           {"a live walker, whatever the claims", true, "walker-live", 0},
       }) {
    ConvergeWorld w;
    // The cases share one test tree, so the journal of the case before has to go for the count of
    // exactly one skip event to hold.
    fs::remove_all(w.journal.parent_path());
    // The claim taken in the first case may still be held in the second, so it is taken only when
    // absent; hold() would fail on a claim it cannot acquire.
    if (!record_of("dispatch:ab-7e57")) hold("dispatch:ab-7e57", "advance:other");
    // The walker claim is keyed by the project root and also stored under it, unlike the dispatch
    // claim, which uses the default place.
    if (c.walker) hold("walker:" + w.root.string(), "walk:1", w.root);
    int spawns = 0;
    dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest&) -> SpawnAnswer {
      ++spawns;
      return advance_dispatch::Spawned{"x", Json::object()};
    });
    ConvergeInputs in = w.inputs(kNode);
    in.mission = "E1";
    auto r = converge_one(in);
    EXPECT_EQ(r.decision, "skipped") << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(spawns, 0) << c.name;
    // The other holder's claim must survive the skip untouched.
    EXPECT_EQ(record_of("dispatch:ab-7e57")->holder, "advance:other") << c.name;
    EXPECT_EQ(w.events("dispatch_claim_observed").size(), c.observations) << c.name;
    auto ev = w.events("advance_skipped");
    ASSERT_EQ(ev.size(), 1u) << c.name;
    // The optional keys retry_at, exit_code and detail are absent, not null, when the skip has no
    // such value.
    EXPECT_EQ(ev[0]["data"].dump(), R"({"reason":")" + c.reason + R"(","node_id":"ab-7e57","mission":"E1"})");
  }
}

// The id is the number 12, which text_of does not accept, so the node runs under an empty id and
// the claim key is the bare prefix. The gate returns before it looks at claims, so no observation
// is journaled.
TEST(Converge, ANodeWithoutAnIdConvergesUnderTheEmptyIdWithoutObservation) {
  ConvergeWorld w;
  std::optional<advance_dispatch::SpawnRequest> seen;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    seen = req;
    return advance_dispatch::Spawned{"abc123", Json::object()};
  });
  auto r = converge_one(w.inputs(Json{{"id", 12}, {"title", "T"}}));
  EXPECT_EQ(r.decision, "dispatched");
  EXPECT_EQ(r.node_id, "");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->claim_key, "dispatch:");
  EXPECT_TRUE(w.events("dispatch_claim_observed").empty());
}

TEST(Converge, SpawnFailuresReleaseTheClaim) {
  struct Case {
    std::string name;
    advance::SpawnFailure failure;
    std::string decision, reason, event_data;
    std::optional<std::int32_t> exit_code;
  };
  advance::SpawnFailure gate;
  gate.exit_code = 78;
  // The prefix up to and including the last space has 23 characters, so a cut at 200 leaves 177 of
  // the 300 x in the event. The result keeps all of them.
  gate.detail = "spawn-gate: slots full " + std::string(300, 'x');
  gate.retry = advance::RetryAt{12.5};
  gate.cls = advance::SpawnFailure::Class::slot_queue;
  advance::SpawnFailure claimed;
  claimed.retry = advance::RetryClaimed{};
  claimed.message = "taken elsewhere";
  // Has an exit code and a detail beginning like a gate line, yet must not count as a refusal. The
  // result then carries no exit code either.
  advance::SpawnFailure sandbox;
  sandbox.exit_code = 85;
  sandbox.detail = "spawn-gate: not the probe";
  sandbox.message = "spawn exited 85";
  advance::SpawnFailure huge;
  // Each é takes two bytes in UTF-8. Of the 401 characters the event keeps 400, that is 398 e and
  // two é, which shows that the cut counts characters and not bytes.
  huge.message = std::string(398, 'e') + "\u00e9\u00e9\u00e9";
  // The shared middle part of the expected events: the context follows node_id, with
  // closed_node_id before mission.
  const std::string ctx = R"("node_id":"ab-7e57","closed_node_id":"ab-c105","mission":"E1")";
  for (const Case& c : std::vector<Case>{
           {"a slot-queue refusal", gate, "skipped", "capacity-refused",
            R"({"reason":"capacity-refused",)" + ctx + R"(,"retry_at":12.5,"exit_code":78,"detail":"spawn-gate: slots full )" +
                std::string(177, 'x') + R"("})",
            78},
           {"the claimed state", claimed, "skipped", "already-claimed", R"({"reason":"already-claimed",)" + ctx + "}",
            std::nullopt},
           {"exit 85 that only looks like the gate", sandbox, "failed", "spawn-failed",
            "{" + ctx + R"(,"error":"spawn exited 85"})", std::nullopt},
           {"a message over 400 characters", huge, "failed", "spawn-failed",
            "{" + ctx + R"(,"error":")" + std::string(398, 'e') + "\u00e9\u00e9" + R"("})", std::nullopt},
       }) {
    ConvergeWorld w;
    fs::remove_all(w.journal.parent_path());
    std::optional<claims::ClaimRecord> during;
    dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
      during = record_of(req.claim_key);
      return Err(c.failure);
    });
    ConvergeInputs in = w.inputs(kNode);
    in.mission = "E1";
    in.closed_node_id = "ab-c105";
    auto r = converge_one(in);
    EXPECT_EQ(r.decision, c.decision) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    // Together with the next check this shows that the claim was held during the launch and gone
    // after it, for skips and failures alike.
    ASSERT_TRUE(during) << c.name;
    EXPECT_FALSE(record_of("dispatch:ab-7e57")) << c.name << ": released after the failure";
    // The result names its own event type, so one lookup serves both the skipped and the failed
    // cases.
    auto ev = w.events(r.event);
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0]["data"].dump(), c.event_data) << c.name;
    if (c.decision == "failed") {
      EXPECT_EQ(r.detail, c.failure.message) << c.name << ": the result keeps it whole";
    }
    if (c.exit_code) {
      EXPECT_EQ(r.detail, c.failure.detail) << c.name;
    }
  }
}

TEST(Converge, TheRealLaunchDispatchesThroughTheStandIn) {
  ConvergeWorld w;
  // The program's own verbs (the route slot, the territory verdict) answer nothing useful at once.
  fs::path own = t::tree() / "own.sh";
  t::write_file(own, "#!/bin/sh\necho '{}'\n");
  fs::permissions(own, fs::perms::owner_all);
  // Replaces the program's own executable with the script above, so calls to its verbs end at once
  // with an empty object.
  at::OwnProgramScope own_program(own.string());
  Json node = kNode;
  // The key has to be present, though its value may be null: the verb then comes out as "/target",
  // as checked below. The next test shows the refusal when the key is absent.
  node["dispatch_verb"] = nullptr;
  node["difficulty"] = "low";
  node["model"] = "opus";
  t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", "{\"short_id\":\"c0ffee\"}\n");
  auto r = converge_one(w.inputs(node));
  ASSERT_EQ(r.decision, "dispatched") << r.detail.value_or("");
  EXPECT_EQ(r.short_id, "c0ffee");
  auto spawned = w.events("dispatch_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["data"]["caller"], "_converge_one");
  auto d = w.events("advance_dispatched");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["data"]["verb"], "/target");
  // converge_one does not release after a success, so the claim was given up on the launch's side.
  EXPECT_FALSE(record_of("dispatch:ab-7e57"));
}

TEST(Converge, ARefusedResolutionFailsWithNothingLaunched) {
  ConvergeWorld w;
  auto r = converge_one(w.inputs(kNode));  // no dispatch_verb key
  EXPECT_EQ(r.decision, "failed");
  EXPECT_EQ(r.reason, "spawn-failed");
  EXPECT_NE(r.detail->find("carries no dispatch_verb key"), std::string::npos) << *r.detail;
  // The claim is taken before the launch resolves the node, so even a refusal this early has to
  // give it back.
  EXPECT_FALSE(record_of("dispatch:ab-7e57"));
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl"));
}

}  // namespace
}  // namespace jiv::backlog::advance_pass::converge_test
