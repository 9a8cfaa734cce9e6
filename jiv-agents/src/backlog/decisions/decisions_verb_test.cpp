/*
 * Runs the `backlog decisions` verb in-process and compares exit status, standard output and
 * standard error with exact expected text. Data reaches the verb through disk and environment:
 * seed_journal writes the decision journal, graph_test::seed adds nodes, and run_words names the
 * project, calls run and hands back what was printed. The seeding therefore has to come before the
 * run that reads it. Other tests skip the command line and call the parser, the report renderer,
 * the plan scanner or the plans-directory lookup directly, with fake answers and settings placed
 * under testing::tree().
 */
#include "backlog/decisions/decisions_verb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/rulings.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::decisions_cli {
namespace {

namespace fs = std::filesystem;

// What one run of the verb left behind: its exit status and the complete text of each stream, kept
// apart because the tests check that notes go to standard error and listings to standard output.
struct Ran {
  int code;
  std::string out, err;
};

// The listing hides the law rows of other projects and warns when the working
// directory names no project: the tests run where it names "jiv".
void cwd_is_project_jiv_for_the_verb() {
  // HOME must be set, since the path is built straight from getenv. The working directory goes
  // through Json dump so that it lands as a quoted string; a space, comma or brace in it would
  // otherwise break the YAML flow mapping.
  testing::write_file(std::filesystem::path(std::getenv("HOME")) / ".jiv" / "settings.yaml",
                      "work:\n  projects:\n    jiv: {path: " + Json(std::filesystem::current_path().string()).dump() + "}\n");
}

// Writes the project settings before capturing starts, then brackets the call to run with both
// captures, so setup output cannot mix into the compared text. It seeds no decisions: a test that
// wants rows must call seed_journal first.
Ran run_words(const std::vector<std::string>& words) {
  cwd_is_project_jiv_for_the_verb();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(words);
  // Text still held in the stdio buffer has to reach the descriptor before the capture is read
  // back.
  std::fflush(stdout);
  Ran r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

// Builds one decision row whose text is derived from its id, so `d-0018` reads back as `rule
// d-0018` in the expected listings. The timestamp matters as well as the authority: where the
// tests check lanes, `operator` rows dated 2027 are expected as law, while `operator` rows dated
// 2026 come out as unattributed.
Json decision(const std::string& id, const std::string& subject, const std::string& ts,
              const std::string& authority = "operator") {
  return Json{{"decision_id", id},           {"subject", subject},    {"ts", ts},
              {"authority_source", authority}, {"decided_by", "op"}, {"decision", "rule " + id}};
}

// Wraps each row in an event envelope, one JSON object per line, and repeats the row's own `ts` on
// the envelope so the two times agree. Rows are written in the order given, which lets a test
// control how equal timestamps are arranged. Each row must carry `ts`.
void seed_journal(const std::vector<Json>& rows) {
  std::string text;
  for (const Json& d : rows)
    text += Json{{"ts", d["ts"]}, {"type", "operator_decision"}, {"source", "target"}, {"data", d}}.dump() + "\n";
  testing::write_file(decisions_journal(), text);
}

// Initialised at program start from a pointer defined in another translation unit, so kUsage has
// to be a compile-time constant such as a string literal; the order of dynamic initialisation
// between units is not fixed.
const std::string kUsageLine = std::string(kUsage) + "\n";

TEST(DecisionsVerb, ParseRefusalsAndHelp) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Three kinds of refusal are told apart here. Malformed words give status 2 plus the usage line,
  // a conflicting subject or unknown lane gives status 2 without it, and an unknown state gives
  // status 1 because the error is reported as a failure to read the index. Upper-case `LAW` and
  // `LIVE` show that these values are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {{"a", "b"}, 2, "backlog decisions: at most one subject\n" + kUsageLine},
           {{"--json=1"}, 2, "backlog decisions: --json takes no value\n" + kUsageLine},
           {{"--help=x"}, 2, "backlog decisions: no such option: --help=x\n" + kUsageLine},
           {{"--limit"}, 2, "backlog decisions: --limit needs a value\n" + kUsageLine},
           {{"--limit="}, 2, "backlog decisions: invalid --limit ''\n" + kUsageLine},
           {{"--limit", "1x"}, 2, "backlog decisions: invalid --limit '1x'\n" + kUsageLine},
           {{"--bogus"}, 2, "backlog decisions: no such option: --bogus\n" + kUsageLine},
           {{"a", "--subject", "b"}, 2, "backlog decisions: pass either <subject> or --subject (deprecated), not both\n"},
           {{"--lane", "LAW"}, 2, "backlog decisions: --lane must be law, coord, grant, or unattributed\n"},
           {{"--state", "LIVE"}, 1,
            "backlog decisions: cannot read the decision index: state must be live, retired, expired, superseded, "
            "retracted, unscoped, or all\n"},
       }) {
    Ran r = run_words(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    // A refusal must leave standard output empty, so that a caller reading a listing from it gets
    // no partial data.
    EXPECT_EQ(r.out, "");
  }
  const std::string help = kUsageLine + "  --subject DEPRECATED: pass the subject as the positional argument.\n";
  // Help wins over a parse error: `a b --help` has one subject too many, which alone gives status
  // 2, yet it prints the help on standard output with status 0.
  for (const auto& words : std::vector<std::vector<std::string>>{{"-h"}, {"a", "b", "--help"}}) {
    Ran r = run_words(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help);
  }
  // An option that takes a value consumes the next word even when it looks like an option, so
  // `--help` becomes the lane and no help is requested. A lone `-` is a subject. With a repeated
  // `--limit` the last one counts: -1 is replaced by `+3`, which parses as 3.
  auto o = parse_options({"--lane", "--help", "-", "--limit=-1", "--limit", "+3", "--format=md"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->lane, "--help");
  EXPECT_EQ(o->subject, "-");
  EXPECT_EQ(o->limit, 3);
  EXPECT_EQ(o->format, "md");
  // The review mode does not look at the lane.
  Ran review = run_words({"--review-list", "--lane", "bogus"});
  EXPECT_EQ(review.code, 0) << review.err;
}

TEST(DecisionsVerb, TheListingObjectKeyForKey) {
  std::vector<Json> rows;
  // Ids are hexadecimal and days are decimal: i = 24 gives `d-0018` on 2027-01-25, the newest
  // `auth` row. With 25 rows the default limit of 20 has something to cut.
  for (int i = 0; i < 25; ++i) rows.push_back(decision(fmt::format("d-{:04x}", i), "auth", fmt::format("2027-01-{:02}T00:00:00Z", i + 1)));
  rows.push_back(decision("d-aaaa", "Auth flow", "2027-02-01T00:00:00Z"));
  rows.push_back(decision("d-bbbb", "Auth flow", "2027-02-01T00:00:00Z"));
  rows.push_back(decision("d-cccc", "oauth", "2027-02-01T00:00:00Z"));
  seed_journal(rows);
  Ran r = run_words({"auth", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json got = Json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  // The key order is part of the expectation. The list is not alphabetical, so building the object
  // in another order fails the test even if the values are the same.
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "decisions", "total", "truncated", "damaged", "matched_by",
                                            "near_misses"}));
  EXPECT_EQ(got["subject"], "auth");
  EXPECT_EQ(got["decisions"].size(), 20u);
  EXPECT_EQ(got["decisions"][0]["decision_id"], "d-0018");
  // The total is counted before the limit applies, so it stays 25 beside 20 returned rows. The
  // three near-miss rows are not included in it.
  EXPECT_EQ(got["total"], 25);
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["matched_by"], Json::parse(R"(["subject"])"));
  // Near misses ignore case and are counted by decision: `Auth flow` has two ids and comes before
  // `oauth` with one. The exact subject `auth` is not listed against itself.
  EXPECT_EQ(got["near_misses"], Json::parse(R"([{"subject":"Auth flow","count":2},{"subject":"oauth","count":1}])"));

  // A negative limit removes the cut, and no subject means no subject filter: 25 + 2 + 1 = 28
  // rows. `matched_by` is then null and `near_misses` an empty array, so both keys remain present
  // for readers of the JSON.
  Ran all = run_words({"--limit", "-1", "--json"});
  Json every = Json::parse(all.out);
  EXPECT_EQ(every["decisions"].size(), 28u);
  EXPECT_EQ(every["matched_by"], nullptr);
  EXPECT_EQ(every["near_misses"], Json::array());
  EXPECT_FALSE(every.contains("plan_rulings"));

  Ran by_id = run_words({"D-0003 ", "--json"});
  EXPECT_EQ(Json::parse(by_id.out)["decisions"].size(), 0u) << "an id filter is case-sensitive in its prefix";
  Ran id = run_words({"d-0003", "--json"});
  Json one = Json::parse(id.out);
  EXPECT_EQ(one["matched_by"], Json::parse(R"(["decision_id"])"));

  // The human view shows the cut and the near misses on standard error.
  Ran human = run_words({"auth", "--limit", "2"});
  EXPECT_EQ(human.out,
            "LIVE  LAW  d-0018  2027-01-25T00:00:00Z  op (operator)  rule d-0018\n"
            "LIVE  LAW  d-0017  2027-01-24T00:00:00Z  op (operator)  rule d-0017\n")
      << "no subject column under a subject";
  EXPECT_EQ(human.err,
            "backlog decisions: showing 2 of 25; --limit 0 for all.\n"
            "backlog decisions: decisions also sit under subjects that nearly match 'auth': 'Auth flow' (2); "
            "'oauth' (1)\n");
}

TEST(DecisionsVerb, TheReportInBothFormats) {
  std::vector<Json> rows;
  // The three rows share one timestamp, so only the tie-break orders them: the report expects the
  // last one written, `d-0002`, first.
  for (int i = 0; i < 3; ++i) rows.push_back(decision(fmt::format("d-{:04x}", i), "s", "2026-01-01T00:00:00Z"));
  seed_journal(rows);
  const fs::path md = testing::tree() / "out" / "deep" / "r.md";
  // The limit does not reach the report, which holds 3 rows despite `--limit 1`. `--json` shapes
  // only the receipt on standard output, not the file, whose format follows the `.md` suffix. The
  // expected receipt takes its byte count from the text read back, so it must count bytes written
  // and not characters or rows.
  Ran r = run_words({"s", "--limit", "1", "--output", md.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = testing::read_file(md);
  EXPECT_EQ(text,
            "# Decision report\n\nSubject: s  Total: 3\n\n"
            "- `d-0002` **unscoped** (unattributed, 2026-01-01T00:00:00Z, project:jiv): rule d-0002\n"
            "- `d-0001` **unscoped** (unattributed, 2026-01-01T00:00:00Z, project:jiv): rule d-0001\n"
            "- `d-0000` **unscoped** (unattributed, 2026-01-01T00:00:00Z, project:jiv): rule d-0000\n");
  EXPECT_EQ(r.out, fmt::format(R"({{"ok":true,"output_path":"{}","bytes_written":{}}})", md.string(), text.size()) + "\n");

  const fs::path js = testing::tree() / "r.txt";
  testing::write_file(js, "old report");
  // With an explicit format the unknown `.txt` suffix is accepted, and the format name is matched
  // without regard to case. The earlier content of the file must be gone afterwards.
  Ran j = run_words({"s", "--limit", "1", "--output", js.string(), "--format", "JSON"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json report = Json::parse(testing::read_file(js));
  EXPECT_EQ(report["decisions"].size(), 3u);
  EXPECT_EQ(report["truncated"], false);
  EXPECT_EQ(report["total"], 3);
  EXPECT_TRUE(testing::read_file(js).starts_with("{\n  \"damaged\": 0,\n  \"decisions\": [\n    {\n      \"authority_source\""))
      << "keys sorted, two-space indentation";
  EXPECT_TRUE(testing::read_file(js).ends_with("}\n"));

  struct Case {
    std::string path;
    std::optional<std::string> format;
    int code;
    std::string err;
  };
  const std::string plain = testing::tree() / "blocker";
  testing::write_file(plain, "a file");
  // Status 2 marks a request that contradicts itself or lacks a format, status 1 a write that
  // failed. The last case fails because `blocker` is a plain file and cannot hold `x.json`; its
  // expected text is left empty so that only the common prefix is compared. The `.MD` case shows
  // that suffixes are compared without regard to case.
  for (const Case& c : std::vector<Case>{
           {(testing::tree() / "x.MD").string(), "json", 2, "--format json conflicts with output suffix .md"},
           {(testing::tree() / "x").string(), std::nullopt, 2, "--output needs a .json, .md, or .markdown suffix, or --format"},
           {(testing::tree() / "x.json").string(), "yaml", 2, "--format must be markdown or json"},
           {plain + "/x.json", std::nullopt, 1, ""},
       }) {
    std::vector<std::string> words = {"s", "--output", c.path};
    if (c.format) words.insert(words.end(), {"--format", *c.format});
    Ran bad = run_words(words);
    EXPECT_EQ(bad.code, c.code) << c.path;
    EXPECT_TRUE(bad.err.starts_with("backlog decisions: cannot export report: " + c.err)) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
  // The format conflict has to be found before the output file is opened, so a refused request
  // leaves no empty file.
  EXPECT_FALSE(fs::exists(testing::tree() / "x.MD"));
}

TEST(DecisionsVerb, ReportTextsByteForByte) {
  // The raw string needs its own delimiter `j`, because the value "(all)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw literal.
  Json empty = Json::parse(R"j({"subject":"(all)","decisions":[],"total":0})j");
  EXPECT_EQ(report_text(empty, "markdown"), "# Decision report\n\nSubject: (all)  Total: 0\n");
  // Wrongly typed or missing fields must still render: the number 7 as subject falls back to
  // `(all)`, the total -1 becomes 0, and the absent lifecycle leaves `****`. The absent decision
  // text would leave a blank after the colon, which is trimmed.
  Json odd = Json::parse(R"({"subject":7,"total":-1,"decisions":[{"decision_id":"d-1","scope":"project:x","lane":"law"}]})");
  EXPECT_EQ(report_text(odd, "markdown"), "# Decision report\n\nSubject: (all)  Total: 0\n\n- `d-1` **** (law, , project:x):\n") << "trailing blanks dropped";
  // Sorting applies at each level, so `a` precedes `b` inside the nested object too. An empty
  // object stays on one line and `é` is written as is, without an escape.
  Json payload = Json::parse(R"({"z":[1,{"b":"é","a":null}],"a":{}})");
  EXPECT_EQ(report_text(payload, "json"), "{\n  \"a\": {},\n  \"z\": [\n    1,\n    {\n      \"a\": null,\n      \"b\": \"é\"\n    }\n  ]\n}\n");
}

TEST(DecisionsVerb, CurrentLawAndTheFilteredEmptyExplanation) {
  // The `naming` rows are two live law rulings on one subject, neither superseding the other,
  // which makes a conflict. The `merge` rows have no law among them: `team` gives one coord row
  // and the two 2026 rows are unattributed, which are the 1 and 2 in the explanation below.
  seed_journal({decision("d-0001", "naming", "2027-01-01T00:00:00Z"), decision("d-0002", "naming", "2027-02-01T00:00:00Z"),
                 decision("d-0003", "merge", "2027-01-01T00:00:00Z", "team"),
                 decision("d-0004", "merge", "2026-01-01T00:00:00Z"), decision("d-0005", "merge", "2026-02-01T00:00:00Z")});
  Ran law = run_words({"naming", "--lane", "law", "--state", "live", "--json"});
  Json got = Json::parse(law.out);
  EXPECT_EQ(got["canonical_subject"], "naming");
  // The ids in a conflict are listed newest first, the same order as the rows under them.
  EXPECT_EQ(got["current_law"], Json::parse(R"({"status":"conflict","decision_ids":["d-0002","d-0001"]})"));
  Ran human = run_words({"naming", "--lane", "law", "--state", "live"});
  EXPECT_TRUE(human.out.starts_with("LAW CONFLICT  naming  d-0002,d-0001\nLIVE  LAW  d-0002")) << human.out;
  // `current_law` appears only when lane and state are both narrowed to live law. With the lane
  // alone the listing may hold retired rows, so no statement about current law is made.
  Ran lane_only = run_words({"naming", "--lane", "law", "--json"});
  EXPECT_FALSE(Json::parse(lane_only.out).contains("current_law"));

  // An empty result is still status 0. The headline goes to standard output as the answer, while
  // the explanation of where the other decisions sit goes to standard error.
  Ran empty = run_words({"merge", "--lane", "law", "--state", "live"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "NO CURRENT LAW  merge  (law lane only; a ruling can sit in another lane or on the node itself)\n");
  EXPECT_EQ(empty.err,
            "backlog decisions: 0 law live decisions for 'merge', but 3 decisions sit under it: 1 coord, 2 unattributed. "
            "The unattributed ones are pre-cutover, recorded before authority was an earned value. Read all lifecycle "
            "states with: jiv backlog decisions 'merge' --state all.\n");
}

TEST(DecisionsVerb, EmptyListingsExplainThemselves) {
  // No journal and no store: the note says the index was never built here.
  const std::string no_index =
      " (no index yet on this machine - run `jiv backlog decide-reindex` to backfill what is already on disk)";
  graph_test::seed({Json{{"id", "ab-12345678"}, {"title", "a node"}, {"slug", "the-node"}}});
  struct Case {
    std::string subject;
    std::string err;
  };
  // These runs must stay ahead of the seed_journal call further down, since the expected note
  // depends on there being no journal. `d-aBc123` is treated as an id although its letters differ
  // in case, `d-12` is not and is reported as a subject, and `the-node` is resolved through its
  // slug to the id that the hint prints.
  for (const Case& c : std::vector<Case>{
           {"d-aBc123", "backlog decisions: 'd-aBc123' is shaped like a decision id, and no decision on this machine "
                        "carries it" + no_index + ". It is not indexed as a subject either. Browse the store with: jiv "
                        "backlog decisions\n"},
           {"d-12", "backlog decisions: no decision is indexed under the subject 'd-12'" + no_index +
                        ". Rulings on other subjects are unaffected; browse them with: jiv backlog decisions\n"},
           {"the-node", "backlog decisions: no decision is indexed under the subject 'the-node'" + no_index +
                            ". That is not a finding that no rule exists: a lead's ruling or an operator note on the node "
                            "itself is authority no decision record carries. Read it with: jiv backlog get ab-12345678. "
                            "Rulings on other subjects are unaffected; browse them with: jiv backlog decisions\n"},
       }) {
    Ran r = run_words({c.subject});
    EXPECT_EQ(r.code, 0);
    // A node subject looks for plan rulings first; the explanation is the last line.
    std::size_t at = r.err.rfind('\n', r.err.size() - 2);
    // Keeps only the last line. The search starts before the final newline: for "a\nb\n", of size
    // 4, it starts at index 2, finds the newline at 1, and the substring from 2 is "b\n". With a
    // single line nothing is found and the whole text is compared.
    EXPECT_EQ(r.err.substr(at == std::string::npos ? 0 : at + 1), c.err) << c.subject;
  }
  seed_journal({decision("d-0001", "login page", "2027-01-01T00:00:00Z")});
  Ran near = run_words({"login"});
  EXPECT_EQ(near.err,
            "backlog decisions: nothing is indexed under the exact subject 'login'. Nearly matching subjects: 'login "
            "page' (1). Read one with: jiv backlog decisions 'login page'\n");
}

TEST(DecisionsVerb, TheHumanViewOfOneRow) {
  Json row = decision("d-0001", "s", "2027-01-01T00:00:00Z");
  row["attested_by"] = true;
  row["supersedes"] = "d-0000";
  row["relayed_by"] = "lead";
  row["rationale"] = "because";
  // Covers the two gaps in a read record: only the first line of `out_head` is shown, so
  // `ok\r\nmore` prints as `ok` without the carriage return. A missing `exit` prints as `None` and
  // an empty head as `(no output)`.
  row["reads"] = Json::parse(R"([{"cmd":"git log","exit":0,"out_head":"ok\r\nmore"},{"cmd":"ls","out_head":""}])");
  row["question"] = "which?";
  row["options"] = Json::array();
  seed_journal({row, decision("d-0002", "", "2027-01-02T00:00:00Z", "agent")});
  // A retraction is a separate event that points at its decision by id. The original row stays in
  // the journal and its state is worked out on reading, with `reason` shown as the lifecycle
  // reason.
  Json retract = {{"ts", "2027-01-03T00:00:00Z"}, {"type", "decision_retracted"}, {"data", {{"target_decision_id", "d-0001"}, {"reason", "moot"}}}};
  std::string journal = testing::read_file(decisions_journal()) + retract.dump() + "\n";
  testing::write_file(decisions_journal(), journal);
  Json superseder = decision("d-0009", "t", "2027-01-04T00:00:00Z");
  superseder["supersedes"] = "d-0001";
  // Writes the earlier journal text again with the superseding row added, so one run sees `d-0001`
  // both retracted and superseded.
  testing::write_file(decisions_journal(), journal + Json{{"ts", superseder["ts"]}, {"type", "operator_decision"}, {"data", superseder}}.dump() + "\n");
  Ran r = run_words({"--limit", "0"});
  // Retraction decides the state label even though a later row supersedes the decision; the
  // superseder is shown only at the end of the line. The empty options array still prints its
  // label, and the blank subject prints as `(none)`.
  EXPECT_EQ(r.out,
            "LIVE  LAW  d-0009  2027-01-04T00:00:00Z  t  op (operator)  rule d-0009\n"
            "    supersedes: d-0001\n"
            "UNSCOPED  coord  d-0002  2027-01-02T00:00:00Z  (none)  op (agent)  rule d-0002\n"
            "RETRACTED  LAW  d-0001  2027-01-01T00:00:00Z  s  op (operator)  [attested]  rule d-0001  [superseded by d-0009]\n"
            "    relayed: lead (a name this caller supplied, not a stamped one)\n"
            "    rationale: because\n"
            "    read: git log -> exit 0 | ok\n"
            "    read: ls -> exit None | (no output)\n"
            "    question: which?\n"
            "    options: \n"
            "    supersedes: d-0000\n"
            "    lifecycle reason: moot\n");
}

TEST(DecisionsVerb, TheReviewList) {
  graph_test::seed({Json{{"id", "ab-12345678"}, {"title", "a node"}, {"slug", "the-node"}}});
  // The rows are chosen in pairs and singles: `d-0001` and `d-0002` differ only in case, `d-0003`
  // and `d-0004` name one node by slug and by id, and `d-0005` has no partner and so forms no
  // group. The blank subject of `d-0006` counts as none. Of the authorities, `Operator` and
  // `human` are invalid, but the empty one and `role` are not counted as such.
  std::vector<Json> rows = {decision("d-0001", "Login Page", "2027-01-02T00:00:00Z"),
                            decision("d-0002", "login page", "2027-01-01T00:00:00Z"),
                            decision("d-0003", "the-node", "2027-01-01T00:00:00Z"),
                            decision("d-0004", "ab-12345678", "2027-01-01T00:00:00Z"),
                            decision("d-0005", "alone", "2027-01-01T00:00:00Z"),
                            decision("d-0006", "  ", "2026-01-01T00:00:00Z"),
                            decision("d-0007", "x", "2026-01-01T00:00:00Z", "Operator"),
                            decision("d-0008", "x", "2026-01-01T00:00:00Z", "human"),
                            decision("d-0009", "x", "2026-01-01T00:00:00Z", "human"),
                            decision("d-000a", "x", "2026-01-01T00:00:00Z", ""),
                            decision("d-000b", "x", "2026-01-01T00:00:00Z", "role")};
  seed_journal(rows);
  // Review mode works over the complete listing: the extra subject, the state and the limit of 1
  // must not change the groups or the counts.
  Ran r = run_words({"--review-list", "--json", "ignored", "--state", "live", "--limit", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json got = Json::parse(r.out);
  ASSERT_EQ(got["groups"].size(), 3u) << got.dump();
  EXPECT_EQ(got["groups"][0]["subject"], "ab-12345678") << "the first row in listing order names the group";
  EXPECT_EQ(got["groups"][0]["decisions"].size(), 2u);
  EXPECT_EQ(got["groups"][1]["subject"], "Login Page");
  EXPECT_EQ(got["groups"][2]["subject"], "(unscoped)");
  EXPECT_EQ(got["groups"][2]["decisions"][0], Json::parse(R"({"decision_id":"d-0006","lane":"unattributed",
      "ts":"2026-01-01T00:00:00Z","decision":"rule d-0006","authority_source":"operator","lifecycle":"unscoped"})"));
  // The three invalid rows are two with `human` and one with `Operator`; values are ordered by
  // count, highest first, and keep their spelling.
  EXPECT_EQ(got["data_quality"], Json::parse(R"({"subjectless":1,"invalid_authority":3,
      "invalid_authority_values":[{"value":"human","count":2},{"value":"Operator","count":1}]})"));
  Ran human = run_words({"--review-list"});
  EXPECT_TRUE(human.out.starts_with("REVIEW  ab-12345678\n  d-0004  law  2027-01-01T00:00:00Z  rule d-0004\n  d-0003  law")) << human.out;
  EXPECT_EQ(human.err, "review list: 3 group(s), 1 subjectless, 3 invalid authority value(s) (human x2, Operator x1)\n");
  const fs::path md = testing::tree() / "review.md";
  Ran report = run_words({"--review-list", "--output", md.string()});
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_TRUE(testing::read_file(md).ends_with(
      "## (unscoped)\n\n- `d-0006` (unattributed, 2026-01-01T00:00:00Z): rule d-0006\n\n"
      "Data quality: 1 subjectless, 3 invalid authority value(s) (human x2, Operator x1).\n"))
      << testing::read_file(md);
  Json twelve = Json::object();
  twelve["invalid_authority_values"] = Json::array();
  // Twelve values exceed what the one-line summary shows: five are spelled out and the remaining
  // 12 - 5 = 7 are given as a number.
  for (int i = 0; i < 12; ++i) twelve["invalid_authority_values"].push_back(Json{{"value", fmt::format("v{}", i)}, {"count", 1}});
  EXPECT_EQ(invalid_authority_detail(twelve), " (v0 x1, v1 x1, v2 x1, v3 x1, v4 x1, +7 more (see --json))");
}

void write_plan(const fs::path& path, const std::string& text) { testing::write_file(path, text); }

TEST(DecisionsVerb, PlanRulingsFromFrontMatter) {
  const fs::path plans = testing::tree() / "plans";
  // Claimants come from `claims` and `node` together: the repeated `a1` is kept once, and the text
  // `null` and the blank are dropped, leaving a1 and b2. The first rejected id matches after
  // trimming, the second shows that a repeated id gives a second ruling, and the upper-case `AB-`
  // id does not match.
  write_plan(plans / "a.md",
             "---\nnode: b2\nclaims: [a1, 'null', ' ', a1]\nconsolidation:\n  rejected:\n"
             "    - id: ' ab-12345678 '\n      reason: duplicate\n    - id: ab-12345678\n      reason: {why: twice}\n"
             "    - id: AB-12345678\n      reason: other case\n---\nbody\n");
  // Front matter that is closed but not valid YAML puts the file in `skipped`. The next files are
  // passed over without being listed there: one is never closed, one has the words only in its
  // body, and two have a suffix other than lower-case `.md`.
  write_plan(plans / "b.md", "---\nconsolidation: [ab-12345678\n---\n");
  write_plan(plans / "c.md", "---\nconsolidation:\n  rejected:\n    - id: ab-12345678\n");
  write_plan(plans / "d.md", "---\ntitle: x\n---\nconsolidation:\n  rejected:\n    - id: ab-12345678\n");
  write_plan(plans / "e.MD", "---\nconsolidation:\n  rejected:\n    - id: ab-12345678\n---\n");
  write_plan(plans / "f.markdown", "---\nconsolidation:\n  rejected:\n    - id: ab-12345678\n---\n");
  write_plan(plans / "g.md", "---\nconsolidation:\n  rejected:\n    - id: ab-12345678\n---\n");
  ASSERT_TRUE(testing::make_device_like(plans / "h.md"));
  ::testing::internal::CaptureStderr();
  Json got = scan_plan_rulings({plans, {}}, "ab-12345678");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string a = (plans / "a.md").string(), g = (plans / "g.md").string();
  Json want = Json::object();
  want["status"] = "ok";
  want["dir"] = plans.string();
  // Brace depth decides the JSON type: `{"a1", "b2"}` becomes an array of two strings, while the
  // doubled braces around `why` make an object. A reason written as a mapping is thus expected to
  // pass through as structured data, not as text.
  want["rulings"] = Json::array({Json{{"node", "ab-12345678"}, {"by", {"a1", "b2"}}, {"plan_path", a}, {"reason", "duplicate"}},
                                 Json{{"node", "ab-12345678"}, {"by", {"a1", "b2"}}, {"plan_path", a}, {"reason", {{"why", "twice"}}}},
                                 Json{{"node", "ab-12345678"}, {"by", Json::array()}, {"plan_path", g}, {"reason", ""}}});
  want["skipped"] = Json::array({(plans / "b.md").string()});
  EXPECT_EQ(got, want);

  struct Case {
    PlansDir where;
    std::string dir, err;
  };
  testing::write_file(testing::tree() / "plain", "x");
  // A directory that is unknown, missing or not a directory gives `unavailable` with an empty list
  // and a warning. The status keeps this apart from a scan that ran and found no rulings.
  for (const Case& c : std::vector<Case>{
           {{std::nullopt, "probe answered no path"}, "", "backlog decisions: plan rulings not read (: probe answered no path)\n"},
           {{testing::tree() / "gone", {}}, (testing::tree() / "gone").string(),
            "backlog decisions: plan rulings not read (" + (testing::tree() / "gone").string() + ": directory does not exist)\n"},
           {{testing::tree() / "plain", {}}, (testing::tree() / "plain").string(),
            "backlog decisions: plan rulings not read (" + (testing::tree() / "plain").string() + ": not a directory)\n"},
       }) {
    ::testing::internal::CaptureStderr();
    Json r = scan_plan_rulings(c.where, "ab-12345678");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r["status"], "unavailable");
    EXPECT_EQ(r["dir"], c.dir);
    EXPECT_EQ(r["rulings"], Json::array());
  }
}

TEST(DecisionsVerb, ThePlansDirectoryProbe) {
  const fs::path fake = testing::tree() / "fake";
  testing::EnvScope env({{"JIV_BIN", testing::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}});
  struct Case {
    std::optional<std::string> answer;
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> dir;
    std::string detail;
  };
  // The last absolute path in the answer wins and its parent is the directory, so notices before
  // it do no harm and `/b/second.md` beats `/a/first.md`. Relative paths are ignored and `/` has
  // no usable parent. A nonzero exit fails the probe even when a good path was printed.
  for (const Case& c : std::vector<Case>{
           {"notice: plans live here\n/srv/plans/_plans_dir_probe.md\n\n", {}, "/srv/plans", ""},
           {"/a/first.md\r\n/b/second.md\r\n", {}, "/b", ""},
           {"relative/path.md\nno path\n", {}, std::nullopt, "probe answered no path"},
           {"/\n", {}, std::nullopt, "probe path has no parent"},
           {std::nullopt, {}, std::nullopt, "probe failed (exit 1)"},
           {"/x/y.md\n", {{"FAKE_JIV_PLAN_PATH_EXIT", "4"}}, std::nullopt, "probe failed (exit 4)"},
           {"/x/y.md\n", {{"FAKE_JIV_PLAN_PATH_DELAY_MS", "20000"}}, std::nullopt, "probe failed (timed out)"},
       }) {
    // Clears the previous answer so that the case without one really runs with no answer file.
    fs::remove_all(fake / "answers");
    if (c.answer) testing::write_file(fake / "answers" / "plan-path", *c.answer);
    testing::EnvScope knobs(c.knobs);
    // The delayed case gets a limit of 1, far below its 20000 ms delay, so it ends in a timeout;
    // the others get 30 so that a slow machine does not fail them.
    PlansDir got = probe_plans_dir(c.knobs.count("FAKE_JIV_PLAN_PATH_DELAY_MS") ? 1 : 30);
    EXPECT_EQ(got.dir, c.dir ? std::optional<fs::path>(*c.dir) : std::nullopt) << c.detail;
    EXPECT_EQ(got.detail, c.detail);
  }
  EXPECT_NE(testing::read_file(fake / "calls.jsonl").find(R"(["do","plan","path","--slug","_plans_dir_probe"])"),
            std::string::npos)
      << testing::read_file(fake / "calls.jsonl");
}

TEST(DecisionsVerb, TheConfiguredPlansDirectoryComesBeforeTheProbe) {
  const fs::path fake = testing::tree() / "fake";
  // Gives the probe a usable but different answer in advance, so an unwanted probe would show up
  // as a wrong directory and not merely as a failure.
  testing::write_file(fake / "answers" / "plan-path", "/probed/plans/x.md\n");
  const fs::path conf = testing::tree() / "conf.yaml";
  testing::EnvScope env({{"JIV_BIN", testing::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()},
                         {"JIV_CONFIG", conf.string()}, {"JIV_REPO_ROOT", std::nullopt}});
  testing::write_file(conf, "plans_dir: " + (testing::tree() / "configured").string() + "\n");
  PlansDir configured = locate_plans_dir();
  EXPECT_EQ(configured.dir, testing::tree() / "configured");
  // Must stay ahead of the second lookup, which does run the probe and may leave a call record.
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl")) << "no probe while the value is known";
  // With the repository root unset, the `{project}` placeholder cannot be filled in, so the
  // configured value is unusable and the probe's answer is taken.
  testing::write_file(conf, "plans_dir: \"{project}/plans\"\n");
  PlansDir probed = locate_plans_dir();
  EXPECT_EQ(probed.dir, fs::path("/probed/plans"));
}

TEST(DecisionsVerb, ANodeSubjectAddsPlanRulings) {
  graph_test::seed({Json{{"id", "ab-12345678"}, {"title", "a node"}, {"slug", "the-node"}}});
  const fs::path plans = testing::tree() / "plans";
  const fs::path conf = testing::tree() / "conf.yaml";
  testing::write_file(conf, "plans_dir: " + plans.string() + "\n");
  testing::EnvScope env("JIV_CONFIG", conf.string());
  // `claims` is a single string here, not a list, and is expected to count as one claimant.
  write_plan(plans / "p.md", "---\nclaims: lead-a\nconsolidation:\n  rejected:\n    - id: ab-12345678\n      reason: folded\n---\n");
  seed_journal({decision("d-0001", "the-node", "2027-01-01T00:00:00Z")});
  Ran r = run_words({"the-node"});
  // The plan names the node by id while the command uses its slug, so the slug has to be resolved
  // before the plans are scanned. Plan rulings are printed ahead of the recorded decisions.
  EXPECT_EQ(r.out, "PLAN RULING  ab-12345678  rejected by lead-a  " + (plans / "p.md").string() +
                       "\n    reason: folded\nLIVE  LAW  d-0001  2027-01-01T00:00:00Z  op (operator)  rule d-0001\n")
      << r.err;
  Ran j = run_words({"the-node", "--json"});
  Json got = Json::parse(j.out);
  EXPECT_EQ(got["plan_rulings"]["rulings"].size(), 1u);
  EXPECT_EQ(got["plan_rulings"]["status"], "ok");
}

}  // namespace
}  // namespace jiv::backlog::decisions_cli
