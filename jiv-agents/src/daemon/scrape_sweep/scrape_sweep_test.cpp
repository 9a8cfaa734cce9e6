#include "daemon/scrape_sweep/scrape_sweep.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "daemon/context/registry_access.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mux/records/records.h"
#include "registry/state/update.h"

namespace jiv::scrape {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using state::AgentStatus;
using state::ScreenStateReport;

ScreenStateReport report(std::string state, std::string rule, uint64_t seq, std::string at,
                         std::optional<uint64_t> ttl = kReportTtlMs) {
  ScreenStateReport r;
  r.state = std::move(state);
  r.rule = std::move(rule);
  r.seq = seq;
  r.at = std::move(at);
  r.ttl_ms = ttl;
  return r;
}

proto::AnswerablePrompt prompt(std::string text) {
  proto::AnswerablePrompt p;
  p.prompt = std::move(text);
  p.options = {proto::AnswerOption{"1", "Yes", {'1'}}, proto::AnswerOption{"2", "No", {'2'}}};
  p.region_lines = 3;
  return p;
}

std::optional<state::JsonBox> boxed(const proto::AnswerablePrompt& p) {
  return state::JsonBox(*json_text::parse(proto::records::to_text(p)));
}

constexpr uint64_t kNow = 1'800'000'000;

TEST(ScrapeDecide, TheRuleOfChangeAndRefresh) {
  const std::string now = time_text::rfc3339_like_from_secs(kNow);
  const std::string at60 = time_text::rfc3339_like_from_secs(kNow - 60);
  const std::string at61 = time_text::rfc3339_like_from_secs(kNow - 61);
  const std::string future = time_text::rfc3339_like_from_secs(kNow + 30);
  auto with_prompt = [](ScreenStateReport r, const proto::AnswerablePrompt& p) {
    r.answerable = boxed(p);
    return r;
  };
  struct Case {
    const char* name;
    std::optional<ScreenStateReport> prior;
    std::optional<Verdict> verdict;
    std::optional<proto::AnswerablePrompt> answerable;
    std::optional<ScreenStateReport> want;
  };
  const Verdict working{"busy_word", "working", false};
  const Verdict other_rule{"spinner", "working", false};
  const Verdict blocked{"ask", "blocked", false};
  const Verdict pager{"pager", "idle", true};
  const std::vector<Case> cases = {
      {"no verdict leaves the row", report("working", "busy_word", 4, at61), std::nullopt, std::nullopt, std::nullopt},
      {"first report starts at 1", std::nullopt, working, std::nullopt, report("working", "busy_word", 1, now)},
      {"same at exactly 60 s is kept", report("working", "busy_word", 4, at60), working, std::nullopt, std::nullopt},
      {"same at 61 s is refreshed", report("working", "busy_word", 4, at61), working, std::nullopt,
       report("working", "busy_word", 5, now)},
      {"an at from the future is fresh", report("working", "busy_word", 4, future), working, std::nullopt,
       std::nullopt},
      {"a fractional at is stale", report("working", "busy_word", 4, "2027-01-15T08:00:00.5Z"), working,
       std::nullopt, report("working", "busy_word", 5, now)},
      {"a rule change alone waits for the refresh", report("working", "busy_word", 4, at60), other_rule,
       std::nullopt, std::nullopt},
      {"the refresh carries the new rule", report("working", "busy_word", 4, at61), other_rule, std::nullopt,
       report("working", "spinner", 5, now)},
      {"a new state word is written at once", report("working", "busy_word", 4, now), blocked, std::nullopt,
       report("blocked", "ask", 5, now)},
      {"a prompt that appears is written at once", report("blocked", "ask", 2, now), blocked, prompt("Go?"),
       with_prompt(report("blocked", "ask", 3, now), prompt("Go?"))},
      {"the same prompt is kept", with_prompt(report("blocked", "ask", 2, now), prompt("Go?")), blocked,
       prompt("Go?"), std::nullopt},
      {"a changed prompt is written at once", with_prompt(report("blocked", "ask", 2, now), prompt("Go?")), blocked,
       prompt("Stop?"), with_prompt(report("blocked", "ask", 3, now), prompt("Stop?"))},
      {"a skipping rule without a report does nothing", std::nullopt, pager, std::nullopt, std::nullopt},
      {"a skipping rule keeps a fresh report", report("working", "busy_word", 4, at60), pager, std::nullopt,
       std::nullopt},
      {"a skipping rule re-stamps a stale report, keeping the rest",
       with_prompt(report("blocked", "ask", 4, at61, 9000), prompt("Go?")), pager, prompt("Other?"),
       with_prompt(report("blocked", "ask", 5, now, 9000), prompt("Go?"))},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.prior, c.verdict, c.answerable, kNow, now), c.want) << c.name;
}

state::RegistryEntry pane_row(std::string name, std::string harness, std::string session, uint64_t pane,
                              AgentStatus status = AgentStatus::Busy) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.cwd = "/w";
  r.harness = std::move(harness);
  r.log_path = "/w/" + r.name + ".log";
  r.status = status;
  r.mux = state::MuxRef{std::move(session), pane};
  return r;
}

TEST(ScrapeTargets, RunningRowsWithAPaneAndNoHookReport) {
  state::Registry reg;
  const std::vector<std::pair<AgentStatus, bool>> statuses = {
      {AgentStatus::Spawning, true},  {AgentStatus::Ready, true},       {AgentStatus::Idle, true},
      {AgentStatus::Busy, true},      {AgentStatus::Live, true},        {AgentStatus::Restarting, true},
      {AgentStatus::Orphaned, false}, {AgentStatus::Failed, false},     {AgentStatus::Exited, false},
      {AgentStatus::PermanentDead, false}};
  std::vector<std::string> want;
  for (size_t i = 0; i < statuses.size(); ++i) {
    reg.agents.push_back(pane_row("s" + std::to_string(i), "claude", "main", i + 1, statuses[i].first));
    if (statuses[i].second) want.push_back("s" + std::to_string(i));
  }
  auto no_pane = pane_row("no-pane", "claude", "main", 1);
  no_pane.mux.reset();
  auto hooked = pane_row("hooked", "claude", "main", 1);
  hooked.inside_leg = state::InsideLegReport{};
  auto legacy = pane_row("legacy", "", "ops", 9);
  legacy.legacy_provider = "codex";
  legacy.screen_state = report("working", "r", 3, "2027-01-01T00:00:00Z");
  reg.agents.push_back(no_pane);
  reg.agents.push_back(hooked);
  reg.agents.push_back(legacy);
  want.push_back("legacy");

  auto got = scrape_targets(reg);
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(g.name);
  EXPECT_EQ(names, want);
  const auto& last = got.back();
  EXPECT_EQ(last.harness_key, "codex");
  EXPECT_EQ(last.mux_session, "ops");
  EXPECT_EQ(last.pane_id, 9u);
  EXPECT_EQ(last.prior, legacy.screen_state);
}

// The mutation re-checks each planned update against the row as the transaction
// sees it: rows changed since the sweep's read are left alone or cleared.
TEST(ScrapeCommit, UpdatesAreReCheckedAgainstTheRowsAsTheyNowStand) {
  const auto blocked = report("blocked", "ask", 2, "2027-01-01T00:00:00Z");
  state::Registry reg;
  auto moved = pane_row("moved", "probe", "main", 4);  // planned for pane 1
  auto resession = pane_row("resession", "probe", "ops", 2);
  auto unmuxed = pane_row("unmuxed", "probe", "main", 3);
  unmuxed.mux.reset();
  auto hooked = pane_row("hooked", "probe", "main", 5);
  hooked.inside_leg = state::InsideLegReport{};
  hooked.screen_state = report("working", "busy_word", 1, "2027-01-01T00:00:00Z");
  auto hooked_bare = pane_row("hooked-bare", "probe", "main", 6);
  hooked_bare.inside_leg = state::InsideLegReport{};
  auto already = pane_row("already", "probe", "main", 7);
  already.screen_state = report("blocked", "older", 1, "2027-01-01T00:00:00Z");
  reg.agents = {moved, resession, unmuxed, hooked, hooked_bare, already, pane_row("turns", "probe", "main", 8)};
  const std::vector<Update> updates = {
      {"moved", "main", 1, blocked},      {"resession", "main", 2, blocked}, {"unmuxed", "main", 3, blocked},
      {"hooked", "main", 5, blocked},     {"hooked-bare", "main", 6, blocked}, {"already", "main", 7, blocked},
      {"turns", "main", 8, blocked},      {"missing", "main", 9, blocked},
  };
  std::vector<std::pair<std::string, std::string>> notices;
  auto applied = apply_updates(reg, updates, true, notices);
  EXPECT_EQ(applied, (std::vector<Applied>{Applied::skipped, Applied::skipped, Applied::skipped, Applied::cleared,
                                           Applied::skipped, Applied::planned, Applied::planned, Applied::skipped}));
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{"turns", "ask"}}))
      << "judged against the committed row: `already` was blocked inside the transaction";
  EXPECT_EQ(reg.find("moved")->screen_state, std::nullopt);
  EXPECT_EQ(reg.find("hooked")->screen_state, std::nullopt);
  EXPECT_EQ(reg.find("already")->screen_state, blocked);
  EXPECT_EQ(reg.find("turns")->screen_state, blocked);

  state::Registry quiet;
  quiet.agents = {pane_row("turns", "probe", "main", 8)};
  EXPECT_EQ(apply_updates(quiet, {{"turns", "main", 8, blocked}}, false, notices),
            std::vector<Applied>{Applied::planned});
  EXPECT_TRUE(notices.empty()) << "notices off";
}

// A manifest of our own beside the home, so the screens are ours to write.
constexpr const char* kManifest = R"(
[[rule]]
id = 'ask'
state = 'blocked'
priority = 30
region = 'whole_recent'
gate = { contains = 'BLOCKED' }

[[rule]]
id = 'busy_word'
state = 'working'
priority = 20
region = 'whole_recent'
gate = { contains = 'WORKING' }

[[rule]]
id = 'pager'
state = 'idle'
priority = 10
region = 'whole_recent'
skip_state_update = true
gate = { contains = '(END)' }
)";

struct Fleet {
  fs::path home_dir = t::tree() / "agents";
  t::EnvScope env{{{"JIV_AGENTS_HOME", home_dir.string()}}};
  t::JivStandIn jiv;
  paths::AgentsHome home = paths::AgentsHome::at(home_dir);
  daemon::Emitter emitter{home_dir / "events.jsonl", "daemon"};
  fs::path answers = t::tree() / "fake" / "answers";

  Fleet() {
    fs::create_directories(home_dir / "manifests");
    t::write_file(home_dir / "manifests" / "probe.toml", kManifest);
  }
  void rows(std::vector<state::RegistryEntry> rows) {
    auto w = state::update_registry(home.registry_json(), [&](state::Registry& reg) { reg.agents = rows; });
    ASSERT_TRUE(w) << w.error().message();
  }
  void panes(const std::string& session, const std::string& list) {
    t::write_file(answers / ("mux-pane-ls-" + session), list);
  }
  void screen(uint64_t pane, const std::string& text) {
    t::write_file(answers / ("mux-pane-read-" + std::to_string(pane)),
                  json_text::Json{{"text", text}}.dump());
  }
  std::map<std::string, std::optional<ScreenStateReport>> states() {
    std::map<std::string, std::optional<ScreenStateReport>> out;
    auto reg = daemon::load_registry_asserted(home.registry_json());
    EXPECT_TRUE(reg);
    if (reg)
      for (const auto& r : reg->agents) out[r.name] = r.screen_state;
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    std::istringstream in(event_store::journal_text(home.events_jsonl(), {"screen_state_change"}));
    for (std::string line; std::getline(in, line);) {
      auto v = json_text::parse(line);
      if (v && v->contains("data")) out.push_back((*v)["data"].dump());
    }
    return out;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(t::read_file(t::tree() / "fake" / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = json_text::parse(line);
      std::string joined;
      for (const auto& a : (*v)["argv"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
};

TEST(ScrapeSweep, NoQualifyingRowRunsNothing) {
  Fleet f;
  auto exited = pane_row("gone", "probe", "main", 1, AgentStatus::Exited);
  exited.screen_state = report("working", "busy_word", 2, "2020-01-01T00:00:00Z");
  f.rows({exited});
  scrape_sweep(f.home, f.emitter, true);
  EXPECT_TRUE(f.calls().empty());
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.states()["gone"], exited.screen_state);
}

TEST(ScrapeSweep, ReadsEachSessionOnceDecidesCommitsThenNotifiesAndJournals) {
  Fleet f;
  auto stale = pane_row("stale", "probe", "main", 2);
  stale.screen_state = report("working", "busy_word", 7, "2020-01-01T00:00:00Z");
  auto vanished = pane_row("vanished", "probe", "main", 3);
  vanished.screen_state = report("working", "busy_word", 4, "2020-01-01T00:00:00Z");
  auto unknown = pane_row("unknown", "nosuch", "main", 1);
  unknown.screen_state = report("working", "busy_word", 4, "2020-01-01T00:00:00Z");
  auto blank = pane_row("blank", "probe", "ops", 5);
  blank.screen_state = report("working", "busy_word", 1, "2020-01-01T00:00:00Z");
  auto broken_list = pane_row("broken", "probe", "down", 6);
  broken_list.screen_state = report("working", "busy_word", 1, "2020-01-01T00:00:00Z");
  f.rows({pane_row("fresh", "probe", "main", 1), stale, vanished, unknown, blank, broken_list,
          pane_row("broken-new", "probe", "down", 8)});
  f.panes("main", R"([{"pane_id":1},{"pane_id":2,"title":"t"},{"pane_id":3}])");
  f.panes("ops", R"([{"pane_id":5}])");
  f.panes("down", "not a list");
  f.screen(1, "line\nBLOCKED: allow?\n");
  f.screen(2, "WORKING\n");
  f.screen(5, "nothing to see\n");  // pane 3 is listed but cannot be read

  scrape_sweep(f.home, f.emitter, true);

  auto st = f.states();
  ASSERT_TRUE(st["fresh"]);
  EXPECT_EQ(st["fresh"]->state, "blocked");
  EXPECT_EQ(st["fresh"]->seq, 1u);
  EXPECT_EQ(st["fresh"]->ttl_ms, kReportTtlMs);
  ASSERT_TRUE(st["stale"]);
  EXPECT_EQ(st["stale"]->seq, 8u);
  EXPECT_NE(st["stale"]->at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(st["vanished"], std::nullopt);
  EXPECT_EQ(st["unknown"], unknown.screen_state) << "no manifest: neither set nor cleared";
  EXPECT_EQ(st["blank"], blank.screen_state) << "a screen no rule matches keeps its report to lapse";
  EXPECT_EQ(st["broken"], std::nullopt);
  EXPECT_EQ(st["broken-new"], std::nullopt);

  const auto calls = f.calls();
  auto count = [&](const std::string& prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("mux pane ls --server main"), 1);
  EXPECT_EQ(count("mux pane ls --server ops"), 1);
  EXPECT_EQ(count("mux pane ls --server down"), 1);
  EXPECT_EQ(count("mux pane read"), 4);  // panes 1, 2, 3 and 5
  // The notice runs detached from the sweep.
  EXPECT_TRUE(t::eventually([&] {
    auto now = f.calls();
    return std::count(now.begin(), now.end(), "inbox notify -- fresh ask") == 1;
  }));

  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            R"({"name":"fresh","state":"blocked","rule":"ask","seq":1,"cleared":false})",
                            R"({"name":"stale","state":"working","rule":"busy_word","seq":8,"cleared":false})",
                            R"({"name":"vanished","state":null,"rule":null,"seq":null,"cleared":true})",
                            R"({"name":"broken","state":null,"rule":null,"seq":null,"cleared":true})",
                        }));

  // The next sweep finds the same screens: nothing is fresh enough to rewrite,
  // the blocked row is not notified again, and the cleared row starts over at 1.
  f.screen(3, "WORKING\n");
  scrape_sweep(f.home, f.emitter, true);
  st = f.states();
  EXPECT_EQ(st["fresh"]->seq, 1u);
  ASSERT_TRUE(st["vanished"]);
  EXPECT_EQ(st["vanished"]->seq, 1u);
  EXPECT_EQ(f.events().size(), 5u);
}

// Which rows are notified is the mutation's (tested above); here, that the sweep
// hands each of them to the operator notice after its commit.
TEST(ScrapeSweep, ARowTurningBlockedIsNotifiedWithItsRule) {
  const std::vector<std::pair<const char*, std::optional<ScreenStateReport>>> cases = {
      {"working to blocked", report("working", "busy_word", 3, "2020-01-01T00:00:00Z")},
      {"first report blocked", std::nullopt},
  };
  for (const auto& [name, prior] : cases) {
    Fleet f;
    auto row = pane_row("a", "probe", "main", 1);
    row.screen_state = prior;
    f.rows({row});
    f.panes("main", R"([{"pane_id":1}])");
    f.screen(1, "BLOCKED\n");
    fs::remove(t::tree() / "fake" / "calls.jsonl");
    scrape_sweep(f.home, f.emitter, true);
    ASSERT_TRUE(f.states()["a"]) << name;
    EXPECT_EQ(f.states()["a"]->state, "blocked") << name;
    EXPECT_TRUE(t::eventually([&] {
      auto calls = f.calls();
      return std::count(calls.begin(), calls.end(), "inbox notify -- a ask") == 1;
    })) << name;
  }
}

TEST(ScrapeSweep, AHungServerIsSkippedWithinItsBoundAndOthersAreRead) {
  Fleet f;
  t::EnvScope hang("FAKE_JIV_HANG_SERVER", "stuck");
  auto stuck = pane_row("stuck", "probe", "stuck", 1);
  stuck.screen_state = report("working", "busy_word", 3, "2020-01-01T00:00:00Z");
  f.rows({stuck, pane_row("ok", "probe", "main", 2)});
  f.panes("main", R"([{"pane_id":2}])");
  f.screen(2, "WORKING\n");
  SweepSetup setup;
  setup.mux_limit = std::chrono::milliseconds(300);
  scrape_sweep(f.home, f.emitter, true, setup);
  auto st = f.states();
  EXPECT_EQ(st["stuck"], stuck.screen_state) << "a hung call is no answer: the report is neither set nor cleared";
  ASSERT_TRUE(st["ok"]);
  EXPECT_EQ(st["ok"]->state, "working");
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            R"({"name":"ok","state":"working","rule":"busy_word","seq":1,"cleared":false})"}));
}

TEST(ScrapeSweep, ABrokenOverrideIsOneEventPerSweepAndTouchesNothing) {
  Fleet f;
  t::write_file(f.home_dir / "manifests" / "bad.toml", "[[rule]\nid = ");
  auto a = pane_row("a", "bad", "main", 1);
  a.screen_state = report("working", "busy_word", 3, "2020-01-01T00:00:00Z");
  f.rows({a, pane_row("b", "bad", "main", 2)});
  f.panes("main", R"([{"pane_id":1},{"pane_id":2}])");
  scrape_sweep(f.home, f.emitter, true);
  scrape_sweep(f.home, f.emitter, true);
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) {
    auto v = json_text::parse(e);
    EXPECT_EQ((*v)["provider"], "bad");
    EXPECT_EQ((*v)["error"].get<std::string>().rfind("manifest is not valid TOML: ", 0), 0u) << e;
  }
  EXPECT_EQ(f.states()["a"], a.screen_state);
  EXPECT_TRUE(f.calls().empty()) << "no pane is read for a harness without a manifest";
}

}  // namespace
}  // namespace jiv::scrape
