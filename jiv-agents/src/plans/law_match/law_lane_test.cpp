/*
 * Pins what the law lane answers, much of it word for word: refusals of a new ruling, readings of
 * hook input and the question journal, matches between a law and open questions, near-law warnings
 * and the scope a law is recorded under. Tables are checked with EXPECT, so one bad row does not
 * hide the others, while ASSERT guards sizes before indexing. Files go under the test kit's tree,
 * and the scope test also moves the process's current directory and puts it back.
 */
#include "plans/law_match/law_lane.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::law_match {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Keeps only the refusal of a validated answer. It is JSON null when every rule passed, which is
// why the passing rows of the table below want nullptr.
Json refusal_of(const char* subject, const char* decision, std::optional<std::string> rationale,
                std::optional<std::string> supersedes = std::nullopt) {
  return validate_answer({subject, decision, std::move(rationale), std::move(supersedes)})["refusal"];
}

// A refusal carries one text, that of the first rule broken. The row with an empty subject and no
// rationale breaks two rules and must get the subject message, which fixes their order.
TEST(LawLane, ValidationRulesInOrder) {
  const std::string node_or_pr =
      "a node or PR id is not a law subject. Law is found by topic: name the topic, for example review-rounds, and "
      "cite {} in the decision text";
  auto pr_refusal = [&](const std::string& s) {
    std::string t = node_or_pr;
    return t.replace(t.find("{}"), 2, s);
  };
  // é is two bytes in UTF-8 yet one character, so a byte count would let it through. The refusal
  // quotes " pr-12 " trimmed but Jiv-1A2B in its own case. pr-1a is a topic because its tail is
  // not all digits, and two hex digits are too few for a node id.
  struct Case {
    const char* name;
    Json got;
    Json want;
  } cases[] = {
      {"blank subject", refusal_of("  ", "keep it", "why"), "subject and decision are required"},
      {"blank subject beats a missing rationale", refusal_of("", "", std::nullopt), "subject and decision are required"},
      {"one letter", refusal_of("x", "keep it", "why"),
       "subject and decision must be more than one character: a single letter is a placeholder, not law"},
      {"one character counted, not bytes", refusal_of("é", "keep it", "why"),
       "subject and decision must be more than one character: a single letter is a placeholder, not law"},
      {"no rationale", refusal_of("review-rounds", "two rounds", std::nullopt), "rationale is required for durable law"},
      {"a blank rationale", refusal_of("review-rounds", "two rounds", "   "), "rationale is required for durable law"},
      {"until merge", refusal_of("squash", "Squash UNTIL MERGE", "why"), "the statement is coordination, not durable law"},
      {"this prompt is caught by the plain substring", refusal_of("prompts", "keep this prompt short", "why"),
       "the statement is coordination, not durable law"},
      {"upper-case supersedes", refusal_of("review-rounds", "two rounds", "why", "D-0000ABCD"),
       "supersedes must be a decision id"},
      {"space-led supersedes", refusal_of("review-rounds", "two rounds", "why", " d-0000abcd"),
       "supersedes must be a decision id"},
      {"a PR subject", refusal_of(" pr-12 ", "two rounds", "why"), pr_refusal("pr-12")},
      {"a node subject, named as written", refusal_of("Jiv-1A2B", "two rounds", "why"), pr_refusal("Jiv-1A2B")},
      {"pr- alone is a topic", refusal_of("pr-", "two rounds", "why"), nullptr},
      {"pr-1a is a topic", refusal_of("pr-1a", "two rounds", "why"), nullptr},
      {"all rules pass", refusal_of("review-rounds", "two rounds", "why", "d-0000abcd"), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Comparing the dump also fixes the key order: ordered_json keeps insertion order, so ok has to
  // go in before refusal.
  EXPECT_EQ(validate_answer({"review-rounds", "two rounds", "why", std::nullopt}).dump(), R"({"ok":true,"refusal":null})");
}

// The PR test is case-sensitive and anchored at the start, so PR-12 and xpr-12 fail, and the rest
// must be one or more digits.
TEST(LawLane, PrSubjectsAndGraduationPatterns) {
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"pr-12", true}, {"pr-", false}, {"pr-1a", false}, {"PR-12", false}, {"xpr-12", false}})
    EXPECT_EQ(is_pr_subject(text), want) << text;
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"file:src/a.cpp", true}, {"default:x", true}, {"doc: x", false}, {"gate:x ", false}, {"note:x", false}})
    EXPECT_EQ(is_artifact_reference(text), want) << text;
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"node:jiv-1a2b", true}, {"NODE:Jiv-1A2B", true}, {"node:1iv-1a", false}, {"node:jiv-xyz", false}})
    EXPECT_EQ(is_follow_up_reference(text), want) << text;
}

// Ids that differ only in case are one ruling, and the later ts wins. When ts ties, as for
// d-0000000b, the later row wins. A row without _event_type counts as a decision; an
// operator_question row does not, however new it is.
TEST(LawLane, RowLookupTakesTheLatestRulingIgnoringCase) {
  const std::vector<Json> rows = {
      Json{{"decision_id", "d-0000000a"}, {"ts", "2026-01-02"}, {"decision", "old"}},
      Json{{"decision_id", "D-0000000A"}, {"ts", "2026-01-03"}, {"decision", "later ts"}},
      Json{{"decision_id", "d-0000000b"}, {"ts", "2026-01-01"}, {"decision", "first"}},
      Json{{"decision_id", "d-0000000b"}, {"ts", "2026-01-01"}, {"decision", "tie, later row"},
           {"_event_type", "operator_decision"}},
      Json{{"decision_id", "d-0000000c"}, {"ts", "2026-09-09"}, {"_event_type", "operator_question"}},
  };
  auto decision = [&](const char* id) {
    auto row = find_decision_row(rows, id);
    return row ? (*row)["decision"].get<std::string>() : std::string("-");
  };
  EXPECT_EQ(decision("d-0000000A"), "later ts");
  EXPECT_EQ(decision("d-0000000b"), "tie, later row");
  EXPECT_EQ(decision("d-0000000c"), "-");
  EXPECT_EQ(decision("d-0000000d"), "-");
}

TEST(LawLane, HookReadingAndStagingLine) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // The pair is the first word and the whole text. A Skill call takes its name from command, name
  // or skill, passing over a value that is not a string (name is 7, so law is used), and joins
  // args after a blank, which stays when args are absent. Without a name it gives nothing, even
  // beside a prompt.
  struct Case {
    const char* hook;
    Pair want;
  } cases[] = {
      {R"({"tool_name":"Skill","tool_input":{"command":"deploy"}})", Pair({"deploy", "deploy "})},
      {R"({"tool_name":"Skill","tool_input":{"name":7,"skill":"law","args":"set x"}})", Pair({"law", "law set x"})},
      {R"({"tool_name":"Skill","tool_input":{"args":"x"}})", std::nullopt},
      {R"({"tool_name":"Skill","prompt":"fix it"})", std::nullopt},
      {R"({"prompt":"   "})", std::nullopt},
      {R"({"prompt":"fix the build now"})", Pair({"fix", "fix the build now"})},
      {R"({"prompt":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stage_input(Json::parse(c.hook)), c.want) << c.hook;

  // The statement is cut at a sentence mark followed by white space, so the dot in v1.2 does not
  // end it but the one after "here" does. A missing subject prints as empty and a missing scope as
  // project:jiv, while a decision_id that is not a string gives no line.
  struct Line {
    Json row;
    std::optional<std::string> want;
  } lines[] = {
      {Json{{"decision_id", "d-1"}, {"subject", "s"}, {"decision", "Use v1.2 here. Then more."}, {"scope", "global"}},
       "- d-1 (s, global): Use v1.2 here"},
      {Json{{"decision_id", "d-2"}, {"decision", "Stop!  Now? yes"}}, "- d-2 (, project:jiv): Stop"},
      {Json{{"decision_id", "d-3"}, {"subject", "s"}, {"decision", "one\n  line"}}, "- d-3 (s, project:jiv): one line"},
      {Json{{"decision_id", 3}}, std::nullopt},
  };
  for (const auto& l : lines) EXPECT_EQ(stage_law_line(l.row), l.want) << l.row.dump();
}

// The close of q1 comes before its question, so closes have to be gathered from the whole file
// before a question is let through.
TEST(LawLane, OpenQuestionsDropClosedOnesWhereverTheCloseStands) {
  const fs::path file = testing::tree() / "questions.jsonl";
  // A line that is not JSON, a blank line, a CRLF ending and a last line without a newline must
  // not stop the read. The events with an empty id or a numeric type are dropped. That leaves q2,
  // q3 and both q5 events, since a repeated id is not merged.
  testing::write_file(
      file,
      R"({"type":"operator_question_closed","data":{"question_id":"q1"}})"
      "\n"
      R"({"type":"operator_question","ts":"top","data":{"question_id":"q1","question":"closed before"}})"
      "\r\n"
      "not json\n\n"
      R"({"type":"operator_question","ts":"top","data":{"question_id":"q2","ts":5,"question":"odd ts"}})"
      "\n"
      R"({"type":"operator_question","ts":"top","data":{"question_id":"q3","question":7}})"
      "\n"
      R"({"type":"operator_question","data":{"question_id":"","question":"no id"}})"
      "\n"
      R"({"type":1,"data":{"question_id":"q4"}})"
      "\n"
      R"({"type":"operator_question","data":{"question_id":"q5","ts":"2026-01-01","question":"a"}})"
      "\n"
      R"({"type":"operator_question","data":{"question_id":"q5","ts":"2026-01-02","question":"b"}})");
  const auto open = read_open_questions_in(file);
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[0].id, "q2");
  EXPECT_EQ(open[0].ts, "") << "a non-string ts in data does not fall back";
  // q3 has no ts in data, so the event's own ts is used. Its numeric question reads as empty text
  // instead of dropping the entry.
  EXPECT_EQ(open[1].id, "q3");
  EXPECT_EQ(open[1].ts, "top");
  EXPECT_EQ(open[1].question, "");
  EXPECT_EQ(open[2].question, "a");
  EXPECT_EQ(open[3].question, "b");
  EXPECT_FALSE(open[0].asker);
  EXPECT_TRUE(read_open_questions_in(testing::tree() / "missing.jsonl").empty());

  // The same file must be found from JIV_HOME alone, so its name above has to be the one
  // read_open_questions looks for.
  testing::EnvScope home("JIV_HOME", testing::tree().string());
  EXPECT_EQ(read_open_questions().size(), 4u);
}

OpenQuestion question(std::string id, std::string ts, std::optional<std::string> subject, std::string text = "q?") {
  OpenQuestion q;
  q.id = std::move(id);
  q.ts = std::move(ts);
  q.subject = std::move(subject);
  q.question = std::move(text);
  return q;
}

// Shared words count first, then the newer ts. The law's words are review, rounds and merge: q5a
// and q5b share two each, so the newer q5b leads, and q3 comes last with one although it is the
// newest of all.
TEST(LawLane, CandidatesRankByScoreThenNewestAndTellTheAsker) {
  LawRequest req;
  req.law = LawRow{"d-0000000a", std::string("review-rounds-merge"), std::nullopt, std::nullopt, std::nullopt};
  req.questions = {question("q3", "2026-09-03T00:00:00Z", std::string("review")),
                   question("q5a", "2026-09-01T10:00:00Z", std::string("review-rounds")),
                   question("q5b", "2026-09-02T09:00:00Z", std::string("rounds-review"))};
  // These indexes follow the request's order, not the ranking. They cover the ways to reach an
  // asker: q5a by session id, which beats the name, q3 by name as it has no session, and q5b with
  // nobody to tell.
  req.questions[0].asker = "ana";
  req.questions[0].node = "jiv-1a2b";
  req.questions[1].asker = "ana";
  req.questions[1].session_id = "s-1";
  auto a = law_answer_with(req, {"first"});
  ASSERT_EQ(a.total, 3u);
  EXPECT_EQ(a.candidates[0].question_id, "q5b");
  EXPECT_EQ(a.candidates[1].question_id, "q5a");
  EXPECT_EQ(a.candidates[2].question_id, "q3");
  EXPECT_EQ(a.candidates[0].shared, (std::vector<std::string>{"review", "rounds"}));
  ASSERT_EQ(a.lines.size(), 4u);
  EXPECT_EQ(a.lines[0], "first");
  EXPECT_EQ(a.lines[1],
            "law: d-0000000a may answer open q5b: \"q?\" nobody to tell; the operator can answer it: jiv inbox "
            "outstanding clear q5b --answer \"per d-0000000a\"");
  EXPECT_EQ(a.lines[2],
            "law: d-0000000a may answer open q5a (asker ana): \"q?\" If it does, tell the asker: jiv agents mail send "
            "s-1 \"Law d-0000000a may answer your question q5a. Read it: jiv inbox decisions d-0000000a. If it answers "
            "you, act on it and withdraw q5a.\"");
  EXPECT_EQ(a.lines[3].rfind("law: d-0000000a may answer open q3 (asker ana, node jiv-1a2b): \"q?\" If it does", 0), 0u)
      << a.lines[3];
  EXPECT_NE(a.lines[3].find("mail send ana \""), std::string::npos);
  // Unset fields are left out of the JSON, not written as null: q5b has no asker or node key.
  EXPECT_EQ(law_answer_json(a)["candidates"][2].dump(),
            R"({"question_id":"q3","asker":"ana","node":"jiv-1a2b","subject":"review","shared":["review"]})");
  EXPECT_EQ(law_answer_json(a)["candidates"][0].dump(),
            R"({"question_id":"q5b","subject":"rounds-review","shared":["review","rounds"]})");
}

// Shared words come from the question's subject, so a question without one has none. Its text can
// still match when it holds every part of the law's subject: q1 has review and rounds, while q2
// has reviews, a different word.
TEST(LawLane, TheSubjectWordTestMatchesAtScoreZeroOnlyForAManyPartSubject) {
  LawRequest req;
  req.law = LawRow{"d-0000000a", std::string("review-rounds"), std::nullopt, std::nullopt, std::nullopt};
  req.questions = {question("q1", "", std::nullopt, "How many Review rounds?"),
                   question("q2", "", std::nullopt, "How many reviews?")};
  auto a = law_answer_with(req, {});
  ASSERT_EQ(a.total, 1u);
  EXPECT_EQ(a.candidates[0].question_id, "q1");
  EXPECT_TRUE(a.candidates[0].shared.empty());
  EXPECT_EQ(law_answer_json(a)["candidates"][0].dump(), R"({"question_id":"q1","shared":[]})");

  // One part is too few for the text test, even though the question repeats that exact word.
  req.law.subject = "reviews";
  req.questions = {question("q3", "", std::nullopt, "reviews reviews")};
  EXPECT_EQ(law_answer_with(req, {}).total, 0u);
  req.law.subject.reset();
  req.questions = {question("q4", "", std::nullopt, "anything")};
  EXPECT_EQ(law_answer_with(req, {}).total, 0u) << "a subject-less law matches no question by words";
}

// All twelve have the same subject and an empty ts, so only their given order ranks them. The cut
// at ten applies to the lines alone: candidates stay at twelve, and an eleventh line counts the
// two left out.
TEST(LawLane, TwelveMatchesShowTenAndCountTheRest) {
  LawRequest req;
  req.law = LawRow{"d-0000000a", std::string("deploy"), std::nullopt, std::nullopt, std::nullopt};
  for (int i = 0; i < 12; ++i) req.questions.push_back(question("q" + std::to_string(i), "", std::string("deploy")));
  auto a = law_answer_with(req, {});
  EXPECT_EQ(a.total, 12u);
  EXPECT_EQ(a.candidates.size(), 12u);
  ASSERT_EQ(a.lines.size(), 11u);
  EXPECT_EQ(a.lines.back(), "law: 2 more open question(s) may match d-0000000a, not shown.");
  EXPECT_NE(a.lines[9].find("open q9:"), std::string::npos) << "full ties keep their order";
}

// The law's own row is passed over although its id is in upper case, and so is the row with an
// empty id. d-1 has the same subject apart from case and blanks and is still reported.
TEST(LawLane, NearLawLines) {
  const LawRow me{"d-0000000a", std::string(" Review-Rounds "), std::nullopt, std::nullopt, std::nullopt};
  auto row = [](const char* id, const char* subject) {
    return Json{{"decision_id", id}, {"subject", subject}, {"decision", "two\n rounds"}};
  };
  std::vector<Json> rows = {row("D-0000000A", "review-rounds"), row("d-1", "REVIEW-ROUNDS"), row("d-2", "review"),
                            row("d-3", "billing"),               row("", "review"),           row("d-4", "rounds"),
                            row("d-5", "x-review"),               row("d-6", "review-y"),     row("d-7", "review-z")};
  auto lines = near_law_lines_over(me, rows);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "law: d-0000000a sits near live law d-1 (REVIEW-ROUNDS): two rounds. If it repeats that ruling, retract "
            "it: jiv inbox law retract d-0000000a --reason \"repeats d-1\". If it replaces it cross-subject, record "
            "with --supersedes d-1. Same-subject repeats supersede automatically now.");
  // Store order; billing shares nothing, and the sixth near row is cut.
  const char* ids[] = {"d-1", "d-2", "d-4", "d-5", "d-6"};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NE(lines[i].find(std::string("live law ") + ids[i] + " "), std::string::npos) << lines[i];

  // A law without a subject has no words to share, yet it sits near d-9, which has no subject
  // either. The subject x differs from it and, being a stop word, gives nothing to share.
  const LawRow bare{"d-0000000b", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto bare_lines = near_law_lines_over(bare, std::vector<Json>{Json{{"decision_id", "d-9"}}, row("d-8", "x")});
  ASSERT_EQ(bare_lines.size(), 1u);
  EXPECT_NE(bare_lines[0].find("live law d-9 ()"), std::string::npos);

  // A store that cannot be read turns into one line saying so, and the caller still gets lines,
  // not an error.
  EXPECT_EQ(near_law_lines_over(me, Result<std::vector<Json>, std::string>(Err(std::string("no store")))),
            (std::vector<std::string>{"law: near-law check skipped (no store)"}));
}

TEST(LawLane, ScopeAnswer) {
  EXPECT_EQ(normalize_paths({"src/**, docs/*.md", " tests/ ", ", ,"}),
            (std::vector<std::string>{"src/**", "docs/*.md", "tests/"}));
  const fs::path dir = testing::tree() / "scope";
  fs::create_directories(dir / "app");
  const fs::path settings = dir / "settings.yaml";
  testing::write_file(settings, "work:\n  projects:\n    app: {path: " + (dir / "app").string() + "}\n");
  const std::vector<fs::path> sources = {settings};
  // Paths are checked before the scope is chosen, so asking for global does not excuse a bad one.
  // Only a whole .. segment is refused: a..b and a/..b are plain names. " , " holds no path, and
  // the paths key is then left out.
  struct Case {
    const char* name;
    bool global;
    std::vector<std::string> paths;
    const char* want;
  } cases[] = {
      {"a leading slash, even global", true, {"/etc"}, R"j({"ok":false,"refusal":"not a repo-relative glob: /etc (a law names repo paths: no leading /, no ..)"})j"},
      {"a .. segment", true, {"a/../b"}, R"j({"ok":false,"refusal":"not a repo-relative glob: a/../b (a law names repo paths: no leading /, no ..)"})j"},
      {"... and a..b allowed", true, {"...,a..b, a/..b"}, R"({"ok":true,"scope":"global","paths":["...","a..b","a/..b"]})"},
      {"global alone", true, {" , "}, R"({"ok":true,"scope":"global"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_scope_answer_in(sources, c.global, c.paths).dump(), c.want) << c.name;

  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "app");
  EXPECT_EQ(record_scope_answer_in(sources, false, {"src/*"}).dump(), R"({"ok":true,"scope":"project:app","paths":["src/*"]})");
  // One level above app's path does not count as the project, so without global there is no scope
  // to give.
  fs::current_path(dir);
  const auto refused = record_scope_answer_in(sources, false, {});
  // Put back before the checks: reading the refusal into a string throws if it is not one, and
  // later tests in this process would then start in the wrong directory.
  fs::current_path(cwd);
  EXPECT_EQ(refused["ok"], false);
  const std::string text = refused["refusal"];
  EXPECT_EQ(text.rfind("no project stamps this law (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("); pass --global to widen")) << text;
}

}  // namespace
}  // namespace jiv::law_match
