/*
 * Drives the reply and detail dialogs of the Messages board, partly through raw key bytes and
 * partly by calling their functions. DialogRig joins a board, a view with two panes and callbacks
 * that record what would be sent, copied or fetched. A reply is followed from the chooser to the
 * composer, then to the pane request, the receipt and the journal program. The last tests cover
 * the detail popup, its late token answer and the keys that open and close it. Programs are small
 * shell scripts written into the test's tree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/messages/detail.h"
#include "mux/messages/keys.h"
#include "mux/messages/reply.h"
#include "mux/view/view.h"

namespace fs = std::filesystem;
namespace proto = jiv::proto;
namespace popup = jiv::popup;
namespace t = jiv::testing;
using namespace jiv::client;
using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;
namespace mr = jiv::client::messages_reply;
namespace md = jiv::client::messages_detail;

namespace {

// Two agents, ann and bo, and one chat between them: ann asked, bo answered.
const char* kDialogDoc = R"({
  "participants": [
    {"key": "ka", "name": "ann", "last_ts": "2", "session_id": "abcdefgh-1234", "harness": "claude", "node": "n-1"},
    {"key": "kb", "name": "bo", "last_ts": "1", "jiv_id": "", "session_id": "short"}],
  "threads": [{"chat_id": "c1", "participants": ["ka", "kb"], "rows": [
    {"id": "m1", "ts": "t1", "from_key": "ka", "to_key": "kb", "summary": "hi", "body": "hello bo"},
    {"id": "m2", "ts": "t2", "from_key": "kb", "to_key": "ka", "summary": "yo", "body": "hey ann"}]}]})";

// Sets just the fields that the dialogs match on: name, session, pane and whether the agent has
// exited.
proto::AgentRow agent_row(std::string name, std::optional<std::string> hsid, std::optional<uint64_t> pane,
                          bool exited = false) {
  proto::AgentRow r;
  r.name = std::move(name);
  r.harness_session_id = std::move(hsid);
  r.pane_id = pane;
  r.exited = exited;
  return r;
}

View test_view() { return View{24, 80, "s", LayoutView{}, t::tree() / "view" / "mux-view.json"}; }

// The callbacks capture this and io points at the rig's own view and journal, so a rig must stay
// where it was built and not be copied or moved. Each test makes its own.
struct DialogRig {
  View view = test_view();
  Board b;
  mr::Journal journal;
  std::vector<std::string> notices, copies, journaled;
  std::vector<proto::PaneInputRequest> sent;
  std::vector<std::pair<std::string, std::string>> fetches;
  // When set, send returns this text as an error and records no request.
  std::optional<std::string> refuse_write;
  int cycles = 0;
  KeysIo io;

  DialogRig() {
    jiv::messages_model::remember(nullptr);
    open_board(b);
    // The answer needs the generation that open_board left on the board, so the board is opened
    // first.
    apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDialogDoc))}}, 0);
    LayoutView l;
    l.panes = {PaneRect{7, {}}, PaneRect{8, {}}};
    // bo is on pane 7 and ann on pane 8, both in the list of panes on screen. The session ids
    // equal the participants' keys in the document, so a reply to kb finds pane 7.
    l.agents = {agent_row("bo", "kb", 7), agent_row("ann", "ka", 8)};
    view.set_layout(std::move(l));
    io.notice = [this](std::string n) { notices.push_back(std::move(n)); };
    io.view = &view;
    io.journal = &journal;
    // This copies the function, so io.notice has to be set before it; copied earlier, it would be
    // empty.
    io.reply.notice = io.notice;
    io.reply.send = [this](const proto::PaneInputRequest& r) -> jiv::Result<void, std::string> {
      if (refuse_write) return jiv::Err(*refuse_write);
      sent.push_back(r);
      return {};
    };
    // Only the body is kept, which is enough to show that a reply reached the journal step. No
    // program runs here.
    io.reply.start_journal = [this](mr::PendingJournal p) { journaled.push_back(p.body); };
    io.start_tokens = [this](std::string session, std::string key) { fetches.emplace_back(session, key); };
    io.copy = [this](const std::string& text) { copies.push_back(text); };
    io.cycle = [this] { ++cycles; };
  }
  // One call stands for one read from the terminal, so "qj" in one call is not the same as "q" and
  // "j" in two. A returned text is the error that ends the client.
  std::optional<std::string> keys(std::string_view bytes) { return messages_view::keys(b, bytes, io); }
  // Opens chat c1 from ann's side and puts the cursor on message `i`.
  void in_chat(std::size_t i) {
    b.agent = "ka";
    b.chat = "c1";
    b.column = 2;
    b.cursors[2] = i;
  }
  // There must be a reply and it must already be in the composing mode: std::get throws while the
  // chooser is open, and an absent reply must not be dereferenced.
  const mr::ReplyState::Composing& composing() const { return std::get<mr::ReplyState::Composing>(b.reply->mode); }
};

Json message(const char* text) { return Json::parse(text); }

TEST(MessagesReply, AMessageWithoutBothSessionKeysOpensNoChooser) {
  // The sender key is empty, then absent, and last the receiver key is a number. Each counts as no
  // key, and the notice is the same.
  for (const char* m :
       {R"({"from_key": "", "to_key": "kb"})", R"({"to_key": "kb"})", R"({"from_key": "ka", "to_key": 3})"}) {
    DialogRig r;
    mr::open(r.b, message(m), r.io.reply);
    EXPECT_FALSE(r.b.reply) << m;
    EXPECT_EQ(r.notices, std::vector<std::string>{"reply: message has no sender or receiver session"}) << m;
  }
}

TEST(MessagesReply, TheChooserListsReceiverThenSenderAndAnUnlistedKeyIsItsOwnName) {
  DialogRig r;
  // zz-9 is no participant of the document, so the key also serves as its display name, while ka
  // is found and shown as ann.
  mr::open(r.b, message(R"({"from_key": "ka", "to_key": "zz-9", "id": "m1"})"), r.io.reply);
  ASSERT_TRUE(r.b.reply);
  EXPECT_EQ(r.b.reply->to, (mr::Endpoint{"zz-9", "zz-9"}));
  EXPECT_EQ(r.b.reply->from, (mr::Endpoint{"ann", "ka"}));
  const auto& p = std::get<mr::ReplyState::Choosing>(r.b.reply->mode).popup;
  EXPECT_EQ(p.chrome.title, "reply to message");
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows[2], popup::PopupRow(popup::Item{true, "\u203a", "zz-9", "enter"}));
  EXPECT_EQ(p.rows[3], popup::PopupRow(popup::Item{true, "\u203a", "ann", "enter"}));
  // The first two rows cannot be chosen, so the selection starts on row 2, the receiver. Enter
  // alone therefore answers to the receiver.
  EXPECT_EQ(p.selected()->first, 2u);
}

TEST(MessagesReply, EnterComposesToTheSelectedSideWithThePrefilledText) {
  struct Case {
    const char* keys;
    const char* to;
  };
  // Message 0 went from ann (ka) to bo (kb). Enter keeps kb, one step down by j or the arrow
  // reaches ka, and j followed by k comes back to kb.
  for (const Case& c : {Case{"\r", "kb"}, Case{"j\r", "ka"}, Case{"jk\r", "kb"}, Case{"\x1b[B\r", "ka"}}) {
    DialogRig r;
    r.in_chat(0);
    // The first Enter opens the chooser for the message under the cursor; the keys of the case
    // then act on the chooser.
    r.keys("\r");
    ASSERT_TRUE(r.b.reply);
    r.keys(c.keys);
    ASSERT_TRUE(r.b.reply && std::holds_alternative<mr::ReplyState::Composing>(r.b.reply->mode)) << c.keys;
    EXPECT_EQ(r.composing().endpoint.key, c.to) << c.keys;
    // The sender's name heads it whichever side answers.
    EXPECT_EQ(r.composing().text, "re ann/m1: \"hi\" ") << c.keys;
    EXPECT_EQ(r.composing().popup.chrome.title, "mux reply composer");
  }
  // In the chooser q drops the reply. In the composer the same key would be a letter of the text.
  DialogRig quit;
  quit.in_chat(0);
  quit.keys("\r");
  quit.keys("q");
  EXPECT_FALSE(quit.b.reply);
}

TEST(MessagesReply, ThePrefilledTextIsCutAt400Characters) {
  DialogRig r;
  const std::string summary(500, 'x');
  mr::open(r.b, Json{{"from_key", "ka"}, {"to_key", "kb"}, {"id", "m1"}, {"summary", summary}}, r.io.reply);
  mr::start_compose(*r.b.reply, false);
  // The heading up to the opening quote takes 12 characters, so 388 of the 500 are kept. The
  // closing quote and the space after it fall away.
  EXPECT_EQ(r.composing().text.size(), 400u);
  EXPECT_TRUE(r.composing().text.starts_with("re ann/m1: \"xxx"));
  // A full box takes no more, but still takes Backspace.
  r.keys("z");
  EXPECT_EQ(r.composing().text.size(), 400u);
  r.keys("\x7f");
  EXPECT_EQ(r.composing().text.size(), 399u);
}

TEST(MessagesReply, TheComposerTakesPrintableAsciiAndRemovesWholeCharacters) {
  DialogRig r;
  mr::open(r.b, message(R"({"from_key": "ka", "to_key": "kb", "id": "m1", "summary": "caf\u00e9"})"), r.io.reply);
  mr::start_compose(*r.b.reply, false);
  const auto text = [&]() -> const std::string& { return r.composing().text; };
  r.keys("\x15");  // Ctrl-U
  EXPECT_EQ(text(), "");
  // The two bytes of the accented letter and the tab are dropped, and the ASCII around them stays.
  r.keys("ok \xc3\xa9!\t");
  EXPECT_EQ(text(), "ok !");
  // The text is held twice, in the reply state and in the popup's input row. Both must change
  // together, or the screen would show something other than what is sent.
  EXPECT_EQ(std::get<popup::Input>(r.composing().popup.rows[2]).text, "ok !");
  // Backspace after a character of two bytes takes both.
  mr::start_compose(*r.b.reply, false);
  // These two take the final space and the closing quote, which leaves the two-byte letter at the
  // end for the next Backspace.
  r.keys("\x7f\x7f");
  EXPECT_EQ(text(), "re ann/m1: \"caf\xc3\xa9");
  r.keys("\b");
  EXPECT_EQ(text(), "re ann/m1: \"caf");
  // An arrow's sequence is swallowed; a lone Esc closes the whole reply.
  r.keys("\x1b[D");
  EXPECT_EQ(text(), "re ann/m1: \"caf");
  r.keys("\x1b");
  EXPECT_FALSE(r.b.reply);
}

TEST(MessagesReply, EndpointPaneNeedsExactlyOneLiveRowOnScreen) {
  struct Case {
    const char* what;
    std::vector<proto::AgentRow> rows;
    std::optional<std::pair<uint64_t, std::string>> want;
  };
  // A row that matches by key is preferred, and the name is tried only when no key fits. Two
  // matches give no pane, since the text could reach the wrong agent. The second value is the
  // session of the row itself, so the name match returns "other" and not "kb".
  const std::vector<Case> cases = {
      {"one row by key", {agent_row("x", "kb", 7)}, std::pair<uint64_t, std::string>{7, "kb"}},
      {"by name, its own session as identity",
       {agent_row("bo", "other", 8)},
       std::pair<uint64_t, std::string>{8, "other"}},
      {"two rows by key, even with a name match", {agent_row("bo", "kb", 7), agent_row("y", "kb", 8)}, std::nullopt},
      {"two rows by name", {agent_row("bo", "s1", 7), agent_row("bo", "s2", 8)}, std::nullopt},
      {"a name match needs a session", {agent_row("bo", std::nullopt, 7)}, std::nullopt},
      {"exited", {agent_row("bo", "kb", 7, true)}, std::nullopt},
      {"not on screen", {agent_row("bo", "kb", 9)}, std::nullopt},
      {"no pane", {agent_row("bo", "kb", std::nullopt)}, std::nullopt},
  };
  for (const auto& c : cases) {
    View v = test_view();
    LayoutView l;
    // Panes 7 and 8 are on screen in every case, so the row with pane 9 fails only because its
    // pane is not shown.
    l.panes = {PaneRect{7, {}}, PaneRect{8, {}}};
    l.agents = c.rows;
    v.set_layout(std::move(l));
    EXPECT_EQ(mr::endpoint_pane(v, "bo", "kb"), c.want) << c.what;
  }
}

TEST(MessagesReply, SendingTypesTheTextIntoThePaneAndWaitsForItsReceipt) {
  DialogRig r;
  r.in_chat(0);
  r.keys("\r");
  r.keys("\r");  // compose to bo, the receiver
  // Ctrl-U clears the prefilled text, then three spaces and Enter are typed. The composer stays
  // open and nothing goes out.
  r.keys("\x15   \r");
  EXPECT_TRUE(r.b.reply) << "a blank text is not sent";
  EXPECT_TRUE(r.sent.empty());
  r.keys("\x15  two words \r");
  ASSERT_EQ(r.sent.size(), 1u);
  // The id comes from the rig's fresh journal, and the same number is the key of the pending
  // entry. That is how a later receipt finds its reply.
  EXPECT_EQ(r.sent[0].request_id, 1u);
  EXPECT_EQ(r.sent[0].pane, 7u);
  // The request names the session it expects as well as the pane, so the receiver of the request
  // can tell when the pane holds another agent.
  EXPECT_EQ(r.sent[0].expected_identity, "kb");
  // The spaces around the words are kept. The carriage return is added for the pane only, and the
  // journaled body below lacks it.
  EXPECT_EQ(std::string(r.sent[0].bytes.begin(), r.sent[0].bytes.end()), "  two words \r");
  EXPECT_FALSE(r.b.reply);
  EXPECT_EQ(r.notices.back(), "reply to bo sending");
  ASSERT_EQ(r.journal.pending.count(1), 1u);
  EXPECT_EQ(r.journal.pending[1], (mr::PendingJournal{"bo", "kb", "m1", "  two words ", 7}));
}

TEST(MessagesReply, NoPaneKeepsTheComposerAndAFailedWriteEndsTheClient) {
  DialogRig r;
  LayoutView l;
  // This layout has a pane but no agent rows, so bo cannot be matched to it. The typed text is
  // kept for another try.
  l.panes = {PaneRect{7, {}}};
  r.view.set_layout(std::move(l));
  r.in_chat(0);
  r.keys("\r");
  r.keys("\r");
  EXPECT_EQ(r.keys("\r"), std::nullopt);
  EXPECT_EQ(r.notices.back(), "reply: bo has no pane on screen; open a portal first");
  EXPECT_TRUE(r.b.reply);
  DialogRig w;
  w.refuse_write = "Broken pipe";
  w.in_chat(0);
  w.keys("\r");
  w.keys("\r");
  // A failed write is returned to the caller instead of being shown as a notice. No entry stays
  // pending, because no receipt can come for it.
  EXPECT_EQ(w.keys("\r"), "reply input send failed: Broken pipe");
  EXPECT_TRUE(w.journal.pending.empty());
}

TEST(MessagesReply, DeliveryReceiptsJournalOnlyAConfirmedReplyOnce) {
  struct Case {
    proto::PaneInputResult answer;
    std::vector<std::string> notices, journaled;
  };
  // An answer holds the request id, the pane and an optional error, and the pending reply has id 5
  // and pane 7. Only the first case matches both without an error and is journaled. Pane 8 and
  // "pane busy" each give a notice, while the unknown id 6 is passed over in silence.
  const std::vector<Case> cases = {
      {{5, 7, std::nullopt}, {"reply delivered to bo"}, {"body"}},
      {{5, 8, std::nullopt}, {"reply delivery receipt named a different pane"}, {}},
      {{5, 7, "pane busy"}, {"reply not delivered: pane busy"}, {}},
      {{6, 7, std::nullopt}, {}, {}},
  };
  for (const auto& c : cases) {
    DialogRig r;
    r.journal.pending[5] = mr::PendingJournal{"bo", "kb", "m1", "body", 7};
    mr::input_result(r.journal, c.answer, r.io.reply);
    EXPECT_EQ(r.notices, c.notices);
    EXPECT_EQ(r.journaled, c.journaled);
    // A second answer for the same id finds nothing.
    mr::input_result(r.journal, c.answer, r.io.reply);
    // The count of journaled replies is unchanged, so a repeated receipt cannot journal the same
    // reply twice.
    EXPECT_EQ(r.journaled, c.journaled);
  }
}

TEST(MessagesReply, RequestIdsWrapToOne) {
  mr::Journal j;
  EXPECT_EQ(j.next_id(), 1u);
  // From the value before the maximum, one step gives the maximum and the next gives 1. Zero is
  // skipped on the wrap, as it is on a fresh journal.
  j.last_id = UINT64_MAX - 1;
  EXPECT_EQ(j.next_id(), UINT64_MAX);
  EXPECT_EQ(j.next_id(), 1u);
}

// A stand-in verb written into the test's tree: it records its arguments and input.
fs::path script(const std::string& name, const std::string& body) {
  const fs::path p = t::tree() / name;
  // The first line names the shell, and the mode set next makes the file executable. Without that
  // mode the program could not be started.
  t::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(MessagesReply, TheJournalGetsTheReplyOnItsInputAndFailuresSayWhy) {
  const fs::path dir = t::tree();
  // The script prints a bar after each argument, so the recorded line shows where one ends and the
  // next begins. Its input is copied to a second file.
  const auto ok = script(
      "journal-ok", "printf '%s|' \"$@\" > '" + (dir / "args").string() + "'; cat > '" + (dir / "body").string() + "'");
  const mr::PendingJournal entry{"bo", "kb", "m1", "  two words ", 7};
  EXPECT_EQ(mr::journal_notice(ok.string(), entry), std::nullopt);
  EXPECT_EQ(t::read_file(dir / "args"), "mail-threads|journal-reply|--to|bo|--to-session|kb|--in-reply-to|m1|");
  // The body travels on standard input and not as an argument, and its outer spaces arrive
  // unchanged.
  EXPECT_EQ(t::read_file(dir / "body"), "  two words ");
  struct Case {
    std::string body, want;
  };
  // Each script reads its input to the end first, so it does not exit while the reply is still
  // being written to it. With nothing on the error stream the notice ends after the colon and
  // space. Otherwise the error text is trimmed and appended, even when a signal ended the program.
  const std::vector<Case> cases = {
      {"cat >/dev/null; exit 1", "reply journal failed: "},
      {"cat >/dev/null; echo ' mail-threads journal-reply: no such message ' >&2; exit 3",
       "reply journal failed: mail-threads journal-reply: no such message"},
      {"cat >/dev/null; echo dying >&2; kill -9 $$", "reply journal failed: dying"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto p = script("journal-" + std::to_string(i), cases[i].body);
    EXPECT_EQ(mr::journal_notice(p.string(), entry), cases[i].want) << cases[i].body;
  }
  // exec puts sleep in the shell's own process, so ending the child also ends the sleep. The bound
  // of one second keeps the test short.
  const auto hung = script("journal-hang", "exec sleep 600");
  EXPECT_EQ(mr::journal_notice(hung.string(), entry, std::chrono::seconds(1)),
            "reply journal failed: timed out after 1s");
  const auto missing = mr::journal_notice((dir / "no-such-program").string(), entry);
  ASSERT_TRUE(missing);
  // The reason for a failed start is not fixed here; the test asks only that some text follows the
  // prefix.
  EXPECT_TRUE(missing->starts_with("reply journal failed: ")) << *missing;
  EXPECT_GT(missing->size(), std::string("reply journal failed: ").size()) << *missing;
}

TEST(MessagesDetail, OpensWithRegistryFactsAndFetchesTheRowsSession) {
  DialogRig r;
  LayoutView l;
  // This row's session differs from its name, so the fetch below shows which of the two is asked
  // for and which is handed back as the popup's key.
  auto row = agent_row("ann", "hs-ann", 8);
  row.model = "opus";
  row.pr = 42;
  l.agents = {agent_row("bo", "kb", 7), row};
  r.view.set_layout(std::move(l));
  md::open(r.b, r.view, "ann", r.io.start_tokens);
  ASSERT_TRUE(r.b.detail);
  EXPECT_EQ(r.b.detail->popup.chrome.title, "session details");
  // "ann" names no participant key: only the agent row speaks.
  EXPECT_EQ(r.b.detail->popup.rows,
            (std::vector<popup::PopupRow>{popup::Header{"session ann"}, popup::Separator{},
                                          popup::Legend{"model", "opus"}, popup::Legend{"pr", "42"}}));
  EXPECT_EQ(r.fetches, (std::vector<std::pair<std::string, std::string>>{{"hs-ann", "ann"}}));
  md::open(r.b, r.view, "ka", r.io.start_tokens);
  // No agent row has the name or session ka, as ann's session is now hs-ann, so the model and pr
  // rows are absent. The facts come from the document, and the key itself is the session to fetch.
  EXPECT_EQ(
      r.b.detail->popup.rows,
      (std::vector<popup::PopupRow>{popup::Header{"session ka"}, popup::Separator{},
                                    popup::Legend{"session id", "abcdefgh-1234"}, popup::Legend{"short id", "abcdefgh"},
                                    popup::Legend{"harness", "claude"}, popup::Legend{"node", "n-1"}}));
  EXPECT_EQ(r.fetches.back(), (std::pair<std::string, std::string>{"ka", "ka"}));
  // An empty jiv id and a session id under 8 bytes give no rows of their own.
  md::open(r.b, r.view, "kb", r.io.start_tokens);
  EXPECT_EQ(r.b.detail->popup.rows[2], popup::PopupRow(popup::Legend{"session id", "short"}));
  // The agent row of bo does match kb, but it has no model and no pr, so it adds nothing to the
  // header, the separator and the session id.
  EXPECT_EQ(r.b.detail->popup.rows.size(), 3u);
  // Without a token channel nothing waits.
  md::open(r.b, r.view, "ka", {});
  EXPECT_FALSE(r.b.detail->tokens_pending);
}

TEST(MessagesDetail, ATokenAnswerFillsOnlyThePopupThatAskedOnce) {
  DialogRig r;
  const Json doc =
      Json::parse(R"({"tokens": {"input": 10, "output": 2, "cache_read": 0, "cache_write": 3}, "cost_usd": 0.5})");
  md::open(r.b, r.view, "ka", r.io.start_tokens);
  // Opening kb replaces the popup of ka while both fetches are under way. The late answer for ka
  // no longer fits the key.
  md::open(r.b, r.view, "kb", r.io.start_tokens);
  EXPECT_FALSE(md::apply_token_answer(r.b, "ka", doc)) << "the first detail was replaced";
  const auto before = r.b.detail->popup.rows.size();
  EXPECT_TRUE(md::apply_token_answer(r.b, "kb", doc));
  const std::vector<popup::PopupRow> tail(r.b.detail->popup.rows.begin() + static_cast<long>(before),
                                          r.b.detail->popup.rows.end());
  // A count of zero is a value and gets its row; only an absent or unusable count is left out. The
  // cost 0.5 is written with four decimals.
  EXPECT_EQ(tail, (std::vector<popup::PopupRow>{popup::Legend{"fresh input", "10"}, popup::Legend{"output", "2"},
                                                popup::Legend{"cache read", "0"}, popup::Legend{"cache write", "3"},
                                                popup::Legend{"api cost", "$0.5000"}}));
  EXPECT_FALSE(md::apply_token_answer(r.b, "kb", doc)) << "answered already";
  // A failed fetch stops the wait and adds nothing.
  md::open(r.b, r.view, "kb", r.io.start_tokens);
  // The result is true although no row is added, because the end of the wait is itself a change of
  // the board.
  EXPECT_TRUE(md::apply_token_answer(r.b, "kb", std::nullopt));
  EXPECT_EQ(r.b.detail->popup.rows.size(), before);
  EXPECT_FALSE(r.b.detail->tokens_pending);
}

TEST(MessagesDetail, TokenRowsTakeOnlyNonNegativeIntegersAndAnyNumberForTheCost) {
  struct Case {
    const char* answer;
    std::vector<popup::PopupRow> rows;
  };
  // Negative numbers, fractions and digits in a string are not counts, and each gives no row
  // without disturbing the others. A whole number is good enough for the cost. The last value is
  // the largest unsigned 64-bit number and must not turn negative on its way to text.
  const std::vector<Case> cases = {
      {R"({"tokens": {"input": -5}, "cost_usd": 2})", {popup::Legend{"api cost", "$2.0000"}}},
      {R"({"tokens": {"input": 1.5, "output": "3"}, "cost_usd": null})", {}},
      {R"({"tokens": null})", {}},
      {R"([1, 2])", {}},
      {R"({"tokens": {"output": 18446744073709551615}})", {popup::Legend{"output", "18446744073709551615"}}},
  };
  for (const auto& c : cases) {
    // The popup starts without rows, so the comparison sees exactly what was appended.
    popup::Popup p({}, popup::PopupAnchor{popup::PopupAnchor::Centred{}});
    md::apply_tokens(p, Json::parse(c.answer));
    EXPECT_EQ(p.rows, c.rows) << c.answer;
  }
}

TEST(MessagesDetail, FetchTokensIsNothingUnlessTheVerbExitsZeroWithJson) {
  struct Case {
    std::string body;
    bool got;
  };
  // The session is the fourth argument, after "mail-threads", "details" and "--session", so the
  // first script echoes it back as proof of the argument order. The second prints valid JSON but
  // exits with 1, and the exit code decides.
  const std::vector<Case> cases = {
      {R"(echo '{"session": "'$4'", "tokens": null}')", true},
      {R"(echo '{"tokens": null}'; exit 1)", false},
      {"echo not json", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto p = script("details-" + std::to_string(i), cases[i].body);
    const auto got = md::fetch_tokens(p.string(), "s-1");
    EXPECT_EQ(got.has_value(), cases[i].got) << cases[i].body;
    if (got && cases[i].got) {
      EXPECT_EQ((*got)["session"], "s-1");
    }
  }
  // A program that cannot start gives an empty result like the other failures, not an exception.
  EXPECT_FALSE(md::fetch_tokens((t::tree() / "no-such-program").string(), "s-1"));
  const auto hung = script("details-hang", "exec sleep 600");
  EXPECT_FALSE(md::fetch_tokens(hung.string(), "s-1", std::chrono::seconds(1)));
}

TEST(MessagesBoardDialogKeys, TheDetailClosesOnlyOnALoneQOrEsc) {
  DialogRig r;
  r.in_chat(1);
  r.keys("d");
  ASSERT_TRUE(r.b.detail);
  // Two bytes in one read are not a lone q, so the popup stays, although the read begins with q.
  r.keys("qj");
  EXPECT_TRUE(r.b.detail);
  r.keys("q");
  EXPECT_FALSE(r.b.detail);
  // The q was used up by the popup. It did not also close the board beneath it.
  EXPECT_TRUE(r.b.open);
  r.keys("m");
  ASSERT_TRUE(r.b.detail);
  EXPECT_EQ(r.b.detail->popup.rows[1], popup::PopupRow(popup::Legend{"chat", "c1"}));
  r.keys("\x1b");
  EXPECT_FALSE(r.b.detail);
}

TEST(MessagesBoardDialogKeys, DetailShowsTheOtherSideOfTheAgentsOwnMessage) {
  struct Case {
    int column;
    std::size_t cursor;
    std::optional<std::string> key;
  };
  // Message 0 ann sent to bo; message 1 bo sent to ann; ann is the chosen agent.
  for (const Case& c :
       {Case{2, 0, "kb"}, Case{2, 1, "kb"}, Case{1, 0, "kb"}, Case{0, 0, "ka"}, Case{2, 5, std::nullopt}}) {
    DialogRig r;
    r.in_chat(c.cursor);
    // in_chat has just set column 2, so the column and cursor of the case are written after it.
    r.b.column = c.column;
    r.b.cursors[c.column] = c.cursor;
    r.keys("d");
    EXPECT_EQ(r.b.detail ? std::optional<std::string>(r.b.detail->key) : std::nullopt, c.key)
        << c.column << ":" << c.cursor;
  }
  // With no agent chosen, the sender is shown.
  DialogRig none;
  none.in_chat(1);
  // Without a chosen agent there is no own side, so the sender of message 1, bo, is taken.
  none.b.agent.reset();
  none.keys("d");
  ASSERT_TRUE(none.b.detail);
  EXPECT_EQ(none.b.detail->key, "kb");
}

TEST(MessagesBoardDialogKeys, ConversationPopupCopyAndTheBoardCycle) {
  DialogRig r;
  r.keys("m");
  EXPECT_FALSE(r.b.detail) << "no chat";
  r.b.chat = "channel:team";
  r.keys("m");
  ASSERT_TRUE(r.b.detail);
  EXPECT_EQ(r.b.detail->popup.rows[1], popup::PopupRow(popup::Legend{"channel team", "channel:team"}));
  // The conversation popup has no participant, so its key is empty. With the pending flag off as
  // well, apply_token_answer turns away whatever arrives.
  EXPECT_EQ(r.b.detail->key, "");
  EXPECT_FALSE(r.b.detail->tokens_pending);
  r.keys("q");
  r.in_chat(1);
  // On the board itself each byte of a read is a key of its own: y copies the id of the message
  // and Y its body.
  r.keys("yY");
  EXPECT_EQ(r.copies, (std::vector<std::string>{"m2", "hey ann"}));
  // The chat has two messages, so cursor 9 points at none and y copies nothing.
  r.b.cursors[2] = 9;
  r.keys("y");
  EXPECT_EQ(r.copies.size(), 2u);
  // V closes the board and asks for the next one once, even with a further key waiting in the same
  // read.
  r.keys("Vj");
  EXPECT_EQ(r.cycles, 1);
  EXPECT_FALSE(r.b.open);
}

}  // namespace
