// Recruiting marked agents into a workspace by its name: the Claude agents'
// plans are asked once for the whole recruit, each agent that can come opens in
// a tab of its own in the workspace (created by the first), and one notice says
// how many came and why each of the others did not. Refusals open nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/testkit/test_env.h"
#include "mux/server/testing/attached_core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using proto::CommandVariant;
using proto::ServerVariant;

void recruit_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  t::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> recruit_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(t::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

mux_agents::RegistryAgent recruit_row(std::string name, std::string id, std::string harness = "claude") {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.attach_id = std::move(id);
  a.harness = std::move(harness);
  a.cwd = "/r";
  return a;
}

// The stand-in harness notes how it was started and stays; the stand-in agent
// program notes every plan asked: scout enters under an identity of its plan,
// guide plainly, every other name is refused.
std::map<std::string, std::optional<std::string>> recruit_stand_ins() {
  const fs::path bin = t::tree() / "bin";
  recruit_script(bin / "claude", "printf '%s %s\\n' \"$JIV_AGENT_SELF\" \"$*\" >> \"" +
                                     (t::tree() / "started.log").string() + "\"\nexec cat >/dev/null");
  recruit_script(t::tree() / "agents" / "jiv-agents",
                 "printf '%s\\n' \"$*\" >> \"" + (t::tree() / "asked.log").string() + "\"\n"
                 "case \"$2\" in\n"
                 "scout) echo '{\"resolved\":true,\"argv\":[\"claude\",\"attach\",\"0a1b2c3d\"],"
                 "\"env\":{\"JIV_AGENT_SELF\":\"planned-scout\"}}' ;;\n"
                 "guide) echo '{\"resolved\":true,\"argv\":[\"claude\",\"attach\",\"0000beef\"]}' ;;\n"
                 "*) echo \"reentry: refused: $2 has no live session\" >&2; exit 1 ;;\n"
                 "esac");
  return {{"PATH", bin.string() + ":/usr/bin:/bin"}};
}

// A client beside the stand-ins.
struct RecruitRig {
  fs::path started = t::tree() / "started.log", asked = t::tree() / "asked.log";
  t::EnvScope env{recruit_stand_ins()};
  core_rig::AttachedCore rig{24, 100};

  RecruitRig() {
    rig.core.set_agents_program([] { return (t::tree() / "agents" / "jiv-agents").string(); });
  }

  void recruit(std::string squad, std::vector<std::string> ids) {
    proto::List list;
    for (auto& id : ids) list.items.emplace_back(std::move(id));
    (void)rig.core.command(1, proto::Command{CommandVariant::RecruitAgents, {proto::Value(std::move(squad)),
                                                                             proto::Value(std::move(list))}});
  }
  // The command as the client's recruit prompt writes it on the wire.
  void recruit_wire(std::string_view json) {
    auto cmd = proto::decode_message<proto::Command>(json);
    ASSERT_TRUE(cmd) << json;
    (void)rig.core.command(1, *cmd);
  }
  std::vector<std::string> seen;
  // Notices since the last look, without the empty pokes of the rig.
  std::vector<std::string> notices() {
    for (auto step = rig.box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = rig.box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice) {
        auto text = std::get<std::string>(step.msg.fields[0].data);
        if (!text.empty() && text.find("keeper") == std::string::npos) seen.push_back(std::move(text));
      }
    return std::exchange(seen, {});
  }
  // Waits for the one notice that ends a recruit.
  std::string outcome() {
    std::string last;
    EXPECT_TRUE(rig.until([&] {
      for (auto& n : notices())
        if (n.starts_with("recruited")) last = n;
      return !last.empty();
    }));
    return last;
  }
  const squad::Squad* named(const std::string& name) const {
    for (const auto& s : rig.core.workspaces().squads)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::vector<std::string> members(uint64_t squad) const {
    std::vector<std::string> out;
    if (auto it = rig.core.members().squad_members.find(squad); it != rig.core.members().squad_members.end())
      for (const auto& m : it->second) out.push_back(m.attach_id);
    return out;
  }
};

TEST(RecruitAgents, OpensEachAgentByItsPlanInANewWorkspaceAndNamesEverySkip) {
  RecruitRig r;
  auto paned = recruit_row("busy", "0000a11e");
  paned.mux = mux_agents::MuxBinding{};
  auto gone = recruit_row("gone", "0000e0e0", "codex");
  gone.exited = true;
  r.rig.core.set_agent_rows({recruit_row("scout", "0a1b2c3d"), recruit_row("guide", "0000beef"),
                             recruit_row("ghost", "0000dead"), paned, gone});
  (void)r.notices();
  const size_t squads = r.rig.core.workspaces().squads.size();
  r.recruit(" ops ", {"0a1b2c3", "0a1b2c3g", "0a1b2c3d", "0000a11e", "0000e0e0", "0000dead", "0000beef", "0a1b2c3d"});
  EXPECT_EQ(r.outcome(),
            "recruited 2, skipped 6: 0a1b2c3 (bad id), 0a1b2c3g (bad id), 0000a11e (not attachable), "
            "0000e0e0 (not attachable), 0000dead (reentry: refused: ghost has no live session), "
            "0a1b2c3d (already recruited)");
  // The plans are asked once each, for the Claude rows among the ids only.
  EXPECT_EQ(recruit_lines(r.asked), (std::vector<std::string>{"reentry-plan scout --transition revive",
                                                              "reentry-plan busy --transition revive",
                                                              "reentry-plan ghost --transition revive",
                                                              "reentry-plan guide --transition revive"}));
  ASSERT_EQ(r.rig.core.workspaces().squads.size(), squads + 1);
  const squad::Squad* ops = r.named("ops");
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(ops->origins.empty());
  ASSERT_EQ(ops->tabs.size(), 2u);
  for (const auto& tab : ops->tabs) {
    EXPECT_FALSE(tab.name);
    EXPECT_EQ(tree::leaves(tab.root), std::vector<uint64_t>{tab.focus});
  }
  EXPECT_EQ(r.rig.core.members().attach_panes.at("0a1b2c3d"), ops->tabs[0].focus);
  EXPECT_EQ(r.rig.core.members().attach_panes.at("0000beef"), ops->tabs[1].focus);
  EXPECT_EQ(r.members(ops->id), (std::vector<std::string>{"0a1b2c3d", "0000beef"}));
  // Each harness was started by its own verdict; the view moved to the workspace.
  EXPECT_TRUE(r.rig.until([&] { return recruit_lines(r.started).size() == 2; }));
  auto started = recruit_lines(r.started);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{" attach 0000beef", "planned-scout attach 0a1b2c3d"}));
  EXPECT_EQ(r.rig.core.clients().front().view_squad, ops->id);
  EXPECT_TRUE(r.rig.core.staged_plans().empty()) << "no verdict outlives its recruit";
  // The workspace is stored with its members.
  const auto stored = squad_store::load();
  const auto row = std::find_if(stored.squads.begin(), stored.squads.end(),
                                [](const squad_store::StoredSquad& s) { return s.name == "ops"; });
  ASSERT_NE(row, stored.squads.end());
  std::vector<std::string> stored_ids;
  for (const auto& m : row->members) stored_ids.push_back(m.attach_id);
  EXPECT_EQ(stored_ids, (std::vector<std::string>{"0a1b2c3d", "0000beef"}));
}

TEST(RecruitAgents, ALaterRecruitAddsTabsToTheLiveWorkspaceAndSkipsItsMembers) {
  RecruitRig r;
  r.rig.core.set_agent_rows({recruit_row("guide", "0000beef"), recruit_row("cx", "0000c0de", "codex")});
  (void)r.notices();
  r.recruit("ops", {"0000beef"});
  EXPECT_EQ(r.outcome(), "recruited 1");
  const squad::Squad* ops = r.named("ops");
  ASSERT_NE(ops, nullptr);
  const uint64_t id = ops->id;
  // A recruit's verdicts end with it: the second asks the Claude plan again, never the codex one.
  r.recruit_wire(R"({"RecruitAgents":{"squad":"ops","ids":["0000beef","0000c0de"]}})");
  EXPECT_EQ(r.outcome(), "recruited 1, skipped 1: 0000beef (already recruited)");
  ops = r.named("ops");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->id, id);
  EXPECT_EQ(ops->tabs.size(), 2u);
  EXPECT_EQ(r.members(id), (std::vector<std::string>{"0000beef", "0000c0de"}));
  EXPECT_EQ(recruit_lines(r.asked), std::vector<std::string>(2, "reentry-plan guide --transition revive"));
  EXPECT_TRUE(r.rig.core.staged_plans().empty());
}

TEST(RecruitAgents, RefusalsAreOneNoticeAndOpenNothing) {
  RecruitRig r;
  r.rig.core.set_agent_rows({recruit_row("guide", "0000beef")});
  ASSERT_TRUE(squad_store::upsert_with_generations(nullptr, "kept", "", {"/elsewhere"}, {}));
  (void)r.notices();
  struct Case {
    std::string squad;
    std::vector<std::string> ids;
    std::string notice;
  };
  const Case cases[] = {
      {" \t ", {"0000beef"}, "name required"},
      {"ops", {}, "no agents selected"},
      {"kept", {"0000beef"}, "name taken by a persisted workspace not restored here"},
  };
  const size_t squads = r.rig.core.workspaces().squads.size();
  for (const Case& c : cases) {
    r.recruit(c.squad, c.ids);
    EXPECT_EQ(r.notices(), std::vector<std::string>{c.notice}) << c.squad;
  }
  EXPECT_EQ(r.rig.core.pane_count(), 1u);
  EXPECT_EQ(r.rig.core.workspaces().squads.size(), squads);
  EXPECT_FALSE(fs::exists(r.asked)) << "a refused recruit asks for no plan";
}

// The replay after a batch takes what was staged and asks no plan again, even
// when a verdict is missing (another batch replaced the staged ones meanwhile):
// the agent attaches plainly instead of the recruit waiting for ever.
TEST(RecruitAgents, AReplayWithoutItsVerdictAttachesPlainlyAndAsksNoPlan) {
  RecruitRig r;
  r.rig.core.set_agent_rows({recruit_row("guide", "0000beef")});
  (void)r.notices();
  (void)r.rig.core.handle_msg(msg::PlanBatchResolved{1, {}, msg::RecruitReplay{"ops", {"0000beef"}}});
  EXPECT_EQ(r.outcome(), "recruited 1");
  ASSERT_NE(r.named("ops"), nullptr);
  EXPECT_TRUE(r.rig.until([&] { return recruit_lines(r.started).size() == 1; }));
  EXPECT_FALSE(fs::exists(r.asked));
}

}  // namespace
}  // namespace jiv::mux_server
