#include "daemon/convert/client_resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "daemon/convert/convert.h"
#include "daemon/convert/plan.h"
#include "daemon/convert/server_resume.h"
#include "journal/event_store/journal_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace jiv::convert::client_resume {
namespace {

using claude_roster::ClaudeAgentRow;
using W = std::vector<std::string>;

TEST(ClientResume, OnlyTheFourFlagsAreCarriedWithTheirValues) {
  struct Case {
    W argv;
    W want;
  };
  const std::vector<Case> cases = {
      {{"claude", "--model=opus", "--effort", "high", "-x", "--add-dir"}, {"--model", "opus", "--effort", "high"}},
      {{"claude", "--permission-mode", "plan", "--add-dir", "/a", "--add-dir=/b"},
       {"--permission-mode", "plan", "--add-dir", "/a", "--add-dir", "/b"}},
      {{"--model", "--effort", "low"}, {"--effort", "low"}},
      {{"--model=", "--effort=x=y", "--name=n", "--resume", "s"}, {"--effort", "x=y"}},
      {{"--model", ""}, {"--model", ""}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(carried_flags(c.argv), c.want) << ::testing::PrintToString(c.argv);
  EXPECT_EQ(resume_argv("s-1", {"--model", "opus"}), (W{"--bg", "--resume", "s-1", "--model", "opus"}));
  EXPECT_EQ(resume_argv("s-1", {}), (W{"--bg", "--resume", "s-1"}));
}

ClaudeAgentRow roster_row(std::string short_id, std::optional<std::string> session) {
  auto r = ClaudeAgentRow::make(std::move(short_id), "running");
  r.session_id = std::move(session);
  return r;
}

TEST(ClientResume, TheRelaunchedRowIsProvenByIdOrByBeingTheOnlyNewOne) {
  const auto a = roster_row("aaaa", "s-a"), b = roster_row("bbbb", "s-b"), c = roster_row("cccc", "prev");
  struct Case {
    const char* what;
    W known;
    std::vector<ClaudeAgentRow> rows;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the previous id wins, known or not", {"aaaa", "cccc"}, {a, b, c}, "cccc"},
      {"the one new row", {"aaaa"}, {a, b}, "bbbb"},
      {"two new rows prove nothing", {"aaaa"}, {b, a, roster_row("dddd", "s-d")}, std::nullopt},
      {"nothing new", {"aaaa", "bbbb"}, {a, b}, std::nullopt},
      {"an empty before-list and one row", {}, {b}, "bbbb"},
      {"an empty before-list and two rows", {}, {a, b}, std::nullopt},
      {"an empty roster", {"aaaa"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = relaunched_row(c.known, c.rows, "prev");
    EXPECT_EQ(got ? std::optional(got->short_id) : std::nullopt, c.want) << c.what;
  }
}

TEST(ClientResume, TheSessionIdVerdict) {
  struct Case {
    std::optional<std::string> reported;
    bool allow, teamed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"prev", false, true, "same"},
      {std::nullopt, true, false, "refused: the relaunched session reported no id, so it cannot be proven to be this session"},
      {"", true, false, "refused: the relaunched session reported no id, so it cannot be proven to be this session"},
      {"next", true, false, "changed prev -> next"},
      {"next", false, false,
       "refused: the relaunch minted next rather than prev. Converting would change the session id, which no caller "
       "authorized; re-run with --allow-new-id to accept it"},
      {"next", true, true,
       "refused: the relaunch minted next rather than prev, and this row is teamed; moving a team to a new session id "
       "is succession, not conversion"},
  };
  for (const auto& c : cases) {
    auto v = id_verdict("prev", c.reported, c.allow, c.teamed);
    std::string got = std::holds_alternative<SameId>(v) ? "same"
                      : std::holds_alternative<ChangedId>(v)
                          ? "changed " + std::get<ChangedId>(v).previous + " -> " + std::get<ChangedId>(v).next
                          : "refused: " + std::get<RefusedId>(v).reason;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ClientResume, TheFlipGivesTheBackgroundThreadShape) {
  state::RegistryEntry row;
  row.name = "c";
  row.substrate = "pane";
  row.mux = state::MuxRef{"main", 7};
  row.pid = 10;
  row.pid_start_time = 5;
  row.harness_session_id = "old";
  row.cwd = "/w";
  auto with_pid = row;
  to_claude_thread(with_pid, "abcd1234", static_cast<uint32_t>(::getpid()), "new");
  EXPECT_EQ(with_pid.substrate, "thread");
  EXPECT_EQ(with_pid.host_mode, "interactive");
  EXPECT_EQ(with_pid.short_id, "abcd1234");
  EXPECT_EQ(with_pid.mux, std::nullopt);
  EXPECT_EQ(with_pid.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(with_pid.pid_start_time, process_proof::process_start_time(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(with_pid.harness_session_id, "new");
  EXPECT_EQ(with_pid.claude_session_uuid, "new");
  EXPECT_EQ(with_pid.cwd, "/w");
  auto without = row;
  to_claude_thread(without, "abcd1234", std::nullopt, "old");
  EXPECT_EQ(without.pid, std::nullopt);
  EXPECT_EQ(without.pid_start_time, std::nullopt);
}

}  // namespace
}  // namespace jiv::convert::client_resume

namespace jiv::daemon::convert {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;

// A roster that answers from a script, read by a clock that moves only when the settling sleeps.
struct Settling {
  std::chrono::steady_clock::time_point at{};
  std::vector<ClaudeAgentsSnapshot> reads;  // the last one repeats
  int count = 0;
  std::vector<std::chrono::milliseconds> slept;
  SettleSeams seams() {
    return SettleSeams{[this] {
                         auto snap = reads[std::min<size_t>(static_cast<size_t>(count), reads.size() - 1)];
                         ++count;
                         return snap;
                       },
                       [this] { return at; },
                       [this](std::chrono::milliseconds d) {
                         slept.push_back(d);
                         at += d;
                       }};
  }
};

ClaudeAgentsSnapshot listing(std::vector<std::pair<std::string, std::optional<std::string>>> rows) {
  ClaudeAgentsSnapshot s;
  for (auto& [id, sid] : rows) {
    auto r = ClaudeAgentRow::make(id, "running");
    r.session_id = sid;
    s.rows.push_back(r);
  }
  return s;
}

TEST(SettleRoster, ARowIsGivenOnceItCarriesItsSessionId) {
  Settling s;
  s.reads = {listing({{"aaaa", "s-a"}}), listing({{"aaaa", "s-a"}, {"bbbb", std::nullopt}}),
             listing({{"aaaa", "s-a"}, {"bbbb", ""}}), listing({{"aaaa", "s-a"}, {"bbbb", "s-new"}})};
  auto got = settle_roster_with({"aaaa"}, "prev", s.seams());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->short_id, "bbbb");
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.slept, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(500))));
}

TEST(SettleRoster, ASessionThatNeverAppearsEndsAtTheDeadline) {
  Settling s;
  s.reads = {ClaudeAgentsSnapshot::make_unknown("listing failed"), listing({{"aaaa", "s-a"}})};
  EXPECT_EQ(settle_roster_with({"aaaa"}, "prev", s.seams()), std::nullopt);
  // Reads at 0, 0.5 ... 20 s: the read that ends at the deadline is the last.
  EXPECT_EQ(s.count, 41);
  EXPECT_EQ(s.slept.size(), 40u);
}

struct RollbackFleet {
  fs::path home_dir = t::tree() / "agents";
  Ctx ctx{std::nullopt, paths::AgentsHome::at(home_dir), Emitter{home_dir / "events.jsonl", "daemon"}, {},
          std::nullopt, {}};
  jiv::convert::ConvertPlan plan{"c1", "claude", "client-resume", "s-1", {}, jiv::convert::ServerPane{"main", 7, 9},
                                 true};
  std::vector<std::string> rolled() {
    std::vector<std::string> out;
    std::istringstream in(event_store::journal_text(ctx.home.events_jsonl(), {"agent_convert_phase"}));
    for (std::string line; std::getline(in, line);)
      if (auto v = json_text::parse(line); v && v->contains("data")) out.push_back((*v)["data"].dump());
    return out;
  }
};

TEST(ConvertRollback, TheRowGoesBackToItsPaneAndReadsExited) {
  RollbackFleet f;
  state::RegistryEntry pane;
  pane.name = "c1";
  pane.cwd = "/w";
  pane.harness = "claude";
  pane.harness_session_id = "s-1";
  pane.substrate = "pane";
  pane.mux = state::MuxRef{"main", 7};
  pane.pid = 9;
  pane.status = state::AgentStatus::Busy;
  const auto snapshot = jiv::convert::server_resume::RowSnapshot::of(pane);
  auto moved = pane;
  jiv::convert::server_resume::to_codex_thread(moved);
  ASSERT_TRUE(state::update_registry(f.ctx.home.registry_json(), [&](state::Registry& r) { r.agents = {moved}; }));

  auto text = rolled_back(f.ctx, f.ctx.home.registry_json(), f.plan, snapshot, "the relaunch could not start (x)");
  EXPECT_EQ(text,
            "convert c1: the relaunch could not start (x). The row is back on its pane shape and reads exited. Bring "
            "the session back with: jiv agents resume c1");
  auto row = read_row(f.ctx.home.registry_json(), "c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(jiv::convert::server_resume::RowSnapshot::of(*row).mux, pane.mux);
  EXPECT_EQ(row->substrate, "pane");
  EXPECT_EQ(row->pid, 9u);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  EXPECT_TRUE(row->exited_at);
  EXPECT_EQ(f.rolled(), (std::vector<std::string>{
                            R"j({"name":"c1","strategy":"client-resume","phase":"rolled-back","error":"the relaunch could not start (x)"})j"}));

  // A row gone meanwhile is not recreated; the rollback still reads as done.
  ASSERT_TRUE(state::update_registry(f.ctx.home.registry_json(), [&](state::Registry& r) { r.agents.clear(); }));
  EXPECT_EQ(rolled_back(f.ctx, f.ctx.home.registry_json(), f.plan, snapshot, "cause").rfind("convert c1: cause. The row is back", 0), 0u);
  EXPECT_EQ(read_row(f.ctx.home.registry_json(), "c1"), std::nullopt);
}

TEST(ConvertRollback, AFailedTransactionIsNamedBesideTheCause) {
  RollbackFleet f;
  fs::create_directories(f.home_dir);
  t::write_file(f.ctx.home.registry_json(), "not a store");
  auto text = rolled_back(f.ctx, f.ctx.home.registry_json(), f.plan, {}, "cause");
  EXPECT_EQ(text.rfind("convert c1: cause AND the rollback failed (", 0), 0u) << text;
  EXPECT_NE(text.find("). The session is stopped. Bring it back with: jiv agents resume c1"), std::string::npos);
  EXPECT_EQ(f.rolled().size(), 1u);
}

}  // namespace
}  // namespace jiv::daemon::convert
