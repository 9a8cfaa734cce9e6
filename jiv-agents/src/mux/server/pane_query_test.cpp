// The Core's read-only answers to scripts: the pane listing, where an agent's
// panes are and a pane's text, over real pane children.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server::pane_query_units {
namespace {

using proto::ServerVariant;

// Each test builds its own rig: a Core for the session "dev" and panes whose children print
// nothing, so the text on a screen comes from `output` alone. `published` has to stay declared
// before `core`, whose initializer reads it.
struct QueryRig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;
  void pane(uint64_t id, uint16_t rows = 24) {
    auto child = mux_pty::LocalPty::spawn_cmd_with_permit({"sleep", "600"}, rows, 80, std::nullopt, "dev", id,
                                                          channels, {});
    // A failed assertion here ends only this helper, not the test that called it, so the test goes
    // on without the pane.
    ASSERT_TRUE(child);
    ASSERT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), rows, 80, ""));
  }
  // A second tab of the workspace holding `pane`.
  void tab_of(uint64_t squad, uint64_t pane, std::optional<std::string> name) {
    // The tab is pushed straight onto the squad's list, so its ordinal follows the order of the
    // calls. The squad must exist already, as the pointer to it isn't checked.
    tree::Tab tab;
    tab.root = tree::Node::leaf(pane);
    tab.id = core.next_tab_id();
    tab.focus = pane;
    tab.name = std::move(name);
    core.workspaces().squad(squad)->tabs.push_back(std::move(tab));
  }
  // Hands the Core bytes as if the pane's child had written them. Going through `drain_pty_output`
  // directly spares the tests from waiting on a real process.
  void output(uint64_t id, std::string bytes) {
    mux_pty::PaneChunk chunk;
    chunk.bytes = std::move(bytes);
    (void)core.drain_pty_output(*channels.output, std::pair{id, std::move(chunk)});
  }
};

// A registry row bound to `pane` of `session`. The pane id counts only together with the session:
// the rig's Core is "dev", so a row naming "other" must match nothing even when the pane number
// exists here.
mux_agents::RegistryAgent row(std::string name, std::optional<std::string> jiv_id, std::string session, uint64_t pane) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.jiv_id = std::move(jiv_id);
  r.mux = agents_view::MuxBinding{std::move(session), pane};
  return r;
}

std::string text_of(const proto::ServerMsg& m, std::string_view key) {
  const auto* v = m.get(key);
  return v && std::holds_alternative<std::string>(v->data) ? std::get<std::string>(v->data) : "<none>";
}

// An `Err` as "code: text"; anything else as its variant's name.
std::string refusal(const proto::ServerMsg& m) {
  // Accepting any message lets the tests stream this into a failed assertion, and lets one
  // comparison cover both a refusal and a plain success such as "PaneList".
  if (m.variant != ServerVariant::Err) return std::string(proto::variant_name(m.variant));
  return std::to_string(std::get<uint64_t>(m.get("code")->data)) + ": " + text_of(m, "msg");
}

std::vector<uint64_t> numbers(const proto::Value& v) {
  std::vector<uint64_t> out;
  for (const auto& item : std::get<proto::List>(v.data).items) out.push_back(std::get<uint64_t>(item.data));
  return out;
}

TEST(MuxPaneQuery, TheListingIsInPaneIdOrderWithEachAgentFromTheFreshRows) {
  QueryRig rig;
  // Registered out of order on purpose, and with 10 among them: sorting the ids as text would put
  // 10 ahead of 3.
  for (uint64_t id : {3, 10, 7}) rig.pane(id);
  // Only pane 3 is given a workspace; 7 and 10 sit in no tab and must be listed all the same.
  rig.core.add_workspace("/r", 3);
  const std::vector<mux_agents::RegistryAgent> rows = {row("alpha", "ses_a", "dev", 7),
                                                       row("beta", "ses_b", "other", 3)};
  const proto::ServerMsg list = rig.core.pane_ls_from_fresh_agents(&rows);
  ASSERT_EQ(list.variant, ServerVariant::PaneList) << refusal(list);
  std::vector<uint64_t> ids;
  std::map<uint64_t, std::optional<std::string>> who;
  for (const auto& item : std::get<proto::List>(list.get("panes")->data).items) {
    const auto* info = item.record<proto::PaneInfo>();
    ASSERT_NE(info, nullptr);
    ids.push_back(info->pane_id);
    who[info->pane_id] = info->jiv_id;
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 7, 10}));
  EXPECT_EQ(who[7], "ses_a");
  EXPECT_EQ(who[3], std::nullopt) << "a row of another session binds nothing here";
  // A null pointer stands for a registry that couldn't be read and is refused, while the empty
  // vector below is a registry without rows and still gets a listing.
  EXPECT_EQ(refusal(rig.core.pane_ls_from_fresh_agents(nullptr)), "7: agent registry unavailable");
  const std::vector<mux_agents::RegistryAgent> none;
  EXPECT_EQ(refusal(rig.core.pane_ls_from_fresh_agents(&none)), "PaneList") << "a missing registry lists every pane";
}

TEST(MuxPaneQuery, AnAgentsPanesAreLocatedByItsIdOrAnUnambiguousPrefix) {
  QueryRig rig;
  for (uint64_t id : {1, 2, 3}) rig.pane(id);
  // Pane 1 takes the workspace's first tab, so the two tabs added below have ordinals 2 and 3.
  const uint64_t squad = rig.core.add_workspace("/r", 1);
  rig.core.workspaces().squad(squad)->name = "api";
  rig.tab_of(squad, 2, "tests");
  rig.tab_of(squad, 3, std::nullopt);
  // Two rows share ses_one and pane 2, a third has the same id in another session, ses_far points
  // at a pane that was never registered, and ses_oz exists to make the prefix "ses_o" ambiguous.
  const std::vector<mux_agents::RegistryAgent> rows = {
      row("w1", "ses_one", "dev", 2), row("w1b", "ses_one", "dev", 2),  row("w2", "ses_two", "dev", 3),
      row("x", "ses_one", "other", 1), row("gone", "ses_far", "dev", 99), row("w3", "ses_oz", "dev", 1)};

  // The blanks and the newline around the id must be dropped before it is matched, and the answer
  // carries the full id.
  const proto::ServerMsg exact = rig.core.pane_where_from_fresh_agents("  ses_one\n", &rows);
  ASSERT_EQ(exact.variant, ServerVariant::PaneLocation) << refusal(exact);
  EXPECT_EQ(text_of(exact, "jiv_id"), "ses_one");
  EXPECT_EQ(std::get<uint64_t>(exact.get("squad_id")->data), squad);
  EXPECT_EQ(text_of(exact, "squad_name"), "api");
  EXPECT_EQ(numbers(*exact.get("panes")), (std::vector<uint64_t>{2, 2})) << "both rows, the other session's not";
  EXPECT_EQ(numbers(*exact.get("tab_ordinals")), (std::vector<uint64_t>{2})) << "the tab once";
  const auto& tabs = std::get<proto::List>(exact.get("tabs")->data).items;
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(std::get<proto::List>(tabs[0].data).items[1], proto::Value(std::string("tests")));

  // Only ses_two begins with "ses_t", so the prefix settles on pane 3.
  const proto::ServerMsg prefix = rig.core.pane_where_from_fresh_agents("ses_t", &rows);
  ASSERT_EQ(prefix.variant, ServerVariant::PaneLocation) << refusal(prefix);
  EXPECT_EQ(numbers(*prefix.get("panes")), (std::vector<uint64_t>{3}));

  struct Miss {
    std::string query, want;
  };
  // An unknown id, an ambiguous prefix, an agent without a tab and a blank query all get code 8,
  // with the trimmed query after the colon; for the blank one nothing follows it.
  const std::vector<Miss> misses = {
      {"ses_unknown", "8: jiv_id not located: ses_unknown"},
      {"ses_o", "8: jiv_id not located: ses_o"},  // ses_one and ses_oz
      {"ses_far", "8: jiv_id not located: ses_far"},  // its pane is in no tab
      {"  ", "8: jiv_id not located: "},
  };
  for (const Miss& m : misses) EXPECT_EQ(refusal(rig.core.pane_where_from_fresh_agents(m.query, &rows)), m.want);
  // The same id was located above, so the refusal here can come only from the unreadable registry.
  EXPECT_EQ(refusal(rig.core.pane_where_from_fresh_agents("ses_one", nullptr)), "7: agent registry unavailable");
}

TEST(MuxPaneQuery, ReadingLinesReachesIntoTheScrollbackAndNamesTheOccupant) {
  QueryRig rig;
  rig.pane(5, 4);
  rig.core.panes().at(5).name = "builder";
  std::string out;
  for (int i = 1; i <= 9; ++i) out += "line " + std::to_string(i) + "\r\n";
  rig.output(5, out + "last");
  const std::vector<mux_agents::RegistryAgent> rows = {row("w", "ses_w", "dev", 5)};
  struct Case {
    std::optional<uint16_t> lines;
    std::string text;
  };
  // Zero still yields the last line, 6 takes the four visible lines and two from the scrollback,
  // and no count at all means the visible screen.
  const std::vector<Case> cases = {
      {0, "last"},
      {2, "line 9\nlast"},
      {6, "line 5\nline 6\nline 7\nline 8\nline 9\nlast"},
      {std::nullopt, "line 7\nline 8\nline 9\nlast"},
  };
  for (const Case& c : cases) {
    const proto::ServerMsg m = rig.core.pane_read(5, c.lines, std::nullopt, &rows);
    ASSERT_EQ(m.variant, ServerVariant::PaneText) << refusal(m);
    EXPECT_EQ(text_of(m, "text"), c.text) << (c.lines ? *c.lines : -1);
    EXPECT_TRUE(m.get("block")->none());
    EXPECT_EQ(text_of(m, "pane_name"), "builder");
    EXPECT_EQ(text_of(m, "registry_jiv_id"), "ses_w");
  }
  // Unlike the listing and the locating, a read goes ahead without a registry and just leaves the
  // occupant empty.
  const proto::ServerMsg unread = rig.core.pane_read(5, 0, std::nullopt, nullptr);
  EXPECT_TRUE(unread.get("registry_jiv_id")->none()) << "an unreadable registry names no occupant";
  EXPECT_EQ(refusal(rig.core.pane_read(6, 0, std::nullopt, &rows)), "1: no such pane: 6");
}

TEST(MuxPaneQuery, BlocksAreReadWholeImplicitlyUntilAMarkAndInProgressAsIncomplete) {
  QueryRig rig;
  rig.pane(5);
  rig.output(5, "before any mark\r\n");
  // An answer without a block gives a default `BlockMeta`, so the comparisons below fail instead
  // of dereferencing null.
  auto block_of = [&](const proto::ServerMsg& m) {
    const auto* meta = m.get("block")->record<proto::BlockMeta>();
    return meta ? *meta : proto::BlockMeta{};
  };
  // Without any mark the whole text counts as one finished block with neither index nor exit
  // status. The 3 is passed to show that a block selection overrides a line count.
  const proto::ServerMsg implicit = rig.core.pane_read(5, 3, proto::BlockSel{}, nullptr);
  ASSERT_EQ(implicit.variant, ServerVariant::PaneText) << refusal(implicit);
  EXPECT_NE(text_of(implicit, "text").find("before any mark"), std::string::npos) << "the block wins over lines";
  EXPECT_EQ(block_of(implicit), (proto::BlockMeta{std::nullopt, std::nullopt, true, false, true}));

  // The OSC 133 A mark opens a prompt. From here on the implicit block is gone, and until a C mark
  // starts a command's output there is no block to read.
  rig.output(5, "\x1b]133;A\x07$ ");
  EXPECT_EQ(refusal(rig.core.pane_read(5, std::nullopt, proto::BlockSel{}, nullptr)), "5: pane 5: no such block");

  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the "c" of "compiling" would become part of \x07.
  rig.output(5, "\x1b]133;C\x07" "compiling\r\n");
  const proto::ServerMsg open = rig.core.pane_read(5, std::nullopt, proto::BlockSel{0}, nullptr);
  ASSERT_EQ(open.variant, ServerVariant::PaneText) << refusal(open);
  EXPECT_NE(text_of(open, "text").find("compiling"), std::string::npos) << text_of(open, "text");
  EXPECT_EQ(block_of(open), (proto::BlockMeta{0, std::nullopt, false, false, false}));

  // The D mark closes block 0 with exit status 2; the same block then reads as complete, and an
  // empty selection finds it as the newest.
  rig.output(5, "\x1b]133;D;2\x07");
  const proto::ServerMsg done = rig.core.pane_read(5, std::nullopt, proto::BlockSel{}, nullptr);
  EXPECT_EQ(block_of(done), (proto::BlockMeta{0, 2, true, false, false})) << refusal(done);
  EXPECT_EQ(refusal(rig.core.pane_read(5, std::nullopt, proto::BlockSel{9}, nullptr)), "5: pane 5: no such block");
}

TEST(MuxPaneQuery, AWaitStartsFromTheScreenAndTheNewestFinishedBlock) {
  QueryRig rig;
  rig.pane(5);
  EXPECT_FALSE(rig.core.wait_plan(6));
  auto fresh = rig.core.wait_plan(5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->baseline, std::nullopt);
  // Block 0 finishes with status 0 and block 1 is left running, so the baseline has to be 0 and
  // not 1.
  rig.output(5, "\x1b]133;C\x07one\r\n\x1b]133;D;0\x07\x1b]133;C\x07two\r\n");
  auto running = rig.core.wait_plan(5);
  EXPECT_EQ(running->baseline, 0u) << "the running block is not the baseline";
  EXPECT_NE(running->start_text->find("two"), std::string::npos);
  // A deadline of now makes this a poll: it reports a wake-up that is already pending, or times
  // out without blocking.
  EXPECT_EQ(running->feed->wait_until(std::chrono::steady_clock::now()), WaitReceiver::Wake::timeout)
      << "what was on screen at the start is not news";
}


TEST(MuxPaneQuery, AScreenReadAgainShowsWhatChangedSinceTheLastRead) {
  QueryRig rig;
  rig.pane(5, 4);
  // The steps below scroll and resize this terminal directly, so the Core sees no output for those
  // changes and its next read must still reflect them.
  vt::Pane& term = *rig.core.panes().at(5).terminal;
  auto screen = [&] { return text_of(rig.core.pane_read(5, std::nullopt, std::nullopt, nullptr), "text"); };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string want;  ///< empty: what a fresh rendering gives
  };
  // The steps build on each other and their order matters. Five lines on four rows push "one" into
  // the history, which both scrolls bring back; "\rFIVE" then overwrites "five" with text of equal
  // length, a change that comparing lengths alone would miss.
  const std::vector<Step> steps = {
      {"output", [&] { rig.output(5, "one\r\ntwo\r\nthree\r\nfour\r\nfive"); }, "two\nthree\nfour\nfive"},
      {"nothing", [] {}, "two\nthree\nfour\nfive"},
      {"a scroll into the history", [&] { term.scroll_lines(1); }, "one\ntwo\nthree\nfour"},
      {"back to the bottom", [&] { term.scroll_to_bottom(); }, "two\nthree\nfour\nfive"},
      {"a scroll to a line", [&] { term.scroll_to_abs(0); }, "one\ntwo\nthree\nfour"},
      {"output of the same length", [&] { term.scroll_to_bottom(); rig.output(5, "\rFIVE"); }, "two\nthree\nfour\nFIVE"},
      {"a smaller screen", [&] { term.resize(2, 80); }, ""},
  };
  for (const Step& s : steps) {
    s.change();
    const std::string got = screen();
    EXPECT_EQ(got, term.screen_text()) << s.what << ": the screen as it is now";
    if (!s.want.empty()) {
      EXPECT_EQ(got, s.want) << s.what;
    }
  }
  auto plan = rig.core.wait_plan(5);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan->start_text, term.screen_text()) << "a wait starts from the screen as it is now";
}

TEST(MuxPaneQuery, AScreenReadIsWrittenAsItsOwnAnswerEncodes) {
  QueryRig rig;
  rig.pane(5, 4);
  rig.core.panes().at(5).name = "builder";
  rig.output(5, "ready");
  using Rows = std::vector<mux_agents::RegistryAgent>;
  // The bytes a script reading the screen through the Core's control arm receives.
  auto written = [&](const Rows& rows) {
    // fds[0] is the end the Core writes to, fds[1] the end the script reads from.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto slot = std::make_shared<ControlReply>();
    slot->deliver_to(fds[0]);
    msg::Control m;
    m.verb = proto::ControlVerb{proto::ControlVariant::PaneRead, {uint64_t{5}, proto::Value(), proto::Value()}};
    m.reply = std::make_shared<ReplySender>(slot);
    m.guard = std::make_shared<const GuardReading>(rows);
    rig.core.pane_query_control(m);
    m.reply.reset();
    // A small screen's frame fits the socket whole.
    std::string got(65536, '\0');
    // MSG_DONTWAIT keeps a missing answer from hanging the test: `got` then ends up empty and the
    // size check in the loop below fails.
    const ssize_t n = ::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // An empty string here means the socket took the whole frame and no bytes were left over to be
    // written later.
    EXPECT_EQ(slot->take_unwritten(), std::optional<std::string>(""));
    ::close(fds[0]);
    ::close(fds[1]);
    return got;
  };
  const Rows ann = {row("ann", "ses_ann", "dev", 5)}, bob = {row("bob", "ses_bob", "dev", 5)};
  struct Step {
    const char* what;
    std::function<void()> change;
    // A reference, so the registries `ann` and `bob` must outlive the steps; they are declared
    // before them for that.
    const Rows& rows;
    std::string text, occupant;
  };
  // Each step after the first changes at most one thing: nothing, the text, the occupant, then the
  // pane's name. An answer kept from the step before would be wrong in the last three.
  const std::vector<Step> steps = {
      {"the first read", [] {}, ann, "ready", "ses_ann"},
      {"the same read again", [] {}, ann, "ready", "ses_ann"},
      {"after output", [&] { rig.output(5, " now"); }, ann, "ready now", "ses_ann"},
      {"another occupant", [] {}, bob, "ready now", "ses_bob"},
      {"the pane renamed", [&] { rig.core.panes().at(5).name = "tester"; }, bob, "ready now", "ses_bob"},
  };
  for (const Step& s : steps) {
    s.change();
    const std::string got = written(s.rows);
    // The bytes on the socket must equal the encoding of the answer `pane_read` builds from the
    // same registry, so the two ways to a screen's text can't drift apart.
    EXPECT_EQ(got, *proto::encode_msg(rig.core.pane_read(5, std::nullopt, std::nullopt, &s.rows))) << s.what;
    // The message starts after the frame's first four bytes, so a shorter result must stop the
    // test before `substr`.
    ASSERT_GT(got.size(), 4u) << s.what;
    auto m = proto::decode_message<proto::ServerMsg>(std::string_view(got).substr(4));
    ASSERT_TRUE(m) << s.what;
    EXPECT_EQ(text_of(*m, "text"), s.text) << s.what;
    EXPECT_EQ(text_of(*m, "registry_jiv_id"), s.occupant) << s.what;
    EXPECT_EQ(text_of(*m, "pane_name"), rig.core.panes().at(5).name.value_or("")) << s.what;
  }
}

}  // namespace
}  // namespace jiv::mux_server::pane_query_units
