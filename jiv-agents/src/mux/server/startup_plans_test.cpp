// The first sized attach of a session whose store holds live Claude members:
// the restore waits for their re-entry plans, asked one after another of a
// stand-in jiv-agents, then brings each member back by its own verdict, or
// tells why it could not.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/testkit/test_env.h"
#include "mux/server/testing/attached_core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using proto::ServerVariant;

void script(const fs::path& p, const std::string& body) {
  t::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> notices(core_rig::AttachedCore& rig) {
  std::vector<std::string> out;
  for (auto step = rig.box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
       step = rig.box->next())
    if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice)
      out.push_back(std::get<std::string>(step.msg.fields[0].data));
  return out;
}

TEST(StartupRestorePlans, LiveClaudeMembersWaitForTheirPlansThenEnterByTheirVerdicts) {
  const fs::path bin = t::tree() / "bin", go = t::tree() / "go", calls = t::tree() / "plans.log";
  fs::create_directories(bin);
  fs::create_directories(t::tree() / "proj");
  // The harness a verdict starts: it notes what it was started with and stays while its pane does.
  script(bin / "claude", "printf '%s %s\\n' \"$A\" \"$*\" >> \"" + (t::tree() / "claude.log").string() +
                             "\"\nexec cat >/dev/null");
  // jiv-agents answers no plan before the test lets it, so the wait can be seen.
  const fs::path agents = t::tree() / "jiv-agents";
  script(agents, "printf '%s\\n' \"$*\" >> \"" + calls.string() + "\"\nwhile [ ! -e \"" + go.string() +
                     "\" ]; do sleep 0.05; done\n"
                     "[ \"$2\" = c2 ] && { echo 'c2: no plan' >&2; exit 1; }\n"
                     R"(echo '{"resolved":true,"argv":["claude","--resume","ab12cd34"],"env":{"A":"1"}}')");
  t::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  t::write_file(agents_view::registry_path(),
                R"({"agents":[{"name":"c1","harness":"claude","status":"idle","short_id":"ab12cd34"},)"
                R"({"name":"c2","harness":"claude","status":"idle","short_id":"cd34ef56"}]})");
  squad_store::StoreFile file;
  squad_store::StoredSquad alpha;
  alpha.name = "alpha";
  alpha.origins = {(t::tree() / "proj").string()};
  alpha.created_at = "2026-12-19T10:00:00Z";
  for (const char* id : {"ab12cd34", "cd34ef56"}) {
    squad_store::StoredMember m;
    m.attach_id = id;
    alpha.members.push_back(m);
  }
  file.squads = {alpha};
  t::write_file(squad_store::squads_path(), *squad_store::write_document(file));

  core_rig::AttachedCore rig(24, 80, [&](Core& core) { core.set_agents_program([agents] { return agents.string(); }); });
  EXPECT_TRUE(rig.core.restore_plans_pending());
  EXPECT_TRUE(rig.until([&] { return fs::exists(calls); }));
  EXPECT_EQ(rig.core.pane_count(), 1u) << "nothing is restored before the plans are known";
  t::write_file(go, "");

  std::vector<std::string> told;
  EXPECT_TRUE(rig.until([&] {
    for (auto& n : notices(rig)) told.push_back(std::move(n));
    return !rig.core.restore_plans_pending() && fs::exists(t::tree() / "claude.log") &&
           std::find(told.begin(), told.end(), "restore: could not attach cd34ef56: c2: no plan") != told.end();
  })) << ::testing::PrintToString(told);
  EXPECT_EQ(t::read_file(calls), "reentry-plan c1 --transition revive\nreentry-plan c2 --transition revive\n")
      << "one plan per member, one after another, in store order";
  EXPECT_EQ(t::read_file(t::tree() / "claude.log"), "1 --resume ab12cd34\n")
      << "the member enters by its verdict's argv, with its environment in front";
  EXPECT_TRUE(rig.core.staged_plans().empty()) << "no verdict outlives the restore it was fetched for";
}

// A live member whose session only an isolated account's roster lists attaches
// in that account: its configuration directory and account go in front of the
// attach, and its pane takes the name that roster gives it.
TEST(StartupRestorePlans, AMemberAnIsolatedRosterListsAttachesInItsAccount) {
  const fs::path bin = t::tree() / "bin", work = t::tree() / "work", log = t::tree() / "claude.log";
  fs::create_directories(bin);
  fs::create_directories(t::tree() / "proj");
  script(bin / "claude", "printf '%s|%s|%s\\n' \"$CLAUDE_CONFIG_DIR\" \"$JIV_ACCOUNT\" \"$*\" >> \"" + log.string() +
                             "\"\nexec cat >/dev/null");
  t::write_file(t::tree() / "global" / "config.toml",
                "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + work.string() + "\"\n");
  t::write_file(work / "daemon" / "roster.json",
                R"({"workers":{"k1":{"sessionId":"ee11ff22-0000-4000-8000-000000000000","name":"nova"}}})");
  t::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "global" / "settings.yaml").string()}});
  t::write_file(agents_view::registry_path(), R"({"agents":[]})");
  squad_store::StoreFile file;
  squad_store::StoredSquad alpha;
  alpha.name = "alpha";
  alpha.origins = {(t::tree() / "proj").string()};
  alpha.created_at = "2026-12-19T10:00:00Z";
  squad_store::StoredMember m;
  m.attach_id = "ee11ff22";
  alpha.members.push_back(m);
  file.squads = {alpha};
  t::write_file(squad_store::squads_path(), *squad_store::write_document(file));

  core_rig::AttachedCore rig(24, 80);
  EXPECT_FALSE(rig.core.restore_plans_pending()) << "no registry row asks for a plan";
  ASSERT_TRUE(rig.until([&] { return rig.core.members().attach_panes.count("ee11ff22") > 0 && fs::exists(log); }))
      << ::testing::PrintToString(notices(rig));
  const std::string line = t::read_file(log);
  EXPECT_EQ(line.substr(0, line.find('|', line.find('|') + 1) + 1), work.string() + "|work|") << line;
  EXPECT_NE(line.find("ee11ff22"), std::string::npos) << line;
  const PaneEntry& pane = rig.core.panes().at(rig.core.members().attach_panes.at("ee11ff22"));
  EXPECT_EQ(pane.account, "work");
  EXPECT_EQ(pane.name, "nova");
}

// Attaches that come before the first one was served wait for one read of what
// the restore needs, made off the Core; then they are served in the order they
// came, without the one that left meanwhile. A client with no size, and every
// client once one was served, is served at once.
TEST(FirstAttach, AttachesBeforeTheRestoreReadAreHeldForOneReadAndServedInArrivalOrder) {
  core_rig::ShellIs shell{"/bin/sh"};
  auto inbox = std::make_shared<Inbox>();
  auto published = std::make_shared<Published>();
  Core core{"dev", t::tree() / "dev.sock", published};
  core.set_runtime(inbox, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  // A workspace of the clients' directory, so each is seated as soon as it is served.
  (void)core.add_workspace("/r", 11);
  auto attach = [&](uint64_t client, uint16_t rows, uint16_t cols) {
    core.handle_msg(msg::Attach{"/r", "/r", std::make_shared<Outbox>(), client, rows, cols});
  };
  auto seated = [&] {
    std::vector<uint64_t> ids;
    for (const auto& c : core.clients()) ids.push_back(c.id);
    return ids;
  };
  attach(3, 24, 80);
  attach(1, 30, 100);
  attach(4, 0, 0);
  attach(2, 24, 80);
  core.handle_msg(msg::ClientGone{1});
  EXPECT_EQ(seated(), std::vector<uint64_t>{4}) << "only the client with no size is served before the read";
  EXPECT_EQ(core.held_attaches(), 2u);
  EXPECT_FALSE(core.startup_restore_ran());

  size_t reads = 0;
  LoopOptions o;
  o.published = published;
  o.tick = std::chrono::milliseconds(50);
  Loop loop(core, *inbox, o, [&](CoreMsg m) {
    reads += std::holds_alternative<msg::RestoreRead>(m);
    (void)core.handle_msg(std::move(m));
    return reads > 0;
  });
  (void)loop.run();
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(seated(), (std::vector<uint64_t>{4, 3, 2}));
  EXPECT_EQ(core.held_attaches(), 0u);
  EXPECT_TRUE(core.startup_restore_ran());
  attach(5, 24, 80);
  EXPECT_EQ(seated(), (std::vector<uint64_t>{4, 3, 2, 5})) << "served at once once the restore began";
}

}  // namespace
}  // namespace jiv::mux_server
