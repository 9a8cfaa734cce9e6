// The Core's portal seats without a runtime: every spawn is refused at once, so
// the reach's refusals, its focus of a seat already showing the row, the one
// reply of the thread door, the journal rows and the seat markers are seen
// without a process.
#include <gtest/gtest.h>


#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "mux/journal/journal.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;

mux_agents::RegistryAgent row(std::string name, std::optional<std::string> attach = std::nullopt) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.attach_id = std::move(attach);
  r.harness = "codex";
  r.cwd = "/w";
  return r;
}

struct Door {
  Core core{"dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>()};
  uint64_t squad = core.add_workspace("/w", 11);
  Door() { viewer(11); }
  void viewer(uint64_t pane) { core.panes()[pane].program = true; }
  // One ThreadPane as the door sends it; the reply it got at once, if any.
  std::optional<proto::ServerMsg> ask(std::string name, std::optional<std::vector<mux_agents::RegistryAgent>> rows,
                                      uint8_t seat = 0, proto::PanePlacement pl = {}) {
    auto slot = std::make_shared<ControlReply>();
    Core::ThreadRequest req;
    req.name = std::move(name);
    req.seat = seat;
    req.placement = std::move(pl);
    req.rows = std::move(rows);
    req.reply = std::make_shared<ReplySender>(slot);
    core.portal_ctl(std::move(req));
    return slot->take();
  }
};

std::string text_of(const std::optional<proto::ServerMsg>& m) {
  if (!m) return "(no reply)";
  std::string out = m->variant == proto::ServerVariant::Err ? "err " : "notice ";
  for (const auto& f : m->fields)
    if (const auto* s = std::get_if<std::string>(&f.data)) out += *s;
  return out;
}

std::vector<json_text::Json> journal_rows() {
  EXPECT_TRUE(mux_journal::flush_agents_journal(10s));
  std::vector<json_text::Json> out;
  auto rows = event_store::query_events(mux_journal::pane_send_audit_events_path(),
                                        event_store::EventQuery::of_types({"portal_opened", "portal_closed"}));
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows) {
      EXPECT_EQ(r.reject_reason, std::nullopt) << r.line;
      if (auto j = json_text::parse(r.line)) out.push_back(*j);
    }
  return out;
}

TEST(ThreadDoor, EveryRequestGetsOneReplyAndARefusalIsErr4) {
  auto here = row("hosted");
  here.mux = agents_view::MuxBinding{"dev", 7};
  auto there = row("away");
  there.mux = agents_view::MuxBinding{"other", 9};
  const std::vector<mux_agents::RegistryAgent> rows{row("w", "0a1b2c3d"), row("w"), here, there, row("solo")};
  proto::PanePlacement here_pl;
  here_pl.here = true;
  struct Case {
    std::string name;
    proto::PanePlacement pl;
    std::string want;
  };
  const std::vector<Case> cases{
      {"nobody", {}, "err portal reach: no live row answers nobody"},
      {"w", {}, "err more than one row goes by that name - reach it by its pane"},
      {"hosted", {}, "notice hosted hosts pane 7 in this session; focus it in the mux"},
      {"away", {}, "notice away hosts pane 9 in session other; focus it in that session's mux"},
      {"solo", here_pl, "err a portal takes no split, target, or anchor"},
      // No runtime: the spawn fails at once and the seat stays free.
      {"solo", {}, "err thread pane failed: "},
  };
  for (const auto& c : cases) {
    Door d;
    const std::string got = text_of(d.ask(c.name, rows, 2, c.pl));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_TRUE(d.core.seats().portals.empty() && d.core.seats().seats_opening.empty() &&
                d.core.seats().views_opening.empty())
        << c.name;
  }
}

TEST(ThreadDoor, AViewIsRefusedLikeAReachAndASecondOpenWaitsForTheFirst) {
  Door d;
  proto::PanePlacement view;
  view.view = true;
  const std::vector<mux_agents::RegistryAgent> rows{row("w", "0a1b2c3d"), row("w"), row("solo")};
  EXPECT_EQ(text_of(d.ask("nobody", rows, 0, view)), "err view open: no live row answers nobody");
  EXPECT_EQ(text_of(d.ask("w", rows, 0, view)), "err more than one row goes by that name - reach it by its pane");
  EXPECT_EQ(text_of(d.ask("solo", rows, 0, view)).substr(0, 21), "err view open failed:") << "no runtime";
  EXPECT_TRUE(d.core.seats().views_opening.empty()) << "a failed open lets the next one in";
  d.core.seats().views_opening.insert("solo");
  EXPECT_EQ(text_of(d.ask("solo", rows, 0, view)), "err view open: solo is still opening");
  EXPECT_TRUE(d.core.seats().portals.empty()) << "a view takes no seat";
}

TEST(ThreadDoor, ARowShownLiveElsewhereIsFocusedThereAndTheAskedSeatIsUntouched) {
  Door d;
  d.core.seats().portals[3] = {"0a1b2c3d", 11, 0};
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w", "0a1b2c3d")}, 5)), "notice portal 3: already showing w");
  EXPECT_FALSE(d.core.seats().portals.count(5));
  // A parked screen is no live viewer: the reach goes on to its spawn.
  d.core.panes()[11].portal_held = "0a1b2c3d";
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w", "0a1b2c3d")}, 5)).substr(0, 23), "err thread pane failed:");
}

TEST(ThreadDoor, ASeatOrRowStillOpeningIsRefusedAndNewFindsNoFreeSeat) {
  Door d;
  d.core.seats().seats_opening.insert(4);
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 4)), "err portal 4: w is still opening");
  d.core.seats().views_opening.insert("w");
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 6)), "err portal 6: w is still opening");
  for (unsigned s = 0; s < 255; ++s) d.core.seats().portals[static_cast<uint8_t>(s)] = {"x", 99, 0};
  proto::PanePlacement fresh;
  fresh.portal_new = true;
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 0, fresh)), "err portal 255: w is still opening")
      << "seat 255 is still free";
  d.core.seats().seats_opening.insert(255);
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 0, fresh)), "err no free portal: every index 0-255 is seated");
}

TEST(PortalJournal, OpeningAFreeSeatAndTakingASeatWriteOneRowEach) {
  Door d;
  d.core.journal_portal_open(7, {"k", 11, 1});
  d.core.journal_portal_open(7, {"k2", 12, 1});  // a seated seat: replaced, no row
  EXPECT_EQ(d.core.journal_portal_take(8, "operator"), std::nullopt);
  EXPECT_EQ(d.core.journal_portal_take(7, "retune"), (portal_reach::Portal{"k2", 12, 1}));
  const auto rows = journal_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "portal_opened");
  EXPECT_EQ(rows[0]["source"], "daemon");
  EXPECT_EQ(rows[0]["data"].dump(), R"({"mux_session":"dev","portal":7,"row_key":"k","seat":11})");
  EXPECT_EQ(rows[1]["type"], "portal_closed");
  EXPECT_EQ(rows[1]["data"].dump(), R"({"mux_session":"dev","portal":7,"row_key":"k2","cause":"retune"})");
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), 20u);
}

TEST(PortalMarkers, ASeatIsMarkedOnlyWhenOneFreeRowAnswersItsKey) {
  Door d;
  d.core.seats().portals[2] = {"w", 11, 0};
  msg::AgentRows m;
  m.rows = {row("w"), row("w")};
  d.core.apply_agent_rows(m);
  EXPECT_EQ(d.core.portal_of(11), 2);
  EXPECT_EQ(d.core.portal_marker(11), std::nullopt);
  EXPECT_EQ(d.core.row_portal_marker(row("w")), std::nullopt);
  m.rows = {row("w"), row("v")};
  d.core.apply_agent_rows(m);
  EXPECT_EQ(d.core.portal_marker(11), 2);
  EXPECT_EQ(d.core.row_portal_marker(row("w")), 2);
  EXPECT_EQ(d.core.row_portal_marker(row("v")), std::nullopt);
  EXPECT_EQ(d.core.portal_of(12), std::nullopt);
}

TEST(PortalMarkers, TypingIntoAClaudeSeatIsRefusedOnceItsViewerLeftTheSession) {
  Door d;
  d.core.seats().portals[1] = {"0a1b2c3d", 11, 0};
  auto claude = row("c", "0a1b2c3d");
  claude.harness = "claude";
  const std::vector<std::string> attached{"claude", "attach", "0a1b2c3d"}, shell{"/bin/sh"};
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, attached), std::nullopt);
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, shell),
            "pane 11 is the portal for c (attach 0a1b2c3d) but its child runs /bin/sh; the viewer left that session");
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, std::nullopt),
            "pane 11 is the portal for c (attach 0a1b2c3d) but its child runs an unreadable process; the viewer "
            "left that session");
  EXPECT_EQ(d.core.portal_seat_refusal(11, {row("c", "0a1b2c3d")}, shell), std::nullopt) << "a codex seat";
  EXPECT_EQ(d.core.portal_seat_refusal(12, {claude}, shell), std::nullopt) << "no seat";
  // The send itself answers the refusal instead of typing.
  const auto sent = d.core.pane_send(11, {'x'}, false, std::nullopt, GuardReading(std::vector{claude}), true);
  EXPECT_EQ(text_of(sent),
            "err pane 11 is the portal for c (attach 0a1b2c3d) but its child runs an unreadable process; the viewer "
            "left that session");
}

TEST(HeldPortals, AStoredSeatIsClassedByItsViewerAndTheRowsThatAnswerIt) {
  using Kind = Core::RestoreClass::Kind;
  Door d;
  d.core.panes()[12];  // a parked screen's entry: no command of its own
  d.core.add_workspace("/x", 12);
  auto claude = row("c", "0a1b2c3d");
  claude.harness = "claude";
  msg::AgentRows m;
  m.rows = {row("w"), row("w"), row("solo"), claude};
  d.core.apply_agent_rows(m);
  struct Case {
    std::optional<portal_reach::Portal> seat;
    Kind want;
  };
  const std::vector<Case> cases{
      {std::nullopt, Kind::none},       {portal_reach::Portal{"solo", 99, 0}, Kind::gone},
      {portal_reach::Portal{"solo", 11, 0}, Kind::live}, {portal_reach::Portal{"nobody", 12, 0}, Kind::no_row},
      {portal_reach::Portal{"w", 12, 0}, Kind::ambiguous}, {portal_reach::Portal{"0a1b2c3d", 12, 0}, Kind::claude_row},
      {portal_reach::Portal{"solo", 12, 0}, Kind::row},
  };
  for (const auto& c : cases) {
    d.core.seats().portals.clear();
    if (c.seat) d.core.seats().portals[9] = *c.seat;
    const auto got = d.core.classify_portal_restore(9);
    EXPECT_EQ(got.kind, c.want) << (c.seat ? c.seat->row_key : "(none)");
    if (c.want == Kind::row) {
      EXPECT_EQ(got.row->name, "solo");
    }
    if (c.want == Kind::claude_row) {
      EXPECT_EQ(got.row->name, "c");
    }
  }
}

}  // namespace
}  // namespace jiv::mux_server
