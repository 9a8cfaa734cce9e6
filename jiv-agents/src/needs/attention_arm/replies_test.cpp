#include "needs/attention_arm/replies.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_reply {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using attention::AttentionItem;
using json_text::Json;

const std::string kSession = "0b9a4c3e-1111-4222-8333-444455556666";

// Looked up on each call instead of being held in a constant, so it follows the environment in
// force when the test body runs.
fs::path journal() { return provider_cap::questions_path(paths::AgentsHome::from_env().path()); }
fs::path dir() { return t::tree() / "attention"; }

// Rewrites the whole journal with one more line. The first call in a test finds neither file nor
// directory, so the parent is created and the old text counts as empty.
void append(const std::string& line) {
  fs::create_directories(journal().parent_path());
  std::string text = fs::exists(journal()) ? t::read_file(journal()) : "";
  t::write_file(journal(), text + line + "\n");
}

// `extra` is spliced in as raw JSON right after the id, still inside `data`, so it must be empty
// or begin with a comma: `,"option":2` gives `{"item_id":"q-1","option":2}`.
void answer_row(const std::string& id, const std::string& extra) {
  append(R"({"ts":"2026-12-31T10:00:00Z","type":"attention_answer","source":"daemon","data":{"item_id":")" + id +
         "\"" + extra + "}}");
}

// The `data` objects of the delivery rows in journal order, or nothing when no journal exists yet.
// Each row must end in a newline, since the newline found is what moves `at` to the next row.
std::vector<Json> deliveries() {
  std::vector<Json> out;
  if (!fs::exists(journal())) return out;
  const std::string text = t::read_file(journal());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    // Parsing without exceptions turns a malformed line into a discarded value, which is not an
    // object and is therefore skipped.
    Json row = Json::parse(text.substr(at, nl - at), nullptr, false);
    if (row.is_object() && row["type"] == "attention_delivery") out.push_back(row["data"]);
    at = nl + 1;
  }
  return out;
}

// An open question that can reach each rung: its asker has a handle to mail and a session to
// resume. Tests remove or change single fields to close a rung off.
AttentionItem item(std::string id = "q-1") {
  AttentionItem i;
  i.id = std::move(id);
  i.kind = "question";
  i.title = "Which store?";
  i.state = "open";
  i.node = "n-7";
  attention::Asker a;
  a.handle = "worker-a";
  a.session_id = kSession;
  a.harness = "claude";
  i.asker = a;
  // Options are numbered from 1, so an answer of option 2 resolves to "store 2", while option 5
  // finds no text.
  for (std::uint32_t n = 1; n <= 2; ++n) {
    attention::ItemOption o;
    o.n = n;
    o.text = "store " + std::to_string(n);
    i.options.push_back(o);
  }
  return i;
}

/// A seam whose clear answers from a script.
struct ClearIo : attention_arm::pass::SinkIo {
  std::vector<std::string> clears;
  std::vector<Result<std::string, std::string>> script;  ///< past its end: "cleared"
  // Runs inside `clear` after the call was recorded, so the hook already sees the current call
  // counted in `clears`.
  std::function<void()> during;
  Result<std::string, attention_arm::pass::ReadError> read(const fs::path&) override {
    return Err(attention_arm::pass::ReadError{"unused", true});
  }
  Result<void, std::string> write_atomic(const fs::path&, const std::string&) override { return {}; }
  Result<bool, std::string> create_new(const fs::path&, const std::string&) override { return false; }
  Result<void, std::string> rename(const fs::path&, const fs::path&) override { return {}; }
  std::vector<fs::path> list_md(const fs::path&) override { return {}; }
  bool path_exists(const fs::path&) override { return false; }
  Result<attention_route::Routing, std::string> route(const AttentionItem&) override {
    return attention_route::Routing{};
  }
  Result<std::string, std::string> record(const AttentionItem&, const std::string&,
                                          const attention_arm::AnswerChoice&) override {
    return std::string();
  }
  Result<std::string, std::string> clear(const std::string& id, const std::string& answer) override {
    clears.push_back(id + "|" + answer);
    if (during) during();
    // The current call is already in `clears`, so call n takes entry n-1: with five entries the
    // fifth call reads `script[4]` and a sixth falls through to "cleared".
    if (clears.size() <= script.size()) return script[clears.size() - 1];
    return std::string("cleared");
  }
  bool notify(const std::string&, const std::string&) override { return true; }
};

// One answer ladder with its surroundings replaced. `runs` collects the commands across passes
// until a test empties it, and `holder` is read afresh at each lookup, so it can be changed
// between passes.
struct Ladder {
  ClearIo io;
  std::vector<std::vector<std::string>> runs;
  std::map<std::string, RunOutput> answers;  ///< by the command's third word ("resume", "mail")
  std::optional<std::string> holder = "lead-a";
  std::vector<AttentionItem> items{item()};
  // The deadline lies an hour ahead on the steady clock, so the time budget plays no part in tests
  // that use this helper.
  AnswerTick pass() {
    return tick_answers(
        items, dir(), std::chrono::steady_clock::now() + std::chrono::hours(1), io,
        [&](const std::vector<std::string>& args) {
          runs.push_back(args);
          // Commands look like `jiv agents resume ...`, so index 2 holds the verb. A verb without
          // a scripted answer succeeds with exit code 0 and no output.
          auto it = answers.find(args.at(2));
          return it == answers.end() ? RunOutput{"", 0, ""} : it->second;
        },
        [&](const AttentionItem&) { return holder; });
  }
  // Reads the saved file, not memory, so it shows what the next pass will start from. A null
  // result means the id has no entry.
  Json state(const std::string& id = "q-1") {
    return Json::parse(t::read_file(dir() / "replies.json")).value(id, Json());
  }
};

// The answer text is taken from the first row that is not superseded. Words are used as they
// stand, an option number is turned into the item's option text, and a number without a text stays
// "option N". A row with nothing usable still goes through the clear, with an empty answer.
TEST(AttentionReplies, TheAnswerTextComesFromTheFirstStandingRow) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool item_present;
    std::string cleared_with;
  } cases[] = {
      {"option 2 gives its text", {R"(,"option":2)"}, true, "store 2"},
      {"an absent item gives the number", {R"(,"option":2)"}, false, ""},
      {"an option the item lacks", {R"(,"option":5)"}, true, "option 5"},
      {"the first row wins", {R"(,"words":"first")", R"(,"words":"second")"}, true, "first"},
      {"a superseded row is skipped", {R"(,"words":"old","superseded":true)", R"(,"done":true)"}, true, "done"},
      {"nothing usable", {R"(,"words":"","option":-1)"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the id q-1, so an earlier case's row would win as the first one, and its saved
    // state would skip the clear.
    fs::remove_all(t::tree() / "attention");
    fs::remove(journal());
    for (const auto& r : c.rows) answer_row("q-1", r);
    Ladder l;
    if (!c.item_present) l.items.clear();
    l.pass();
    if (c.item_present) {
      EXPECT_EQ(l.io.clears, (std::vector<std::string>{"q-1|" + c.cleared_with}));
      EXPECT_EQ(l.state()["answer"], c.cleared_with);
    } else {
      // An item no longer in the list has been closed elsewhere: there is nothing to clear and no
      // option text to look up, so the state keeps "option 2".
      EXPECT_TRUE(l.io.clears.empty());
      EXPECT_EQ(l.state()["answer"], "option 2");
      EXPECT_EQ(l.state()["evidence"], "question closed by another lane; its clear mailed the asker");
    }
  }
}

TEST(AttentionReplies, ADeliveredAnswerIsRetiredForGood) {
  answer_row("q-1", R"(,"option":1)");
  Ladder l;
  l.answers["resume"] = {"", 0, ""};
  l.pass();  // cleared and resumed
  EXPECT_EQ(l.state()["cleared"], true);
  // A delivery row written by hand retires the answer as well as one from the ladder does; the
  // item id in its data is enough. The resume would otherwise still be waiting for its
  // confirmation.
  append(R"({"ts":"t","type":"attention_delivery","data":{"item_id":"q-1"}})");
  l.runs.clear();
  const AnswerTick tick = l.pass();
  EXPECT_EQ(tick.count, 0u);
  EXPECT_TRUE(l.runs.empty());
  EXPECT_TRUE(l.state().is_null()) << "its state drops out of replies.json";
}

TEST(AttentionReplies, TheLadderOfOneAnswer) {
  // The confirmation window is measured on this clock, so the test can step to its exact edge
  // without sleeping.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1'800'000'000)));
  answer_row("q-1", R"(,"option":2)");
  Ladder l;
  // The receipt says the mail was only queued, not hosted, so it does not finish the reply and the
  // same pass goes on to the resume.
  l.io.script = {Result<std::string, std::string>(std::string("cleared; mail queued (durable)"))};
  AnswerTick tick = l.pass();
  EXPECT_EQ(tick.count, 1u) << "the clear";
  ASSERT_EQ(l.runs.size(), 1u);
  EXPECT_EQ(l.runs[0], (std::vector<std::string>{"jiv", "agents", "resume", kSession, "--message",
                                                 "Answer to your question q-1: store 2. If you already have this "
                                                 "answer, ignore this copy."}));
  EXPECT_TRUE(l.state()["offset"].is_null()) << "no transcript before the resume";
  EXPECT_EQ(l.state()["resume_exit"], 0);
  // Within 300 s it waits; at 301 s without a confirmation the team is mailed.
  clock.advance(std::chrono::seconds(300));
  tick = l.pass();
  EXPECT_EQ(l.runs.size(), 1u);
  EXPECT_EQ(l.io.clears.size(), 1u) << "cleared once";
  // With no transcript there is nothing to confirm the resume from, so its exit code 0 alone does
  // not count as delivery.
  clock.advance(std::chrono::seconds(1));
  tick = l.pass();
  ASSERT_EQ(l.runs.size(), 2u);
  EXPECT_EQ(l.runs[1], (std::vector<std::string>{"jiv", "agents", "mail", "send", "lead-a",
                                                 "Answer to your question q-1: store 2. If you already have this "
                                                 "answer, ignore this copy.",
                                                 "--from-name", "jiv/questions", "--style-exception",
                                                 "attention delivery: quoted answer text, not authored prose"}));
  EXPECT_EQ(tick.count, 0u) << "the team rung is not counted";
  const auto rows = deliveries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["rung"], "team");
  EXPECT_EQ(rows[0]["outcome"], "sent");
  EXPECT_EQ(rows[0]["evidence"], "mailed the team holder lead-a");
  EXPECT_EQ(rows[0]["holder"], "lead-a");
  EXPECT_TRUE(rows[0]["session_id"].is_null());
  // Compares the keys as a sequence, so the row must keep the order of insertion; sorted keys
  // would put `at` first and fail.
  std::vector<std::string> keys;
  for (const auto& [k, _] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "rung", "outcome", "evidence", "session_id", "holder", "at"}));
  // The delivery row written by the previous pass now retires the answer, so this pass must not
  // mail the holder a second time.
  l.runs.clear();
  l.pass();
  EXPECT_TRUE(l.runs.empty()) << "finished";
}

// A successful resume is proven only by text that appears in the asker's transcript after the
// resume. The saved offset marks where that text may begin.
TEST(AttentionReplies, AResumeIsConfirmedFromTheTranscript) {
  const fs::path projects = t::tree() / "claude-projects";
  const fs::path transcript = projects / "-repo" / (kSession + ".jsonl");
  // The transcript names q-1 before any answer is sent. A search from the start of the file would
  // wrongly take this line for the arrival of the answer.
  t::write_file(transcript, R"({"type":"user","text":"q-1 was asked"})" "\n");
  t::EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  answer_row("q-1", R"(,"words":"yes")");
  Ladder l;
  l.pass();
  EXPECT_EQ(l.state()["offset"], fs::file_size(transcript)) << "the size just before the resume";
  l.pass();
  EXPECT_TRUE(deliveries().empty()) << "the id before the offset does not count";
  // The old content stays as an unchanged prefix, so the saved offset still points at its end and
  // only the added line lies beyond it.
  t::write_file(transcript, t::read_file(transcript) + R"({"type":"user","text":"Answer to your question q-1: yes"})" "\n");
  const AnswerTick tick = l.pass();
  EXPECT_EQ(tick.count, 1u);
  const auto rows = deliveries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["rung"], "resume");
  EXPECT_EQ(rows[0]["outcome"], "confirmed");
  EXPECT_EQ(rows[0]["evidence"], "found q-1 in the asker's transcript");
  EXPECT_EQ(rows[0]["session_id"], kSession);
}

// Covers the replies that finish within a single pass. Notes are mailed straight to the asker, a
// hosted receipt from the clear ends an ordinary answer, and a delegated answer must reach the
// team holder unless the holder is the asker, whom the clear's mail has already reached. A
// delegated answer without a holder fails at once; the asker's session is not resumed for it.
TEST(AttentionReplies, NotesDelegationsAndHostedReceipts) {
  struct Case {
    const char* name;
    std::string id;
    std::string row;
    std::string receipt;
    std::optional<std::string> holder;
    std::string mail_out;
    std::string rung, outcome;
    std::vector<std::string> first_run;  ///< the first command's words 2-4
  } cases[] = {
      {"a note mails its asker, hosted", "note-1", R"(,"words":"ok")", "", "lead-a", "x\ndelivered (hosted)  \n",
       "mail", "landed", {"mail", "send", "worker-a"}},
      {"a hosted clear receipt", "q-1", R"(,"words":"ok")", "delivered (hosted) to worker-a", "lead-a", "", "mail",
       "landed", {}},
      {"a delegated answer goes to the team", "q-1", R"(,"words":"ok","delegate":true)",
       "delivered (hosted) to worker-a", "lead-a", "", "team", "sent", {"mail", "send", "lead-a"}},
      {"a delegated answer whose holder is the asker", "q-1", R"(,"words":"ok","delegate":true)",
       "delivered (hosted) to worker-a", "worker-a", "", "mail", "landed", {}},
      {"no team holder", "q-1", R"(,"words":"ok","delegate":true)", "cleared", std::nullopt, "", "none", "failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove(journal());
    answer_row(c.id, c.row);
    Ladder l;
    l.items = {item(c.id)};
    l.items[0].reversible = "yes";
    l.holder = c.holder;
    // A case without a receipt leaves the script empty. That is the note's case, where no clear is
    // expected at all.
    if (!c.receipt.empty()) l.io.script = {Result<std::string, std::string>(c.receipt)};
    // The same scripted answer serves the note's mail and the team's mail, as both commands have
    // "mail" as their third word. For the note, the last line with its trailing spaces removed
    // becomes the evidence.
    l.answers["mail"] = {c.mail_out, 0, ""};
    l.pass();
    const auto rows = deliveries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rung"], c.rung);
    EXPECT_EQ(rows[0]["outcome"], c.outcome);
    if (c.first_run.empty()) {
      EXPECT_TRUE(l.runs.empty());
    } else {
      ASSERT_FALSE(l.runs.empty());
      // Skips the leading `jiv agents` and compares the verb, its subcommand and the recipient.
      EXPECT_EQ(std::vector<std::string>(l.runs[0].begin() + 2, l.runs[0].begin() + 5), c.first_run);
    }
    if (c.id.rfind("note-", 0) == 0) {
      EXPECT_TRUE(l.io.clears.empty()) << "a note is never cleared";
      EXPECT_EQ(rows[0]["evidence"], "delivered (hosted)");
      // For a note that landed by mail, this field carries the handle that was mailed, not a
      // session id.
      EXPECT_EQ(rows[0]["session_id"], "worker-a");
    }
    // A delegated question is not sent as a quoted answer. The holder gets instructions built from
    // the item's title, asker, reversibility and node, passed as the sixth argument.
    if (c.rung == "team") {
      EXPECT_EQ(l.runs[0][5],
                "The user handed question q-1 (Which store?), asked by worker-a, to you. Reversible: yes. Decide it "
                "yourself and record it with jiv backlog decide n-7 if it is reversible (yes or costly); if you judge "
                "it irreversible after all, ask the user again with jiv inbox outstanding ask --question-file, "
                "carrying the same options and naming q-1 in the question.");
    }
    if (c.rung == "none") {
      EXPECT_EQ(rows[0]["evidence"], "no live team over q-1 and the mail did not confirm landing");
    }
  }
}

TEST(AttentionReplies, ANoteWhoseMailDidNotLandMovesOnAndOptionLikeAskersAreAbsent) {
  answer_row("note-1", R"(,"words":"ok")");
  Ladder l;
  l.items = {item("note-1")};
  // Exit code 0 is not enough for a note: the output must say the mail was hosted. A queued mail
  // is remembered as sent, so the next pass moves on instead of mailing again.
  l.answers["mail"] = {"queued (durable)\n", 0, ""};
  l.pass();
  EXPECT_EQ(l.state("note-1")["note_mail_sent"], true);
  EXPECT_TRUE(deliveries().empty());
  l.pass();
  ASSERT_EQ(l.runs.size(), 2u);
  EXPECT_EQ(l.runs[1][2], "resume") << "the next call resumes";

  // A note whose asker is gone: no mail, and the next call goes on to the team.
  fs::remove_all(dir());
  fs::remove(journal());
  answer_row("note-2", R"(,"words":"ok")");
  Ladder orphan;
  orphan.items = {item("note-2")};
  // Without an asker there is no handle to mail and no session to resume. The first pass still
  // uses up the note's mail step, which is why the holder is reached only on the second.
  orphan.items[0].asker.reset();
  orphan.pass();
  EXPECT_TRUE(orphan.runs.empty());
  orphan.pass();
  ASSERT_EQ(orphan.runs.size(), 1u);
  EXPECT_EQ(orphan.runs[0][4], "lead-a");

  fs::remove_all(dir());
  fs::remove(journal());
  answer_row("q-1", R"(,"words":"ok")");
  Ladder odd;
  // The session id becomes a command argument, where leading dashes would read as an option. Such
  // an id is treated as no session, so the first pass already goes to the team.
  odd.items[0].asker->session_id = "--dangerously-skip";
  odd.pass();
  ASSERT_EQ(odd.runs.size(), 1u);
  EXPECT_EQ(odd.runs[0][4], "lead-a") << "no resume of a session that reads as an option: the team rung";
}

TEST(AttentionReplies, ClearFailuresAndTheDeadline) {
  // A failed clear still lets the ladder step; a resume that waits leaves the clear to decide.
  Ladder g;
  // With no holder the ladder has no team to fall back on, so the outcome depends on the clear
  // alone.
  g.holder.reset();
  answer_row("q-1", R"(,"words":"ok")");
  // Four equal failures and a different fifth show that the final evidence quotes the latest
  // error, not the first.
  for (int i = 0; i < 4; ++i) g.io.script.push_back(Err(std::string("boom")));
  g.io.script.push_back(Err(std::string("last")));
  std::vector<std::string> notes;
  for (int i = 0; i < 5; ++i)
    for (auto& n : g.pass().notes) notes.push_back(n);
  std::vector<std::string> want(4, "ladder q-1: clear failed: boom");
  want.push_back("ladder q-1: clear failed: last");
  EXPECT_EQ(notes, want);
  EXPECT_EQ(g.runs.size(), 1u) << "one resume, then waiting";
  auto rows = deliveries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["rung"], "none");
  EXPECT_EQ(rows[0]["outcome"], "failed");
  EXPECT_EQ(rows[0]["evidence"], "the clear kept failing: last");
  // The fifth failure finished the reply as failed and journaled it, so a further pass leaves both
  // the clear and the ladder alone.
  g.pass();
  EXPECT_EQ(g.io.clears.size(), 5u) << "no sixth clear";

  // The deadline passes while the second of five rows is worked.
  fs::remove_all(dir());
  fs::remove(journal());
  for (int i = 1; i <= 5; ++i) answer_row("q-" + std::to_string(i), R"(,"words":"ok")");
  ClearIo io;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // Holds the second clear until the deadline has passed. That row is still completed and saved,
  // and the check before the next row stops the call, leaving 5 - 2 = 3 deferred.
  io.during = [&] {
    if (io.clears.size() == 2)
      while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::vector<AttentionItem> items;
  for (int i = 1; i <= 5; ++i) items.push_back(item("q-" + std::to_string(i)));
  // Calls the function directly because the `Ladder` helper fixes its deadline an hour ahead.
  const AnswerTick tick = tick_answers(
      items, dir(), deadline, io, [](const std::vector<std::string>&) { return RunOutput{"", 0, ""}; },
      [](const AttentionItem&) { return std::optional<std::string>(); });
  EXPECT_EQ(tick.notes.back(), "ladder: budget spent, 3 deferred");
  const Json saved = Json::parse(t::read_file(dir() / "replies.json"));
  // Deferred answers get no entry; their journal rows remain undelivered, so a later call can
  // still take them up.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved.contains("q-1") && saved.contains("q-2"));
}

// One state and one observation are changed step by step, so each expectation builds on the
// assignments before it and the order must be kept. Together they show which condition outranks
// which.
TEST(AttentionReplies, TheStepTable) {
  ReplyState s;
  s.item_id = "q-1";
  s.receipt = "x";
  ReplyObservation o;
  o.now = 1000;
  EXPECT_EQ(step(s, o), ReplyAction(MailTeam{})) << "no session, no resume";
  o.session = kSession;
  EXPECT_EQ(step(s, o), ReplyAction(Resume{}));
  o.is_note = true;
  EXPECT_EQ(step(s, o), ReplyAction(MailAsker{}));
  s.note_mail_sent = true;
  s.resumed_at = 1000 - 300;
  s.resume_exit = 0;
  EXPECT_EQ(step(s, o), ReplyAction(Wait{}));
  // The resume time lies ahead of `now`. A plain unsigned 1000 - 2000 would wrap to a huge age and
  // send the team mail at once.
  s.resumed_at = 2000;
  EXPECT_EQ(step(s, o), ReplyAction(Wait{})) << "a clock that went back counts as age 0";
  s.resumed_at = 1000 - 301;
  EXPECT_EQ(step(s, o), ReplyAction(MailTeam{}));
  o.confirmed = true;
  EXPECT_EQ(step(s, o),
            ReplyAction(Deliver{{"resume", "confirmed", "found q-1 in the asker's transcript", std::nullopt, kSession}}));
  // A failed resume outranks a confirmation: `confirmed` is still true here, yet the step moves on
  // to the team.
  s.resume_exit = 1;
  EXPECT_EQ(step(s, o), ReplyAction(MailTeam{}));
  // A hosted receipt outranks everything about the resume, including its failure, and the receipt
  // text becomes the evidence.
  o.receipt_hosted = true;
  EXPECT_EQ(step(s, o), ReplyAction(Deliver{{"mail", "landed", "x", std::nullopt, kSession}}));
  // Delegation takes that precedence away, because the mail reached the asker and not the holder
  // who has to decide. It returns once both are the same agent.
  s.delegate = true;
  EXPECT_EQ(step(s, o), ReplyAction(MailTeam{}));
  o.holder_is_asker = true;
  EXPECT_EQ(step(s, o), ReplyAction(Deliver{{"mail", "landed", "x", std::nullopt, kSession}}));
}

// Optional fields, the negative exit code and the key order must survive a round trip. Missing
// keys take their defaults apart from the two required ones, while a key of the wrong type, such
// as 1 for a bool, rejects the whole state.
TEST(AttentionReplies, StatesReadBackAndDamagedFilesCountAsEmpty) {
  ReplyState s;
  s.item_id = "q-1";
  s.answer = "yes";
  s.resumed_at = 5;
  s.resume_exit = -1;
  s.holder = "lead-a";
  std::vector<std::string> keys;
  const Json written = to_json(s);
  for (const auto& [k, _] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.front(), "item_id");
  EXPECT_EQ(keys.back(), "delegate");
  EXPECT_EQ(reply_state_from_json(to_json(s)), s);
  EXPECT_EQ(reply_state_from_json(Json::parse(R"({"item_id":"q","answer":"a"})"))->clear_retries, 0u);
  EXPECT_FALSE(reply_state_from_json(Json::parse(R"({"item_id":"q"})")));
  EXPECT_FALSE(reply_state_from_json(Json::parse(R"({"item_id":"q","answer":"a","cleared":1})")));

  // The entry lacks its `answer`, so it cannot be read back. The pass must treat it as a new reply
  // and clear the question instead of stopping.
  t::write_file(dir() / "replies.json", R"({"q-1":{"item_id":"q-1"}})");
  answer_row("q-1", R"(,"words":"ok")");
  Ladder l;
  l.pass();
  EXPECT_EQ(l.io.clears.size(), 1u) << "a damaged file starts from empty states";
}

TEST(AttentionReplies, AnUnreadableJournalStopsTheCall) {
  // A directory at the journal's path makes reading fail without depending on permissions. That
  // differs from a missing journal: the call gives up before it writes any state.
  fs::create_directories(journal());
  Ladder l;
  const AnswerTick tick = l.pass();
  ASSERT_EQ(tick.notes.size(), 1u);
  EXPECT_EQ(tick.notes[0].rfind("ladder source unreadable: ", 0), 0u) << tick.notes[0];
  EXPECT_FALSE(fs::exists(dir() / "replies.json"));
}

TEST(AttentionReplies, TheRealRunnerRunsJivWithSingleArguments) {
  t::write_file(t::tree() / "fake" / "answers" / "mail-send", "queued\ndelivered (hosted)\n");
  {
    t::JivStandIn jiv;
    // The message holds spaces, a semicolon and quotes. The recorded call must show it as one
    // argument, which proves that no shell splits or interprets it.
    const RunOutput out = real_runner_pub({"jiv", "agents", "mail", "send", "worker-a", "a; b \"c\""});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "queued\ndelivered (hosted)\n");
    EXPECT_NE(t::read_file(t::tree() / "fake" / "calls.jsonl")
                  .find(R"(["agents","mail","send","worker-a","a; b \"c\""])"),
              std::string::npos);
  }
  // A failing command must come back with its own exit code and its error text, not as the -1 kept
  // for a signal or a command that could not run.
  t::JivStandIn failing(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_EXIT", "3"},
                                                                          {"FAKE_JIV_STDERR", "no such agent\n"}});
  const RunOutput out = real_runner_pub({"jiv", "agents", "mail", "send", "x", "y"});
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.err, "no such agent\n");
}

}  // namespace
}  // namespace jiv::attention_reply
