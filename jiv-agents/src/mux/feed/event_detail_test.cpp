#include "mux/feed/event_detail.h"

#include <gtest/gtest.h>

#include "mux/view/hover.h"

using namespace jiv::client;
using namespace jiv::client::feed_detail;
namespace popup = jiv::popup;
namespace proto = jiv::proto;
using Rows = std::vector<popup::PopupRow>;

namespace {

FeedItem event_of(std::string kind) {
  FeedItem e;
  e.ts = "not a stamp";
  e.kind = std::move(kind);
  return e;
}

proto::AgentRow agent_named(std::string name, std::optional<uint64_t> pane = std::nullopt) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.pane_id = pane;
  return a;
}

// The label and shown value of each row after the heading and separator ("*" marks a selectable one).
std::vector<std::string> shown(const FeedDetailModal& m) {
  std::vector<std::string> out;
  for (std::size_t i = 2; i < m.popup.rows.size(); ++i) {
    if (const auto* l = std::get_if<popup::Legend>(&m.popup.rows[i])) out.push_back(l->key + "=" + l->description);
    if (const auto* it = std::get_if<popup::Item>(&m.popup.rows[i])) out.push_back("*" + it->label + "=" + it->hint);
  }
  return out;
}

TEST(FeedEventDetail, HeadingFooterAndTheRowsOfAnUnknownSession) {
  FeedItem e = event_of("pr_created");
  e.title = "shipped it";
  e.session_id = "s-9";
  e.url = "https://github.com/o/r/pull/4";
  const auto m = build({}, e);
  EXPECT_EQ(m.popup.chrome.title, "event provenance");
  EXPECT_EQ(m.popup.rows[0], popup::PopupRow(popup::Header{"node_shipped shipped it"}));
  EXPECT_EQ(shown(m), (std::vector<std::string>{"timestamp=not a stamp", "*session-id=s-9",
                                                "pane=not in the live roster", "*pr=https://github.com/o/r/pull/4"}));
  // A session no agent row carries opens through its adopt command line, shown as the notice.
  ASSERT_EQ(m.actions.size(), 2u);
  const auto& adopt = std::get<Resume>(m.actions[0]);
  EXPECT_FALSE(adopt.name);
  EXPECT_NE(adopt.text.find("s-9"), std::string::npos) << adopt.text;
  EXPECT_EQ(m.copies[0], adopt.text);
  EXPECT_EQ(m.popup.chrome.footer, "enter open \u00b7 y copy \u00b7 esc close");
  struct Case {
    const char* kind;
    std::optional<std::string> node;
    const char* footer;
  };
  for (const Case& c : {Case{"node_created", "n-1", "enter open \u00b7 b blueprint \u00b7 y copy \u00b7 esc close"},
                        Case{"node_created", "  ", "enter open \u00b7 y copy \u00b7 esc close"},
                        Case{"team_granted", std::nullopt, "y copy \u00b7 esc close"}}) {
    FeedItem f = event_of(c.kind);
    f.node = c.node;
    EXPECT_EQ(build({}, f).popup.chrome.footer, c.footer) << c.kind;
  }
}

TEST(FeedEventDetail, TheNodesWorkerAndALiveAgentsLineage) {
  auto worker = agent_named("w-1", 12);
  worker.cwd_base = "n-7";
  FeedItem e = event_of("node_claimed");
  e.node = "n-7";
  const auto m = build({worker}, e);
  EXPECT_EQ(shown(m), (std::vector<std::string>{"timestamp=not a stamp", "*node=n-7",
                                                "*pane=pane 12 \u00b7 the node's current worker"}));
  auto live = agent_named("ann", 3);
  live.portal = 2;
  live.harness_session_id = "hs-1";
  live.spawned_by_session = "hs-0";
  live.spawned_by_name = "bo";
  live.lineage_kind = "peer";
  live.role_level = 2;
  live.role_scope = "mux";
  FeedItem f = event_of("session_spawned");
  f.session_id = "hs-1";
  const auto live_m = build({live}, f);
  const auto rows = shown(live_m);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[2], "*pane=pane 3 \u00b7 portal 2");
  EXPECT_EQ(rows[3], "*parent=bo (hs-0) (handoff)");
  EXPECT_EQ(rows.back(), "*lead=L2 mux");
}

TEST(FeedEventDetail, OwnersThatAreGoneAndTheNewLead) {
  auto gone = agent_named("cy");
  gone.exited = true;
  auto lead = agent_named("dee");
  lead.role_title = "mux lead";
  FeedItem e = event_of("team_vacated");
  e.owner = "lead of mux (cy)";
  e.lead = "dee";
  e.lead_current = true;
  const auto m = build({gone, lead}, e);
  EXPECT_EQ(shown(m), (std::vector<std::string>{"timestamp=not a stamp", "owner=lead of mux (cy) \u00b7 gone",
                                                "*now-led-by=dee \u00b7 mux lead"}));
  EXPECT_EQ(std::get<Pane>(m.actions[0]).hit, agent_hit(lead));
  // An exited agent's action respawns it.
  EXPECT_EQ(std::get<Pane>(session_hit(gone)).hit,
            ChromeHit(hit::Commands{
                {proto::Command{proto::CommandVariant::RespawnAgent, {proto::Value(std::string("cy"))}}}}));
}

struct DetailRig {
  std::vector<std::string> notices, resumed, nodes, copies, urls;
  bool board_takes_nodes = false;
  DetailIo io;
  DetailRig() {
    io.notice = [this](std::string n) { notices.push_back(std::move(n)); };
    io.resume = [this](const std::string& n) -> std::optional<std::string> {
      resumed.push_back(n);
      return std::nullopt;
    };
    io.open_node = [this](const std::string& n) {
      nodes.push_back(n);
      return board_takes_nodes;
    };
    io.open_url = [this](const std::string& u) { urls.push_back(u); };
    io.copy = [this](const std::string& t) { copies.push_back(t); };
  }
  void key(std::optional<FeedDetailModal>& m, jiv::client::input_folds::ModalKey k) {
    EXPECT_EQ(detail_key(m, k, 40, 120, io), std::nullopt);
  }
};

using MK = jiv::client::input_folds::ModalKey;

TEST(FeedEventDetail, ARevivalResumesTheAgentOnceAndARowWithoutActionsDoesNothing) {
  DetailRig r;
  FeedItem e = event_of("session_reaped");
  e.detail = "reaped while idle";
  e.name = "ann";
  std::optional<FeedDetailModal> m = build({agent_named("ann")}, e);
  EXPECT_EQ(shown(*m), (std::vector<std::string>{"timestamp=not a stamp", "revival=reaped while idle",
                                                 "*resume=jiv agents resume ann"}));
  r.key(m, MK{MK::Kind::Enter});
  EXPECT_EQ(r.notices, std::vector<std::string>{"resuming ann"});
  EXPECT_EQ(r.resumed, std::vector<std::string>{"ann"});
  r.key(m, MK{MK::Kind::Char, 'y'});
  EXPECT_EQ(r.copies, std::vector<std::string>{"jiv agents resume ann"});
  // Without a known agent the detail itself is the text shown.
  e.name = "nobody";
  std::optional<FeedDetailModal> plain = build({}, e);
  r.key(plain, MK{MK::Kind::Enter});
  EXPECT_EQ(r.notices.back(), "reaped while idle");
  EXPECT_EQ(r.resumed.size(), 1u);
  // With no popup open nothing runs.
  std::optional<FeedDetailModal> closed;
  EXPECT_EQ(execute_selected(closed, r.io), std::nullopt);
  EXPECT_EQ(r.resumed.size(), 1u);
  // No selectable row: Enter and "y" do nothing; "q" closes.
  std::optional<FeedDetailModal> none = build({}, event_of("team_granted"));
  r.key(none, MK{MK::Kind::Enter});
  r.key(none, MK{MK::Kind::Char, 'y'});
  EXPECT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(r.notices.size(), 2u);
  r.key(none, MK{MK::Kind::Char, 'q'});
  EXPECT_FALSE(none);
}

TEST(FeedEventDetail, TheNodeClosesThePopupOnlyWhenTheBoardTookIt) {
  for (const bool board : {false, true}) {
    DetailRig r;
    r.board_takes_nodes = board;
    FeedItem e = event_of("node_created");
    e.node = "n-1";
    e.url = "https://github.com/o/r/pull/9";
    std::optional<FeedDetailModal> m = build({}, e);
    r.key(m, MK{MK::Kind::Enter});
    EXPECT_EQ(r.nodes, std::vector<std::string>{"n-1"});
    EXPECT_EQ(m.has_value(), !board);
    if (!m) continue;
    r.key(m, MK{MK::Kind::Down});
    r.key(m, MK{MK::Kind::Enter});
    EXPECT_EQ(r.urls, std::vector<std::string>{"https://github.com/o/r/pull/9"});
  }
}

TEST(FeedEventDetail, LinksOpenOnlyThroughTheSafetyCheck) {
  std::vector<std::string> opened;
  const jiv::link::Opener opener = [&](const std::string& t) -> std::optional<std::string> {
    opened.push_back(t);
    return std::nullopt;
  };
  EXPECT_EQ(open_url_notice("https://github.com/o/r/pull/9", opener), "opened https://github.com/o/r/pull/9");
  const std::string refused = open_url_notice("javascript:alert(1)", opener);
  EXPECT_TRUE(refused.starts_with("open failed: refused to open")) << refused;
  EXPECT_EQ(opened, std::vector<std::string>{"https://github.com/o/r/pull/9"});
}

TEST(FeedEventDetail, BlueprintOpensTheComposerForANewNode) {
  DetailRig r;
  std::vector<std::string> prompts;
  r.io.blueprint = [&](const std::string& p, const std::optional<std::string>& cwd) {
    prompts.push_back(p + " @" + cwd.value_or("-"));
    return true;
  };
  FeedItem e = event_of("node_created");
  e.node = " n-4 ";
  e.cwd = "/work/p";
  std::optional<FeedDetailModal> m = build({}, e);
  r.key(m, MK{MK::Kind::Char, 'b'});
  EXPECT_EQ(prompts, std::vector<std::string>{"/jiv:blueprint n-4 @/work/p"});
  EXPECT_FALSE(m);
  std::optional<FeedDetailModal> other = build({}, event_of("node_shipped"));
  r.key(other, MK{MK::Kind::Char, 'b'});
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(other);
}

}  // namespace
