// The Core's portal seats without a runtime: every spawn is refused at once, so
// the reach's refusals, its focus of a seat already showing the row, the one
// reply of the thread door, the journal rows and the seat markers are seen
// without a process.
#include <gtest/gtest.h>

#include <limits>
#include <variant>


#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "mux/journal/journal.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;

// Builds a free row: it has no mux binding and keeps its default liveness, so it can answer a key.
// The codex harness makes a row without an attach id one that is followed, while one with an id is
// attached.
mux_agents::RegistryAgent row(std::string name, std::optional<std::string> attach = std::nullopt) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.attach_id = std::move(attach);
  r.harness = "codex";
  r.cwd = "/w";
  return r;
}

// A Core for session "dev" with one workspace whose pane 11 counts as a live viewer. The session
// name matters: a row bound to "dev" is hosted here, and one bound to any other name is hosted
// elsewhere.
struct Door {
  Core core{"dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>()};
  uint64_t squad = core.add_workspace("/w", 11);
  Door() { viewer(11); }
  // Marks the pane as running a program of its own. Seats that point at a pane without this mark
  // are classed as parked, so tests that want a live viewer on another pane must call this for it.
  void viewer(uint64_t pane) { core.panes()[pane].program = true; }
  // One ThreadPane as the door sends it; the reply it got at once, if any.
  std::optional<proto::ServerMsg> ask(std::string name, std::optional<std::vector<mux_agents::RegistryAgent>> rows,
                                      uint8_t seat = 0, proto::PanePlacement pl = {}) {
    // The slot is shared between the sender in the request and this function, so the answer can be
    // read once portal_ctl has returned. A reply sent later than that would be read here as none.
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

// Flattens a reply into one comparable string. A variant other than Err is labelled "notice", and
// only the string fields are appended, so numbers carried by the message do not show up in the
// expected texts.
std::string text_of(const std::optional<proto::ServerMsg>& m) {
  if (!m) return "(no reply)";
  std::string out = m->variant == proto::ServerVariant::Err ? "err " : "notice ";
  for (const auto& f : m->fields)
    if (const auto* s = std::get_if<std::string>(&f.data)) out += *s;
  return out;
}

// Reads back the portal rows from the journal. The flush comes first, with up to ten seconds to
// finish, so that rows still on their way to the file are not missed by the query.
std::vector<json_text::Json> journal_rows() {
  EXPECT_TRUE(mux_journal::flush_agents_journal(10s));
  std::vector<json_text::Json> out;
  auto rows = event_store::query_events(mux_journal::pane_send_audit_events_path(),
                                        event_store::EventQuery::of_types({"portal_opened", "portal_closed"}));
  EXPECT_TRUE(rows);
  // A failed expectation does not stop the function, so the result is tested again before it is
  // dereferenced.
  if (rows)
    for (const auto& r : *rows) {
      // A row the event store rejects would still be returned with its reason, so its absence is
      // checked for each row and the raw line is shown on failure.
      EXPECT_EQ(r.reject_reason, std::nullopt) << r.line;
      if (auto j = json_text::parse(r.line)) out.push_back(*j);
    }
  return out;
}

// Runs each refusal against its own Core and then checks that nothing was left behind in the seat
// table, whether the request was turned down by a rule or by the failing spawn.
TEST(ThreadDoor, EveryRequestGetsOneReplyAndARefusalIsErr4) {
  auto here = row("hosted");
  // Same session name as the Door, so the answer points to a pane here; the binding to "other"
  // below has to name the session as well.
  here.mux = agents_view::MuxBinding{"dev", 7};
  auto there = row("away");
  there.mux = agents_view::MuxBinding{"other", 9};
  // Both rows named "w" are free, so the name alone is answered twice, even though the first could
  // be told apart by its attach id.
  const std::vector<mux_agents::RegistryAgent> rows{row("w", "0a1b2c3d"), row("w"), here, there, row("solo")};
  proto::PanePlacement here_pl;
  // A placement that asks for the caller's own spot. A portal does not accept it, and the refusal
  // must come before the spawn, or the text would be the spawn failure instead.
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
  // A new Door for each case keeps a leftover seat or opening mark of one case from changing the
  // answer of the next.
  for (const auto& c : cases) {
    Door d;
    const std::string got = text_of(d.ask(c.name, rows, 2, c.pl));
    // Only the beginning is compared, because the spawn failure goes on with a cause that the test
    // does not fix.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_TRUE(d.core.seats().portals.empty() && d.core.seats().seats_opening.empty() &&
                d.core.seats().views_opening.empty())
        << c.name;
  }
}

// The view path shares the ambiguity text with the seat path but words its other refusals as "view
// open". It is guarded by views_opening, which is keyed by row and not by seat.
TEST(ThreadDoor, AViewIsRefusedLikeAReachAndASecondOpenWaitsForTheFirst) {
  Door d;
  proto::PanePlacement view;
  view.view = true;
  const std::vector<mux_agents::RegistryAgent> rows{row("w", "0a1b2c3d"), row("w"), row("solo")};
  EXPECT_EQ(text_of(d.ask("nobody", rows, 0, view)), "err view open: no live row answers nobody");
  EXPECT_EQ(text_of(d.ask("w", rows, 0, view)), "err more than one row goes by that name - reach it by its pane");
  // The first 21 characters are exactly "err view open failed:"; what follows is the cause of the
  // failed spawn.
  EXPECT_EQ(text_of(d.ask("solo", rows, 0, view)).substr(0, 21), "err view open failed:") << "no runtime";
  EXPECT_TRUE(d.core.seats().views_opening.empty()) << "a failed open lets the next one in";
  // Stands in for an open that has not finished yet. The key is the name, since this row has no
  // attach id.
  d.core.seats().views_opening.insert("solo");
  EXPECT_EQ(text_of(d.ask("solo", rows, 0, view)), "err view open: solo is still opening");
  EXPECT_TRUE(d.core.seats().portals.empty()) << "a view takes no seat";
}

TEST(ThreadDoor, ARowShownLiveElsewhereIsFocusedThereAndTheAskedSeatIsUntouched) {
  Door d;
  // The seat keeps the attach id while the request below uses the name "w", so the match has to go
  // through the row and not through equal strings.
  d.core.seats().portals[3] = {"0a1b2c3d", 11, 0};
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w", "0a1b2c3d")}, 5)), "notice portal 3: already showing w");
  // Seat 5 was asked for, but the answer was seat 3, so no entry may appear under 5.
  EXPECT_FALSE(d.core.seats().portals.count(5));
  // A parked screen is no live viewer: the reach goes on to its spawn.
  d.core.panes()[11].portal_held = "0a1b2c3d";
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w", "0a1b2c3d")}, 5)).substr(0, 23), "err thread pane failed:");
}

TEST(ThreadDoor, ASeatOrRowStillOpeningIsRefusedAndNewFindsNoFreeSeat) {
  Door d;
  // Seat 4 is marked as opening while no viewer sits in it yet; the request for it is refused
  // although the portals map is still empty.
  d.core.seats().seats_opening.insert(4);
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 4)), "err portal 4: w is still opening");
  // Here the row is busy and not the seat: a view of "w" that is still opening also blocks a
  // portal for "w" on the untouched seat 6.
  d.core.seats().views_opening.insert("w");
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 6)), "err portal 6: w is still opening");
  // Fills seats 0 to 254 with a key that "w" does not match, so none of them is taken for a seat
  // already showing the row.
  for (unsigned s = 0; s < 255; ++s) d.core.seats().portals[static_cast<uint8_t>(s)] = {"x", 99, 0};
  proto::PanePlacement fresh;
  fresh.portal_new = true;
  // The number in the text shows that the search skipped the full seats and chose 255, not the 0
  // passed as the seat. The refusal itself comes from "w", which is still in views_opening.
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 0, fresh)), "err portal 255: w is still opening")
      << "seat 255 is still free";
  // An opening seat counts as taken, so the search now finds nothing. This refusal wins over the
  // one for the row, which is still opening too.
  d.core.seats().seats_opening.insert(255);
  EXPECT_EQ(text_of(d.ask("w", std::vector{row("w")}, 0, fresh)), "err no free portal: every index 0-255 is seated");
}

TEST(PortalJournal, OpeningAFreeSeatAndTakingASeatWriteOneRowEach) {
  Door d;
  d.core.journal_portal_open(7, {"k", 11, 1});
  d.core.journal_portal_open(7, {"k2", 12, 1});  // a seated seat: replaced, no row
  // Taking an empty seat gives nothing back and writes no row, which is why only two rows are
  // expected below.
  EXPECT_EQ(d.core.journal_portal_take(8, "operator"), std::nullopt);
  // The taken seat is returned as it was last set, so the closing row names "k2" although the
  // opening row named "k".
  EXPECT_EQ(d.core.journal_portal_take(7, "retune"), (portal_reach::Portal{"k2", 12, 1}));
  const auto rows = journal_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "portal_opened");
  EXPECT_EQ(rows[0]["source"], "daemon");
  EXPECT_EQ(rows[0]["data"].dump(), R"({"mux_session":"dev","portal":7,"row_key":"k","seat":11})");
  EXPECT_EQ(rows[1]["type"], "portal_closed");
  // Comparing the dumped text also fixes the order of the fields: "cause" stays last, where it was
  // added, and is not sorted to the front.
  EXPECT_EQ(rows[1]["data"].dump(), R"({"mux_session":"dev","portal":7,"row_key":"k2","cause":"retune"})");
  // The time differs on each run, so only its length is checked; 20 characters fit the form
  // YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), 20u);
}

TEST(PortalMarkers, ASeatIsMarkedOnlyWhenOneFreeRowAnswersItsKey) {
  Door d;
  d.core.seats().portals[2] = {"w", 11, 0};
  msg::AgentRows m;
  // Two free rows carry the seat's key, so the seat cannot tell which one it shows. The pane still
  // belongs to seat 2, but neither the pane nor the row gets a marker.
  m.rows = {row("w"), row("w")};
  d.core.apply_agent_rows(m);
  EXPECT_EQ(d.core.portal_of(11), 2);
  EXPECT_EQ(d.core.portal_marker(11), std::nullopt);
  EXPECT_EQ(d.core.row_portal_marker(row("w")), std::nullopt);
  // With one "w" left, the same seat entry yields its marker again without being touched: markers
  // follow the rows applied last.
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
  // The command line of a viewer still attached to its session, and that of a shell left in the
  // pane after the viewer ended.
  const std::vector<std::string> attached{"claude", "attach", "0a1b2c3d"}, shell{"/bin/sh"};
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, attached), std::nullopt);
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, shell),
            "pane 11 is the portal for c (attach 0a1b2c3d) but its child runs /bin/sh; the viewer left that session");
  // No command line could be read for the child. For a claude seat this counts as having left, so
  // the input is refused rather than typed into an unknown program.
  EXPECT_EQ(d.core.portal_seat_refusal(11, {claude}, std::nullopt),
            "pane 11 is the portal for c (attach 0a1b2c3d) but its child runs an unreadable process; the viewer "
            "left that session");
  EXPECT_EQ(d.core.portal_seat_refusal(11, {row("c", "0a1b2c3d")}, shell), std::nullopt) << "a codex seat";
  EXPECT_EQ(d.core.portal_seat_refusal(12, {claude}, shell), std::nullopt) << "no seat";
  // The send itself answers the refusal instead of typing.
  const auto sent = d.core.pane_send(11, {'x'}, false, std::nullopt, GuardReading(std::vector{claude}), true);
  // No process was started in pane 11, so the send finds no command line to read and answers with
  // the "unreadable process" wording.
  EXPECT_EQ(text_of(sent),
            "err pane 11 is the portal for c (attach 0a1b2c3d) but its child runs an unreadable process; the viewer "
            "left that session");
}

TEST(HeldPortals, AStoredSeatIsClassedByItsViewerAndTheRowsThatAnswerIt) {
  using Kind = Core::RestoreClass::Kind;
  Door d;
  // Indexing creates the entry with its default values, so unlike pane 11 it is not marked as
  // running a program.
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
  // Pane 99 does not exist, pane 11 has a live viewer and pane 12 is parked. "solo" therefore
  // gives three different kinds depending on its pane alone, while the other keys on pane 12
  // differ only by the rows that answer them.
  const std::vector<Case> cases{
      {std::nullopt, Kind::none},       {portal_reach::Portal{"solo", 99, 0}, Kind::gone},
      {portal_reach::Portal{"solo", 11, 0}, Kind::live}, {portal_reach::Portal{"nobody", 12, 0}, Kind::no_row},
      {portal_reach::Portal{"w", 12, 0}, Kind::ambiguous}, {portal_reach::Portal{"0a1b2c3d", 12, 0}, Kind::claude_row},
      {portal_reach::Portal{"solo", 12, 0}, Kind::row},
  };
  for (const auto& c : cases) {
    // The same seat number is reused, so the entry of the previous case is cleared first; the case
    // without a seat would otherwise see it.
    d.core.seats().portals.clear();
    if (c.seat) d.core.seats().portals[9] = *c.seat;
    const auto got = d.core.classify_portal_restore(9);
    EXPECT_EQ(got.kind, c.want) << (c.seat ? c.seat->row_key : "(none)");
    // The row is read only for the kinds that are expected to carry one.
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

namespace jiv::mux_server {
namespace {

// A split's anchor named by a seat, a worker or "current", as the thread door
// resolves it; every refusal says what it was given.
TEST(PortalAnchors, AFromAnchorNamesASeatsViewerOrAWorkersPane) {
  Door d;
  d.core.add_workspace("/x", 12);
  // Pane 12 is a live pane of this session, which lets the row bound to it serve as an anchor
  // without any seat.
  d.viewer(12);
  auto local = row("local");
  local.mux = agents_view::MuxBinding{"dev", 12};
  auto away = row("away");
  away.mux = agents_view::MuxBinding{"other", 5};
  msg::AgentRows m;
  m.rows = {local, away, row("solo"), row("unseated")};
  d.core.apply_agent_rows(m);
  d.core.seats().portals[3] = {"solo", 11, 0};
  d.core.seats().portals[4] = {"gone", 99, 0};  // its viewer is no pane
  struct Case {
    std::string anchor;
    std::variant<uint64_t, std::string> want;
  };
  // A number is the pane the anchor resolves to, a string is the refusal. Seat 4 has an entry but
  // its viewer is gone, so it reads the same as seat 9, which was never opened. "solo" has no pane
  // of its own and resolves through seat 3 to pane 11.
  const std::vector<Case> cases{
      {"current", "--from current needs a calling pane; the thread door has none"},
      {" current ", "--from current needs a calling pane; the thread door has none"},
      {"portal 3", uint64_t{11}},
      {"portal +3", uint64_t{11}},
      {"portal3", uint64_t{11}},
      {"portal 4", "--from portal 4 is not open"},
      {"portal 9", "--from portal 9 is not open"},
      {"portal 256", R"(--from takes portal N, a worker name, or current (got "portal 256"))"},
      {"portal +", R"(--from takes portal N, a worker name, or current (got "portal +"))"},
      {"portal -1", R"(--from takes portal N, a worker name, or current (got "portal -1"))"},
      {"portal x", R"(--from takes portal N, a worker name, or current (got "portal x"))"},
      {"local", uint64_t{12}},
      {"solo", uint64_t{11}},
      {"away", "--from: away hosts no pane here"},
      {"unseated", "--from: unseated hosts no pane here"},
      {"nobody", R"(--from: no row answers "nobody")"},
  };
  for (const auto& c : cases) {
    const auto got = d.core.resolve_from_anchor(c.anchor);
    if (const auto* pane = std::get_if<uint64_t>(&c.want)) {
      // Asserted and not just expected, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.anchor << ": " << got.error();
      EXPECT_EQ(*got, *pane) << c.anchor;
    } else {
      ASSERT_FALSE(got) << c.anchor;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.anchor;
    }
  }
  // The door answers a bad anchor as its refusal; the seat it asked for stays free.
  proto::PanePlacement from;
  from.split = proto::Dir::Right;
  from.from = "nobody";
  EXPECT_EQ(text_of(d.ask("unseated", std::nullopt, 5, from)), R"(err --from: no row answers "nobody")");
  EXPECT_FALSE(d.core.seats().portals.count(5));
  EXPECT_TRUE(d.core.seats().seats_opening.empty());
}

// A stored workspace keeps each seat with the row it shows; a tab of only
// transient views is left out, and so is its place as the active tab.
TEST(PortalPersistence, SeatsAreStoredWithTheirRowsAndTransientViewsAreNot) {
  Door d;
  auto solo = row("solo");
  solo.harness_session_id = "S1";
  msg::AgentRows m;
  m.rows = {solo};
  d.core.apply_agent_rows(m);
  // The seat has to name the real tab that holds pane 11, because the stored trees are built tab
  // by tab.
  const uint64_t tab = d.core.workspaces().squads.front().tabs.front().id;
  d.core.seats().portals[3] = {"solo", 11, tab};
  auto stored = d.core.stored_tab_trees(d.squad);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->first.size(), 1u);
  ASSERT_EQ(stored->first[0].slots.size(), 1u);
  const auto& slot = stored->first[0].slots[0];
  ASSERT_TRUE(slot.portal);
  // The seat number and key come from the seat table, the harness and session id from the row that
  // answers the key.
  EXPECT_EQ(*slot.portal, (proto::PortalSlot{3, "solo", "codex", "S1"}));
  EXPECT_EQ(stored->second, 0u);

  const uint64_t views = d.core.add_workspace("/v", 12);
  // The only pane of this workspace is now a transient view, so its single tab has nothing to
  // store.
  d.core.panes()[12].view_transient = true;
  auto only_views = d.core.stored_tab_trees(views);
  ASSERT_TRUE(only_views);
  EXPECT_TRUE(only_views->first.empty());
  // The largest value stands for no active tab, since 0 would be a valid index.
  EXPECT_EQ(only_views->second, std::numeric_limits<uint64_t>::max());
}

// The seat a pane or a row carries reaches the pane listing and the agent
// table; the seat's viewer is drawn by its seat, not as a row of its own, and
// answers for the row it shows.
TEST(PortalMarkers, TheSeatReachesThePaneListingAndTheAgentTable) {
  Door d;
  auto solo = row("solo");
  solo.jiv_id = "ses_solo";
  msg::AgentRows m;
  m.rows = {solo, row("other")};
  d.core.apply_agent_rows(m);
  d.core.seats().portals[6] = {"solo", 11, 0};
  const auto infos = d.core.pane_infos_with_agents(m.rows);
  // The Door has one pane, number 11, so the entry below is the seat's viewer.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].portal, 6);
  EXPECT_EQ(infos[0].jiv_id, "ses_solo") << "the seat's viewer answers for its row";
  std::map<std::string, std::optional<uint8_t>> marks;
  std::vector<std::optional<uint64_t>> rows_of_panes;
  for (const auto& r : d.core.agent_row_table()) {
    marks[r.name] = r.portal;
    // Collects each table row that names a pane. The list must stay empty, or the viewer pane
    // would be listed beside the row it shows.
    if (r.pane_id) rows_of_panes.push_back(r.pane_id);
  }
  EXPECT_EQ(marks["solo"], 6);
  EXPECT_EQ(marks["other"], std::nullopt);
  EXPECT_TRUE(rows_of_panes.empty()) << "the viewer pane is drawn by its seat";
  // Two rows answering the seat's key: no marker anywhere, and no id.
  m.rows.push_back(row("solo"));
  d.core.apply_agent_rows(m);
  const auto twice = d.core.pane_infos_with_agents(m.rows);
  EXPECT_EQ(twice[0].portal, std::nullopt);
  EXPECT_EQ(twice[0].jiv_id, std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_server
