/*
 * Drives the question intake by two routes, the built jiv-agents binary with a JSON request on
 * stdin and parse_request plus run_intake in-process, then reads the journals back to see what was
 * written. The tests start from one valid request and replace single keys, so an outcome can be
 * traced to the changed key. Both routes end in the same stores under the test's home and tree,
 * which lets a row written by a child process be read here. Row counts and ranks are exact, so a
 * test needs those stores empty when it starts.
 */
#include "needs/questions/intake.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "needs/questions/open_rows.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_intake {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path home() { return paths::AgentsHome::from_env().path(); }
// Where the questions index lives when a request gives no index_path.
fs::path index() { return provider_cap::questions_path(home()); }
fs::path repo() { return t::tree() / "repo"; }
// The project journal is found from storage_root alone: pin_request sends repo() and the row is
// expected at this path below it.
fs::path project_journal() { return repo() / ".jiv" / "events.jsonl"; }

// Reads through the event store because the store file is not at the journal path itself. The kind
// filter leaves out the decision_span row that a question file also writes, and a journal without
// a store reads as no rows.
std::vector<Json> rows_of(const fs::path& journal) {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(journal, {"operator_question"});
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    // Text without a final newline still yields its last row: for "a\n\nb" the steps are "a", an
    // empty line that is skipped, then "b" up to the end, after which the position is 5 and the
    // loop stops.
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) out.push_back(json_text::parse(text.substr(at, nl - at)).value());
    at = nl + 1;
  }
  return out;
}

// A pin, one action with no choice: its ask is what lets it through without context, so tests that
// need the context rules set ask to null or blank. Subject and node together are what the
// duplicate check compares, so a second question in one test changes one of them unless it wants a
// refusal.
Json pin_request() {
  return Json{{"question", "Rotate the staging deploy key?"},
              {"ask", "rotate it now"},
              {"subject", "deploy-key"},
              {"node", "n-7"},
              {"session_id", "s-abc"},
              {"asker", "w1"},
              {"storage_root", repo().string()}};
}

// Goes through text, not a hand-built struct, so null and absent keys meet the same reader as the
// verb's input. Pass only requests that parse, because the result is dereferenced whatever the
// check says; error() is evaluated only when the check fails.
IntakeAnswer intake(const Json& request) {
  auto req = parse_request(request.dump());
  EXPECT_TRUE(req) << req.error();
  return run_intake(*req, home());
}

// The process exit code and the exit_code inside the answer are separate: a refused question ends
// the process with 0 and prints 2 in the JSON, while unreadable input ends it with 2 and prints no
// answer.
t::ProcResult verb(const std::string& input) {
  t::RunOptions o;
  o.input = input;
  return t::run({t::bin("jiv-agents").string(), "question-intake"}, o);
}

TEST(QuestionIntake, APinIsRecordedInBothStoresAndRanked) {
  auto r = verb(pin_request().dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // The id is new on each recording, so it is taken from the output and then used to build the
  // expected text.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"qid\":\"(q-[0-9a-f]{8})\""))) << r.out;
  const std::string q = m[1];
  // Compares the output whole, which fixes the key order, the final newline and the absence of
  // refusal and open_id from an accepted answer.
  EXPECT_EQ(r.out, "{\"exit_code\":0,\"lines\":[\"outstanding: recorded " + q +
                       ". The user answers it on the question board, and the answer closes it. To withdraw it "
                       "yourself: jiv inbox outstanding clear " +
                       q + "\",\"outstanding: " + q + " renders at position 1 of 1.\"],\"qid\":\"" + q +
                       "\",\"truncated\":false,\"position\":1,\"total\":1}\n");
  for (const fs::path& journal : {index(), project_journal()}) {
    auto rows = rows_of(journal);
    ASSERT_EQ(rows.size(), 1u) << journal;
    // The keys are collected in a list because their order is part of the check; ordered_json
    // iterates in insertion order. Options and blocks were not sent, so they have no key at all,
    // not an empty one.
    std::vector<std::string> keys;
    for (auto it = rows[0]["data"].begin(); it != rows[0]["data"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"question_id", "question", "session_id", "asker", "ask", "node",
                                              "subject", "trace"}));
    EXPECT_EQ(rows[0]["source"], "target");
    EXPECT_EQ(rows[0]["data"]["question_id"], q);
    EXPECT_EQ(rows[0]["data"]["question"], "Rotate the staging deploy key?");
    // The node becomes the trace and the question's own id becomes the span, which ties the
    // question to the work it came from.
    EXPECT_EQ(rows[0]["data"]["trace"], (Json{{"trace_id", "n-7"},
                                              {"span_id", q},
                                              {"actor_session", "s-abc"},
                                              {"actor_kind", "worker"},
                                              {"comms", "question"},
                                              {"recipient_kind", "user"}}));
  }

  // The same question again meets the open one.
  auto again = verb(pin_request().dump());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto a = json_text::parse(again.out).value();
  EXPECT_EQ(a["exit_code"], 2);
  EXPECT_EQ(a["refusal"], "dedup");
  EXPECT_EQ(a["open_id"], q);
  // Braces around one string build a one-element array here, which is the shape of lines.
  EXPECT_EQ(a["lines"], (Json{"outstanding: refused: an open question on subject 'deploy-key' and node 'n-7' already "
                               "waits (" +
                               q + "). Answer it or clear it; do not ask twice."}));
  EXPECT_FALSE(a.contains("qid"));
  EXPECT_EQ(rows_of(index()).size(), 1u);
}

TEST(QuestionIntake, BadInputWritesNothing) {
  // In order: not JSON, not an object, no question, no storage_root, a question of the wrong type,
  // and a law row with only a subject.
  for (const std::string input : {"nope", "[1]", "{\"storage_root\":\"/r\"}", "{\"question\":\"q\"}",
                                  "{\"question\":5,\"storage_root\":\"/r\"}",
                                  "{\"question\":\"q\",\"storage_root\":\"/r\",\"laws\":[{\"subject\":\"s\"}]}"}) {
    auto r = verb(input);
    EXPECT_EQ(r.exit_code, 2) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_EQ(r.err.rfind("jiv-agents question-intake: bad request: ", 0), 0u) << r.err;
  }
  EXPECT_NE(verb("[1]").err.find("expected struct IntakeRequest"), std::string::npos);
  EXPECT_TRUE(rows_of(index()).empty());
  // Stronger than having no rows: the store file must not come into being, neither through the
  // failed runs nor through the read just above.
  EXPECT_FALSE(fs::exists(event_store::try_store_path(index()).value()));
}

TEST(QuestionIntake, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    // Keys to overwrite in the pin request; a null stands for a key that was not given.
    Json patch;
    const char* refusal;
    const char* line;
  };
  // The first row lacks context too, yet is refused for its node, so the node check comes first.
  // The second has a title and two options, so its list of needs omits both, while the third, with
  // a blank ask and nothing but fences and spaces as its question, must supply them. The last has
  // no subject, so the law is found from the rest of the request, the advice to pass --subject
  // appears, and the display name replaces "the user".
  const Case cases[] = {
      {"options without a node", {{"ask", nullptr}, {"node", nullptr}, {"options", {"a", "b"}}}, "node_pointer",
       "outstanding: refused: a question with options names its node (--node). One line plus a node pointer (law "
       "d-59af3235)."},
      {"flag options with a node carry no context",
       {{"ask", nullptr}, {"options", {"a", "b"}}},
       "context",
       "outstanding: refused: a question needs why, a recommendation, ## Why these options, a question file (flag "
       "options carry no What happens next), ## Not thought through, ## Reversible (yes, costly, or no), ## "
       "Meanwhile. Write a question file (docs/architecture/attention-items.md, \"Asking with context\") and pass "
       "--question-file. One action with no choice is a pin: pass --ask \"<the action>\"."},
      {"no ask, no context, no title",
       {{"ask", "  "}, {"question", "---\n---\n  \n"}},
       "context",
       "outstanding: refused: a question needs what, why, two options, a recommendation, ## Why these options, ## "
       "Not thought through, ## Reversible (yes, costly, or no), ## Meanwhile. Write a question file "
       "(docs/architecture/attention-items.md, \"Asking with context\") and pass --question-file. One action with no "
       "choice is a pin: pass --ask \"<the action>\"."},
      {"a live law on the subject",
       {{"laws", {{{"decision_id", "d-0000beef"}, {"subject", "deploy-key"}, {"lane", "law"}}}}},
       "law",
       "outstanding: refused: live law already rules on 'deploy-key' (d-0000beef). Read it: jiv inbox decisions "
       "deploy-key --lane law --state live. Act on the law; do not ask the user. If the question asks to retract "
       "this law, name its id in the question and ask again: only the user may record that retraction."},
      {"a live law and no subject",
       {{"subject", nullptr},
        {"display_name", "Ada"},
        {"laws", {{{"decision_id", "d-0000beef"}, {"subject", "staging-deploy"}, {"lane", "law"}}}}},
       "law",
       "outstanding: refused: live law already rules on 'staging-deploy' (d-0000beef). Read it: jiv inbox decisions "
       "staging-deploy --lane law --state live. Act on the law; do not ask Ada. If the question is about another "
       "subject, name it with --subject. If the question asks to retract this law, name its id in the question and "
       "ask again: only the user may record that retraction."},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one patch does not leak into the next.
    Json req = pin_request();
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) req[it.key()] = it.value();
    auto a = intake(req);
    EXPECT_EQ(a.exit_code, 2) << c.name;
    EXPECT_EQ(a.refusal, c.refusal) << c.name;
    EXPECT_EQ(a.lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_FALSE(a.qid) << c.name;
  }
  // One look after the loop covers all the cases, since they share these two stores.
  EXPECT_TRUE(rows_of(index()).empty());
  EXPECT_TRUE(rows_of(project_journal()).empty());
}

TEST(QuestionIntake, AQuestionToRetractTheLawPasses) {
  Json req = pin_request();
  // The id is in capitals here and in small letters in the law row, so the match must ignore case.
  req["question"] = "Revoke D-0000BEEF? It blocks the rotation.";
  req["laws"] = {{{"decision_id", "d-0000beef"}, {"subject", "deploy-key"}, {"lane", "law"}}};
  auto a = intake(req);
  EXPECT_EQ(a.exit_code, 0) << a.lines[0];
  // Without the law lane the same words retract nothing.
  req["subject"] = "deploy-key-2";
  // The subject moved to deploy-key-2 because the first question is now open; with the old subject
  // and node a duplicate refusal could hide the law refusal. The law row follows so that it still
  // rules on the subject.
  req["laws"] = {{{"decision_id", "d-0000beef"}, {"subject", "deploy-key-2"}, {"lane", "rule"}}};
  EXPECT_EQ(intake(req).refusal, "law");
}

TEST(QuestionIntake, LongQuestionsAreStoredCut) {
  // Two-byte characters, so the cut counts characters, not bytes.
  std::string exact;
  // Each turn adds one character of two bytes, giving 2000 characters in 4000 bytes: exactly
  // kStoredChars, so nothing may be cut.
  for (int i = 0; i < 2000; ++i) exact += "\xc3\xa9";
  Json req = pin_request();
  req["question"] = exact;
  req["subject"] = "s-exact";
  auto a = intake(req);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_FALSE(a.truncated);

  // Character 2001 is the only one over the limit, so the stored text must equal the uncut one
  // from before.
  req["question"] = exact + "x";
  // A new subject, or the open question on the same node would turn this one away as a duplicate.
  req["subject"] = "s-long";
  a = intake(req);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_TRUE(a.truncated);
  // The truncation notice comes first and adds to the usual two lines, the recording and the rank.
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0], "outstanding: recorded truncated: the question is 2001 characters, the event stores 2000.");
  auto rows = rows_of(index());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data"]["question"], exact);
  EXPECT_EQ(rows[1]["data"]["question"], exact);
}

TEST(QuestionIntake, RenderCapAndBlankKeys) {
  Json req = pin_request();
  // A cap of 0 means the listing shows nothing, so even position 1 is out of sight and the answer
  // has to say so.
  req["render_cap"] = 0;
  req["node"] = "  ";
  req["blocks"] = {"n-1"};
  auto a = intake(req);
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[1], "outstanding: " + *a.qid +
                            " does NOT render: position 1 of 1, and jiv inbox outstanding prints 0. Nothing will "
                            "show it to the operator; raise it another way or answer it yourself.");
  // A blank node makes no duplicate check: the same request records again.
  EXPECT_EQ(intake(req).exit_code, 0);
  auto rows = rows_of(index());
  ASSERT_EQ(rows.size(), 2u);
  // The blank node is dropped from the row instead of being stored as spaces, and the trace falls
  // back to "none".
  EXPECT_FALSE(rows[0]["data"].contains("node"));
  EXPECT_EQ(rows[0]["data"]["blocks"], Json({"n-1"}));
  EXPECT_EQ(rows[0]["data"]["trace"]["trace_id"], "none");
}

TEST(QuestionIntake, SubjectsMatchTrimmedNodesExactly) {
  Json req = pin_request();
  // The open question is the one with spaces around its subject, so trimming has to hold for what
  // was recorded as well as for what is asked later.
  req["subject"] = "  deploy-key ";
  ASSERT_EQ(intake(req).exit_code, 0);
  req["subject"] = "deploy-key";
  EXPECT_EQ(intake(req).refusal, "dedup");
  req["node"] = "n-7 ";  // trimmed to the same node
  EXPECT_EQ(intake(req).refusal, "dedup");
  // The same subject on another node is a different question and is recorded.
  req["node"] = "n-8";
  EXPECT_EQ(intake(req).exit_code, 0);
}

TEST(QuestionIntake, AnIndexThatCannotBeWrittenKeepsTheId) {
  // A directory where the index's store file belongs.
  const fs::path elsewhere = t::tree() / "elsewhere" / "questions.jsonl";
  // The index store cannot be opened as a file while a directory has its name, and the project
  // journal stays writable.
  fs::create_directories(event_store::try_store_path(elsewhere).value());
  Json req = pin_request();
  req["index_path"] = elsewhere.string();
  auto a = intake(req);
  // Exit code 1 marks a failed write, as against 2 for a refusal. The id is still returned because
  // the project journal already holds the question under it, and that row is not taken back.
  EXPECT_EQ(a.exit_code, 1);
  ASSERT_TRUE(a.qid);
  EXPECT_FALSE(a.refusal);
  ASSERT_EQ(a.lines.size(), 1u);
  // Only the start is compared, since the rest is the error text of the failed write.
  EXPECT_EQ(a.lines[0].rfind("outstanding: recorded " + *a.qid + " in the project journal, but the recall index "
                             "write failed: ", 0), 0u) << a.lines[0];
  EXPECT_EQ(rows_of(project_journal()).size(), 1u);
}

TEST(QuestionIntake, EightConcurrentIntakesRecordOne) {
  // Sized before the threads start, so each thread fills its own element and no lock is needed.
  std::vector<Json> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Json req = pin_request();
      // The askers differ, which shows that who asks plays no part in the duplicate check.
      req["asker"] = "w" + std::to_string(i);
      // Separate processes, so the check for an open question and the write after it must be one
      // step across processes; a lock inside one process would not pass this test.
      auto r = verb(req.dump());
      answers[i] = json_text::parse(r.out).value_or(Json{{"err", r.err}});
    });
  for (auto& th : threads) th.join();
  int recorded = 0, dedup = 0;
  for (const auto& a : answers) {
    if (a["exit_code"] == 0) ++recorded;
    // A recorded answer has no refusal key, hence the default.
    if (a.value("refusal", "") == "dedup") ++dedup;
  }
  EXPECT_EQ(recorded, 1);
  // One recorded and seven duplicates account for all eight, so none was lost to an error such as
  // a busy store.
  EXPECT_EQ(dedup, 7);
  EXPECT_EQ(rows_of(index()).size(), 1u);
  EXPECT_EQ(rows_of(project_journal()).size(), 1u);
}

// Builds a question file with the context filled in, so a test can spoil one part and know why it
// was refused. The arguments are pasted in as they are, and extra lands between the heading and
// the first section. The front matter's recommend names an option by number, and answers_ask names
// the span that the route is recorded under.
std::string question_file(const std::string& reversible, const std::string& why_user, const std::string& cls = "irreversible",
                          const std::string& extra = "") {
  return "---\nclass: " + cls + "\nwhy_user: " + why_user +
         "\nanswers_ask: s-1234abcd\nrecommend: 1\n---\n# Rotate the staging deploy key\n" + extra +
         "## Blocked because\nThe key leaked in a log.\n## Options\n"
         "1. Rotate now. What happens next: deploys pause for ten minutes.\n"
         "2. Wait for the window. What happens next: the leaked key stays live until Friday.\n"
         "## Recommendation\nRotate now: the leak is public.\n## Downside\nTen minutes of paused deploys.\n"
         "## Why these options\nOnly these two keep the pipeline.\n## Not thought through\nWhether the CDN caches "
         "the old key.\n## Reversible\n" +
         reversible + "\n## Cost if wrong\nA day of re-keying.\n## Meanwhile\nDeploys continue on the old key.\n";
}

// The ask is cleared because with it the request would be a pin, and the context rules under test
// would not be reached.
Json file_request(const std::string& text) {
  Json req = pin_request();
  req["ask"] = nullptr;
  req["question"] = text;
  return req;
}

TEST(QuestionIntake, AQuestionFileIsRecordedWithItsContextAndRoute) {
  auto a = intake(file_request(question_file("costly", "spends money on a new key")));
  // The guard keeps the failure message from indexing an empty list.
  ASSERT_EQ(a.exit_code, 0) << (a.lines.empty() ? "" : a.lines[0]);
  auto rows = rows_of(index());
  ASSERT_EQ(rows.size(), 1u);
  const Json& d = rows[0]["data"];
  // Only the heading is stored as the question, without its "# "; the rest of the file is split
  // over the other fields.
  EXPECT_EQ(d["question"], "Rotate the staging deploy key");
  // An option line is cut at "What happens next:", so "1. Rotate now. What happens next: deploys
  // pause for ten minutes." gives n 1, text "Rotate now" without its full stop, and the remainder
  // as next.
  EXPECT_EQ(d["options"], Json::parse(R"([{"n":1,"text":"Rotate now","next":"deploys pause for ten minutes."},
      {"n":2,"text":"Wait for the window","next":"the leaked key stays live until Friday."}])"));
  EXPECT_EQ(d["why_user"], "spends money on a new key");
  // The recommendation joins three places: the option number from the front matter, and the why
  // and the downside from their own sections.
  EXPECT_EQ(d["context"], Json::parse(R"({"blocked_because":"The key leaked in a log.",
      "options_rationale":"Only these two keep the pipeline.","unknowns":"Whether the CDN caches the old key.",
      "reversible":"costly","cost_if_wrong":"A day of re-keying.","meanwhile":"Deploys continue on the old key.",
      "recommendation":{"option":1,"why":"Rotate now: the leak is public.","downside":"Ten minutes of paused deploys."}})"));
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"question_id", "question", "session_id", "asker", "node", "options",
                                            "subject", "why_user", "context", "trace"}));
  // The route span sits in the project journal under the ask it answers, and parents the question.
  const std::string spans = event_store::journal_text(project_journal(), {"decision_span"});
  auto span = json_text::parse(spans.substr(0, spans.find('\n'))).value();
  EXPECT_EQ(span["data"]["span_kind"], "route");
  EXPECT_EQ(span["data"]["trace"]["parent_span_id"], "s-1234abcd");
  EXPECT_EQ(span["data"]["route"], "escalate");
  EXPECT_EQ(span["data"]["class"], "irreversible");
  // The span holds the option as the string "1", whereas the question's context holds the number
  // 1.
  EXPECT_EQ(span["data"]["recommendation"], "1");
  // Completes the chain: the ask s-1234abcd is the parent of the route span, and the route span is
  // the parent of the question.
  EXPECT_EQ(d["trace"]["parent_span_id"], span["data"]["trace"]["span_id"]);
}

TEST(QuestionIntake, QuestionFileRefusals) {
  // Its subject matches nothing in the file, so the law refuses no question by itself and matters
  // only where the text asks to revoke it.
  const Json law = {{"decision_id", "d-0000beef"}, {"subject", "unrelated"}, {"lane", "law"}};
  struct Case {
    const char* name;
    std::string text;
    Json laws;
    const char* refusal;  ///< none: recorded
  };
  // A reversible question with a recommendation goes back to the asker unless why_user names
  // something only a user can settle, matched in any case ("Taste"), or the text revokes a live
  // law. The reversible answer itself is exact, so "Yes" counts as missing. The last row removes
  // the 19 characters of "A day of re-keying." and leaves an empty section, which a costly
  // question may not have; the offset comes from a second, identical build of the text.
  const Case cases[] = {
      {"unknown class", question_file("no", "x", "None"), Json::array(), "class"},
      {"reversible and nothing only a user can settle", question_file("yes", "a quick call"), Json::array(),
       "decide_yourself"},
      {"reversible but a taste call", question_file("yes", "a Taste call"), Json::array(), nullptr},
      {"reversible but it revokes a law", question_file("yes", "a quick call", "irreversible", "Revoke d-0000beef.\n"),
       Json::array({law}), nullptr},
      {"a reversible text of Yes is no answer", question_file("Yes", "money"), Json::array(), "context"},
      {"costly without its cost", question_file("costly", "money").replace(
                                      question_file("costly", "money").find("A day of re-keying."), 19, ""),
       Json::array(), "context"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json req = file_request(c.text);
    req["laws"] = c.laws;
    // A node per case, so the ones that are recorded do not make later ones duplicates.
    req["node"] = "n-" + std::to_string(++n);
    auto a = intake(req);
    // The branch also keeps a null pointer from being compared as a string.
    if (c.refusal) {
      EXPECT_EQ(a.refusal, c.refusal) << c.name << ": " << (a.lines.empty() ? "" : a.lines[0]);
      EXPECT_EQ(a.exit_code, 2) << c.name;
    } else {
      EXPECT_EQ(a.exit_code, 0) << c.name << ": " << (a.lines.empty() ? "" : a.lines[0]);
    }
  }
  // The loop used n-1 to n-6, so the default n-7 is still free, and it stays free below because
  // refusals record nothing. These checks fix the wording, which the table leaves out.
  Json req = file_request(question_file("yes", "a quick call"));
  EXPECT_EQ(intake(req).lines[0],
            "outstanding: refused: you can decide this one: it carries a recommendation and marks itself reversible. "
            "Record the ruling yourself or hand it to your lead: jiv backlog decide n-7 \"<ruling>\" (--authority "
            "team or agent), then continue. The user answers only what only a user can: irreversible, spends money "
            "or a credential, reaches outside the machine, or a product or taste call - name it with why_user: in "
            "the question file.");
  EXPECT_EQ(intake(file_request(question_file("no", "x", "None"))).lines[0],
            "outstanding: refused: unknown class 'None'. Allowed: public-surface, irreversible, money-security, "
            "law-change, gate-override, none.");
  EXPECT_EQ(intake(file_request(question_file("Yes", "money"))).lines[0].find("## Reversible (yes, costly, or no)") !=
                std::string::npos,
            true);
}

TEST(QuestionIntake, TitleOf) {
  struct Case {
    const char* body;
    const char* title;
    const char* want;
  };
  // A given title wins once trimmed, and a blank one falls through to the body. Front matter is
  // skipped only as a closed block, so an unclosed one leaves no title at all. A first line that
  // merely begins with "---" opens no block, yet is not taken as the title either. A heading keeps
  // its "#" here.
  const Case cases[] = {
      {"body", "  Given  ", "Given"},
      {"\n  \n  First line \nsecond", "", "First line"},
      {"---\nclass: none\n---\n\n# Heading", " ", "# Heading"},
      {"---\nunclosed\nstill front", "", ""},
      {"--- not a fence\nreal", "", "real"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(title_of(c.body, c.title), c.want) << c.body;
}

}  // namespace
}  // namespace jiv::question_intake
