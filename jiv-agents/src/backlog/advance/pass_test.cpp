#include "backlog/advance/pass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/testing/seams.h"
#include <fcntl.h>
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_pass {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
namespace dt = advance_dispatch::testing;
using Json = nlohmann::ordered_json;

// One pass's world: the selection answer, the journal and its ticks, the claims.
struct PassWorld {
  fs::path journal = t::tree() / "j/events.jsonl";
  t::EnvScope env{{{"JIV_EVENTS_PATH", journal.string()},
                   {"JIV_AUTO_CONTINUE", "1"},
                   {"JIV_CONTROL_PLANE_SCHEDULER", std::nullopt},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  at::OwnProgramScope own{[] {
    fs::path p = t::tree() / "own.sh";
    t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "own.log").string() + "\"\ncat \"" +
                         (t::tree() / "answer").string() + "\"\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};
  at::CwdScope cwd{t::tree() / "work"};

  void next(const Json& node) {
    t::write_file(t::tree() / "answer", Json{{"status", "ok"}, {"answer", node}}.dump());
  }
  std::vector<Json> events(const std::string& type = "") const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (type.empty() || r.type == type) out.push_back(Json::parse(r.line));
    return out;
  }
  std::vector<Json> ticks() const {
    std::vector<Json> out;
    std::string all = t::read_file(journal);
    size_t s = 0;
    while (s < all.size()) {
      size_t nl = all.find('\n', s);
      out.push_back(Json::parse(all.substr(s, nl - s)));
      s = nl + 1;
    }
    return out;
  }
};


AdvanceOptions opts_with(const std::function<void(AdvanceOptions&)>& set) {
  AdvanceOptions o;
  set(o);
  return o;
}

const Json kNode = Json{{"id", "ab-1a2b"}, {"title", "t"}, {"_resolved_cwd", (t::tree() / "work").string()}};

void hold(const std::string& key, const std::string& holder) {
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  o.pid = static_cast<std::int32_t>(::getppid());
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

std::optional<std::string> holder_of(const std::string& key) {
  auto rec = claims::status(key, std::nullopt).second;
  return rec ? std::optional<std::string>(rec->holder) : std::nullopt;
}

TEST(AdvancePass, DisabledUnderTheMasterSwitchCarriesRankAutonomy) {
  PassWorld w;
  t::write_file(t::tree() / "cfg.yaml", "autonomy: {enabled: false}\n");
  t::EnvScope cfg("JIV_CONFIG", (t::tree() / "cfg.yaml").string());
  w.next(kNode);
  auto r = advance(AdvanceOptions{});
  EXPECT_EQ(r.render(), (std::vector<std::string>{"skipped reason=disabled"}));
  auto ev = w.events("advance_skipped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"].dump(), R"({"reason":"disabled","rank":"autonomy"})");
  auto ticks = w.ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["type"], "control_plane_tick");
  EXPECT_EQ(ticks[0]["source"], "daemon");
  EXPECT_EQ(ticks[0]["data"].dump(), R"({"arm":"auto_continue","scheduler":"session","acted":0,"interval_s":1800,)"
                                     R"("skip_reason":"disabled","detail":"closed=- node=- reason=disabled"})");
  EXPECT_EQ(t::read_file(t::tree() / "own.log"), "") << "no selection child runs when disabled";
}

TEST(AdvancePass, SkipsBeforeAnyClaim) {
  struct Case {
    std::string name;
    std::string answer;
    std::string reason;
    std::optional<std::string> detail;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing ready", R"({"status":"ok","answer":null})", "no-work", std::nullopt},
           {"a node without an id", R"({"status":"ok","answer":{"title":"x"}})", "no-work", std::nullopt},
           {"unmeasured", R"({"status":"unmeasured","detail":"roster"})", "select-unmeasured",
            "select-read next: unmeasured: roster"},
           {"an error", R"({"status":"error","detail":"boom"})", "next-error", "select-read next: boom"},
       }) {
    PassWorld w;
    t::write_file(t::tree() / "answer", c.answer);
    auto r = advance(opts_with([](AdvanceOptions& o) {
      o.closed = "ab-0c0d";
      o.project = "p";
    }));
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    auto ev = w.events("advance_skipped");
    ASSERT_EQ(ev.size(), 1u) << c.name;
    Json want{{"reason", c.reason}, {"rank", "env"}, {"closed_node_id", "ab-0c0d"}};
    if (c.detail) want["detail"] = *c.detail;
    EXPECT_EQ(ev[0]["data"], want) << c.name;
    std::string tick = "closed=ab-0c0d node=- reason=" + c.reason + (c.detail ? " detail=" + *c.detail : "");
    EXPECT_EQ(w.ticks().back()["data"]["detail"], tick) << c.name;
    EXPECT_EQ(t::read_file(t::tree() / "own.log"), "select-read next --project p\n");
    fs::remove_all(t::tree() / "j");
    fs::remove(t::tree() / "own.log");
  }
}

TEST(AdvancePass, ALiveWalkerStandsThePassDown) {
  PassWorld w;
  fs::path repo = t::tree() / "repo";
  ASSERT_EQ(at::sh(t::tree(), "git init -q repo"), 0);
  at::CwdScope in(repo);
  w.next(kNode);
  hold("walker:" + fs::canonical(repo).string(), "walk:1");
  EXPECT_EQ(advance(AdvanceOptions{}).reason, "walker-live");
  EXPECT_EQ(t::read_file(t::tree() / "own.log"), "");
}

TEST(AdvancePass, ABlockedNodeIsSkippedWithTheGuardsReason) {
  PassWorld w;
  w.next(kNode);
  hold("node:ab-1a2b", "target-session:other");
  auto r = advance(AdvanceOptions{});
  EXPECT_EQ(r.render(),
            (std::vector<std::string>{"skipped ab-1a2b reason=held: claim live held by target-session:other"}));
  EXPECT_EQ(w.events("dispatch_claim_observed").size(), 1u);
  EXPECT_EQ(w.events("advance_skipped")[0]["data"]["node_id"], "ab-1a2b");
}

TEST(AdvancePass, AClaimOfAnotherHolderIsAlreadyClaimedAndLeftAlone) {
  PassWorld w;
  w.next(kNode);
  hold("dispatch:ab-1a2b", "advance:other");
  int spawns = 0;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest&) -> Result<advance_dispatch::Spawned, advance::SpawnFailure> {
    ++spawns;
    return advance_dispatch::Spawned{"x", Json::object()};
  });
  EXPECT_EQ(advance(AdvanceOptions{}).reason, "already-claimed");
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(holder_of("dispatch:ab-1a2b"), "advance:other");
}

TEST(AdvancePass, AQuotaDeferralTakesNoClaim) {
  PassWorld w;
  w.next(kNode);
  dt::RouteScope route([](const std::string& provider) {
    quota_route::AutonomousRoute r;
    r.until = 1700000000.5;
    r.action = "defer";
    r.reason = "window full";
    r.provider = provider;
    r.state = "low";
    return r;
  });
  auto r = advance(opts_with([](AdvanceOptions& o) { o.provider = " codex "; }));
  EXPECT_EQ(r.reason, "quota-deferred");
  EXPECT_EQ(w.events("advance_skipped")[0]["data"].dump(),
            R"({"reason":"quota-deferred","rank":"env","node_id":"ab-1a2b","provider":"codex","retry_at":1700000000.5})");
  EXPECT_FALSE(holder_of("dispatch:ab-1a2b"));
}

TEST(AdvancePass, ARefusedResolutionFailsAndReleasesTheClaim) {
  PassWorld w;
  w.next(kNode);  // a projection without the dispatch_verb key
  auto r = advance(AdvanceOptions{});
  EXPECT_EQ(r.decision, "failed");
  EXPECT_EQ(r.render(), (std::vector<std::string>{"failed ab-1a2b reason=spawn-failed"}));
  const std::string msg =
      "refusing to dispatch ab-1a2b: the node dict this caller passed carries no dispatch_verb key; the projection "
      "feeding this dispatcher is lossy; fix the projection, not the node.";
  EXPECT_EQ(r.detail, msg);
  EXPECT_EQ(w.events("advance_failed")[0]["data"].dump(),
            R"({"node_id":"ab-1a2b","error":")" + msg + R"(","rank":"env"})");
  EXPECT_EQ(w.ticks().back()["data"]["skip_reason"], "spawn-failed");
  EXPECT_EQ(w.ticks().back()["data"]["detail"], "closed=- node=ab-1a2b error=" + msg);
  EXPECT_FALSE(holder_of("dispatch:ab-1a2b"));
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl")) << "nothing is launched on a refusal";
}

TEST(AdvancePass, ALaunchedWorkerIsDispatched) {
  PassWorld w;
  Json node = kNode;
  node["dispatch_verb"] = nullptr;
  node["difficulty"] = "low";
  node["model"] = "opus";
  w.next(node);
  t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", "{\"short_id\":\"c0ffee\"}\n");
  auto r = advance(AdvanceOptions{});
  ASSERT_EQ(r.decision, "dispatched") << r.detail.value_or("");
  EXPECT_EQ(r.short_id, "c0ffee");
  auto spawned = w.events("dispatch_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["data"]["caller"], "advance");
  EXPECT_EQ(spawned[0]["data"]["command"], "/target --no-merge ab-1a2b");
  auto dispatched = w.events("advance_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  const Json& d = dispatched[0]["data"];
  EXPECT_EQ(d["short_id"], "c0ffee");
  EXPECT_EQ(d["agent_name"], spawned[0]["data"]["agent_name"]);
  EXPECT_EQ(d["verb"], "/target");
  EXPECT_EQ(d["verb_source"], "none-declared");
  EXPECT_EQ(d["brief"], "none");
  EXPECT_EQ(d["notes"], Json::array());
  EXPECT_FALSE(holder_of("dispatch:ab-1a2b"));
}

TEST(AdvancePass, SpawnFailuresAfterTheClaim) {
  struct Case {
    advance::SpawnFailure failure;
    std::string decision, reason;
    std::optional<std::int32_t> exit_code;
  };
  advance::SpawnFailure gate;
  gate.exit_code = 78;
  gate.detail = "spawn-gate: slots full";
  gate.retry = advance::RetryAt{12.5};
  gate.cls = advance::SpawnFailure::Class::slot_queue;
  advance::SpawnFailure claimed;
  claimed.retry = advance::RetryClaimed{};
  claimed.message = "taken elsewhere";
  advance::SpawnFailure sandbox;
  sandbox.exit_code = 85;
  sandbox.detail = "spawn-gate: not the probe";
  sandbox.message = "spawn exited 85";
  advance::SpawnFailure huge;
  huge.message = std::string(5000, 'e');
  for (const Case& c : std::vector<Case>{{gate, "skipped", "capacity-refused", 78},
                                         {claimed, "skipped", "already-claimed", std::nullopt},
                                         {sandbox, "failed", "spawn-failed", std::nullopt},
                                         {huge, "failed", "spawn-failed", std::nullopt}}) {
    PassWorld w;
    w.next(kNode);
    std::optional<std::string> held_during;
    dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req)
                             -> Result<advance_dispatch::Spawned, advance::SpawnFailure> {
      held_during = holder_of(req.claim_key);
      return Err(c.failure);
    });
    auto r = advance(AdvanceOptions{});
    EXPECT_EQ(r.decision, c.decision) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(held_during, "advance:" + std::to_string(::getpid())) << "the claim is the pass's during the launch";
    EXPECT_FALSE(holder_of("dispatch:ab-1a2b")) << "released after the failure";
    if (c.exit_code) {
      EXPECT_EQ(w.events("advance_skipped")[0]["data"].dump(),
                R"({"reason":"capacity-refused","rank":"env","node_id":"ab-1a2b","retry_at":12.5,"exit_code":78,)"
                R"("detail":"spawn-gate: slots full"})");
    }
    if (c.failure.message.size() == 5000) {
      EXPECT_EQ(w.events("advance_failed").back()["data"]["error"].get<std::string>().size(), 400u);
      EXPECT_EQ(r.detail->size(), 5000u);
      EXPECT_EQ(w.ticks().back()["data"]["detail"].get<std::string>().size(), 4000u);
    }
    if (c.reason == "already-claimed") {
      EXPECT_EQ(r.detail, "taken elsewhere");
    }
  }
}

TEST(AdvancePass, ACutoverDispatchJournalsTheFailoverFirst) {
  PassWorld w;
  t::EnvScope sched("JIV_CONTROL_PLANE_SCHEDULER", " cron ");
  Json node = kNode;
  node["slug"] = nullptr;
  node["dispatch_verb"] = "/target";
  node["model"] = "opus";
  w.next(node);
  dt::RouteScope route([](const std::string&) {
    quota_route::AutonomousRoute r;
    r.action = "cutover";
    r.reason = "exhausted-cutover";
    r.provider = "claude";
    r.destination = "codex-work";
    r.cli = "codex";
    r.state = "exhausted";
    r.defer = true;
    return r;
  });
  std::optional<advance_dispatch::SpawnRequest> seen;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req)
                           -> Result<advance_dispatch::Spawned, advance::SpawnFailure> {
    seen = req;
    return advance_dispatch::Spawned{
        "abc123", Json{{"agent_name", "w-1"}, {"note", {"first", 7, "second"}}, {"kingless", true}, {"substrate", "thread"}}};
  });
  fs::path nudge = t::tree() / "home/.jiv/state/active-backlog-nudge";
  t::write_file(nudge, "");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, nudge.c_str(), old, 0), 0);
  ::testing::internal::CaptureStderr();
  auto r = advance(opts_with([](AdvanceOptions& o) {
    o.closed = "ab-0c0d";
    o.verbose = true;
  }));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->title) << "a null slug is no title, and hides the title";
  EXPECT_EQ(seen->model, "opus");
  EXPECT_EQ(seen->provider_hint, "codex");
  EXPECT_EQ(seen->target_harness, "codex");
  EXPECT_EQ(seen->verb, "/target");
  EXPECT_EQ(seen->caller, "advance");
  auto all = w.events();
  std::vector<std::string> types;
  // The claim store journals its own audit events beside them.
  std::erase_if(all, [](const Json& e) { return e["type"].get<std::string>().rfind("claim_", 0) == 0; });
  for (const auto& e : all) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"dispatch_claim_observed", "dispatch_failover", "advance_dispatched"}));
  EXPECT_EQ(all[1]["data"].dump(), R"({"node_id":"ab-1a2b","from":"claude","to":"codex-work","harness_to":"codex",)"
                                   R"("window":"","reason":"exhausted-cutover"})");
  EXPECT_EQ(all[2]["data"].dump(), R"({"node_id":"ab-1a2b","short_id":"abc123","agent_name":"w-1","verb":"builtin",)"
                                   R"("verb_source":"field-absent","brief":"none","rank":"env",)"
                                   R"("notes":["first",7,"second"],"closed_node_id":"ab-0c0d"})");
  EXPECT_EQ(err, "advance: dispatched ab-1a2b -> target worker abc123 (verb=builtin source=field-absent brief=none)\n");
  auto tick = w.ticks().back()["data"];
  EXPECT_EQ(tick["acted"], 1);
  EXPECT_EQ(tick["scheduler"], "cron");
  EXPECT_TRUE(tick["skip_reason"].is_null());
  EXPECT_EQ(tick["detail"], "closed=ab-0c0d node=ab-1a2b worker=abc123 kingless");
  EXPECT_EQ(r.render(), (std::vector<std::string>{"dispatched ab-1a2b short_id=abc123", "advance: first",
                                                  "advance: second"}));
  EXPECT_EQ(r.substrate, "thread");
  struct stat st {};
  ASSERT_EQ(::stat(nudge.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000) << "the nudge moves the sentinel's time";
}

TEST(AdvancePass, TickAndNudgeFilesAreOwnerOnly) {
  PassWorld w;
  t::UmaskScope open_umask(0);
  t::EnvScope e("JIV_EVENTS_PATH", std::nullopt);
  write_tick(false, std::string("no-work"), "node=- reason=no-work", std::nullopt);
  fs::path tick = t::tree() / "home/.jiv/events.jsonl";
  EXPECT_EQ(t::mode_of(tick) & 0777, 0600u);
  touch_nudge();
  EXPECT_EQ(t::mode_of(*nudge_path()) & 0777, 0600u);
  EXPECT_EQ(t::mode_of(nudge_path()->parent_path()) & 0777, 0700u);
}

}  // namespace
}  // namespace jiv::backlog::advance_pass
