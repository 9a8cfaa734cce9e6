#include "gates/prove_it/prove_it.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "graph/db/note_history.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::prove_it_verdicts {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Sets a file's modification time to whole seconds and nanoseconds.
void set_mtime(const fs::path& p, long secs, long nanos = 0) {
  // The first entry is the access time and the second the modification time; both get the same
  // value, so the call leaves neither to the clock. Nanoseconds are passed along because one
  // ordering case differs only in them.
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A Markdown report whose terminal record is `record`, modified at `secs`.
fs::path report(const fs::path& p, const std::string& record, long secs = 1000, long nanos = 0) {
  // The time is set after the write, since writing would stamp the file with the current time and
  // spoil the order the test asked for.
  t::write_file(p, "# Prove it\n\nWhat was run.\n\njiv-prove-it: " + record + "\n");
  set_mtime(p, secs, nanos);
  return p;
}

// Leaves the "retires" key out altogether when none is given, so that an absent key and an empty
// string stay two different cases; the retirement table expects different rows for them.
std::string rec(const char* verdict, const std::string& claim, const std::optional<std::string>& retires = {}) {
  Json r = {{"verdict", verdict}, {"claim", claim}};
  if (retires) r["retires"] = *retires;
  return r.dump();
}

// The text in `extra` is pasted raw behind the status member, so it must be empty or start with a
// comma, as in `,"cwd":"/x"`. The id and plan path are assigned afterwards through the JSON
// object, which takes care of their escaping.
Json node(const std::string& id, const std::string& plan_path, const char* extra = "") {
  Json n = Json::parse(std::string(R"({"id":"","status":"open")") + extra + "}");
  n["id"] = id;
  n["plan_path"] = plan_path;
  return n;
}

// "verdict name" of each row, the file name only.
std::vector<std::string> summary(const std::vector<Json>& rows) {
  // The order of the rows is kept, so comparing summaries also checks the order in which
  // build_rows returns them.
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r["verdict"].get<std::string>() + " " +
                  fs::path(r["report"].get<std::string>()).filename().string());
  return out;
}

// Covers how a node leads to its artifacts directory: a "#section" suffix is cut from the plan
// path, and a relative path is joined to the node's cwd.
TEST(ProveItRows, PlanPathsAndArtifactsDirectories) {
  const fs::path a = t::tree() / "a" / "plan.md";
  report(a.string() + ".artifacts/r.md", rec("PASS", "works"));
  const fs::path c = t::tree() / "c";
  report(c / "plans/c.md.artifacts/r.md", rec("FAIL", "breaks"));
  // Besides the two nodes with reports, ab-2 has no cwd and ab-5 an empty one, and both end up as
  // errors. The others give neither row nor error: ab-4 has no artifacts directory, ab-6 has an
  // empty plan path, one node has a numeric id and one is not an object.
  std::vector<Json> nodes = {
      node("ab-1", a.string() + "#section"),
      node("ab-2", "plans/b.md#x"),
      node("ab-3", "plans/c.md", (R"(,"cwd":")" + c.string() + "\"").c_str()),
      node("ab-4", (t::tree() / "none.md").string()),
      node("ab-5", "plans/c.md", R"(,"cwd":"")"),
      node("ab-6", ""),
      Json::parse(R"({"id":7,"plan_path":"/x.md"})"),
      Json::parse(R"(["not an object"])"),
  };
  auto built = build_rows(nodes, {}, {});
  ASSERT_EQ(built.rows.size(), 2u);
  EXPECT_EQ(built.rows[0]["node"], "ab-1");
  EXPECT_EQ(built.rows[0]["report"], a.string() + ".artifacts/r.md");
  EXPECT_EQ(built.rows[1]["node"], "ab-3");
  EXPECT_EQ(built.rows[1]["report"], (c / "plans/c.md.artifacts/r.md").string());
  // Comparing the dumped text fixes the key order as well as the values. The reported path is the
  // plan path without its suffix, so "plans/b.md#x" shows as "plans/b.md".
  EXPECT_EQ(json_text::compact_dumps(Json(built.unreadable)),
            R"([{"node":"ab-2","path":"plans/b.md","error":"plan path is relative and the node carries no cwd"},)"
            R"({"node":"ab-5","path":"plans/c.md","error":"plan path is relative and the node carries no cwd"}])");
}

// Separates three outcomes for a file: a report that counts, a file passed over in silence, and a
// terminal record that is present but unusable and so is listed as unreadable.
TEST(ProveItRows, WhichFilesCount) {
  const fs::path plan = t::tree() / "p.md";
  const fs::path art = t::tree() / "p.md.artifacts";
  // Each file gets a time one second after the one before, so no two reports tie.
  long at = 100;
  auto put = [&](const std::string& rel, const std::string& text) {
    t::write_file(art / rel, text);
    set_mtime(art / rel, at++);
  };
  put("a-indented.md", "x\n jiv-prove-it: " + rec("PASS", "indented") + "\n");
  // Carriage returns and trailing blank lines, including ones with spaces and tabs, must not hide
  // the last record line.
  put("b-crlf.md", "x\r\njiv-prove-it: " + rec("FAIL", "crlf") + "\r\n\r\n   \n\t\n");
  // The suffix must be exactly ".md": neither the upper-case form here nor ".markdown" below
  // yields a row or an error.
  put("c-notes.MD", "jiv-prove-it: " + rec("FAIL", "upper") + "\n");
  put("d-report.markdown", "jiv-prove-it: " + rec("FAIL", "markdown") + "\n");
  // Directories e, 1 and 2 make three levels and still count; the next file lies one level deeper
  // and is left out.
  put("e/1/2/deep3.md", "jiv-prove-it: " + rec("FAIL", "three levels") + "\n");
  put("e/1/2/3/deep4.md", "jiv-prove-it: " + rec("FAIL", "four levels") + "\n");
  put("f-bad-json.md", "jiv-prove-it: {nope\n");
  put("g-lower.md", "jiv-prove-it: " + rec("pass", "lower") + "\n");
  put("h-no-verdict.md", "jiv-prove-it: {\"claim\":\"c\"}\n");
  put("i-not-object.md", "jiv-prove-it: [1]\n");
  // Without the space and text after the colon the line is no record at all, so this file is
  // ignored and not reported as unreadable.
  put("j-short.md", "jiv-prove-it:\n");
  put("k-blank.md", "\n\n");
  // SKIP is a legal verdict, so this report causes no error, but it gives no row either.
  put("l-skip.md", "jiv-prove-it: " + rec("SKIP", "skipped") + "\n");
  put("m-quote.md", "jiv-prove-it: {\"verdict\":\"a\\\"b\\u0001\"}\n");
  // The link is made while its target does not exist yet; the next call creates that directory
  // with a FAIL in it. Following this link, or the file link below, would bring in reports the
  // expected lists do not contain.
  fs::create_directory_symlink(t::tree() / "elsewhere", art / "n-linked-dir");
  put("../elsewhere/linked.md", "jiv-prove-it: " + rec("FAIL", "through a link") + "\n");
  fs::create_symlink(art / "b-crlf.md", art / "o-linked.md");

  auto built = build_rows({node("ab-1", plan.string())}, {}, {});
  EXPECT_EQ(summary(built.rows), (std::vector<std::string>{"FAIL b-crlf.md", "FAIL deep3.md"}));
  struct Want {
    const char* file;
    std::string error;
  } want[] = {
      {"f-bad-json.md", "terminal jiv-prove-it record is not valid JSON ("},
      {"g-lower.md", R"(terminal jiv-prove-it record carries no legal verdict (got "pass"))"},
      {"h-no-verdict.md", R"(terminal jiv-prove-it record carries no legal verdict (got ""))"},
      {"i-not-object.md", R"(terminal jiv-prove-it record carries no legal verdict (got ""))"},
      {"m-quote.md", R"(terminal jiv-prove-it record carries no legal verdict (got "a\"b\u{1}"))"},
  };
  ASSERT_EQ(built.unreadable.size(), std::size(want)) << json_text::compact_dumps(Json(built.unreadable));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(built.unreadable[i]["node"], "ab-1");
    EXPECT_EQ(built.unreadable[i]["path"], (art / want[i].file).string());
    const std::string got = built.unreadable[i]["error"];
    if (want[i].error.ends_with("("))
      EXPECT_EQ(got.rfind(want[i].error, 0), 0u) << got;
    else
      EXPECT_EQ(got, want[i].error);
  }
}

TEST(ProveItRows, TheWalkIsDepthFirstInNameOrderAndStopsAt200Files) {
  const fs::path d = t::tree() / "walk";
  t::write_file(d / "a.md", "");
  t::write_file(d / "b" / "x.md", "");
  t::write_file(d / "c.md", "");
  t::write_file(d / "B.md", "");
  // Upper case sorts before lower case in byte order, so B.md leads. The directory b is entered at
  // its own place in that order, which puts b/x.md between a.md and c.md.
  auto got = walk_md(d);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], d / "B.md");
  EXPECT_EQ(got[1], d / "a.md");
  EXPECT_EQ(got[2], d / "b" / "x.md");
  EXPECT_EQ(got[3], d / "c.md");

  const fs::path many = t::tree() / "many";
  // The zero-padded names make byte order equal to number order, so 205 files cut at 200 must end
  // with r199.md.
  for (int i = 0; i < 205; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d.md", i);
    t::write_file(many / name, "");
  }
  got = walk_md(many);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.back(), many / "r199.md");
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(walk_md(t::tree() / "absent").empty());
}

// Checks which FAIL rows survive and whether the newest report shows as a PASS. A later report
// retires an earlier FAIL when its claim contains the earlier claim, as "the cache warm path"
// contains "cache warm", and the later one may itself be a FAIL. Once a "retires" value is present
// it decides alone: naming another file, or being empty, leaves the FAIL standing even though the
// claims agree.
TEST(ProveItRows, VerdictOrdersAndRetirements) {
  struct Rep {
    const char* name;
    const char* verdict;
    std::string claim;
    std::optional<std::string> retires;  // "@a.md" names that report's path
    long secs;
    long nanos = 0;
  };
  // The last cases settle order. At equal seconds and nanoseconds the path decides, so a.md counts
  // as older than b.md and its PASS is not the newest. With 500 against 200 nanoseconds, a.md is
  // the newer one despite its name, so the PASS in b.md neither retires it nor gets a row.
  struct Case {
    const char* what;
    std::vector<Rep> reports;
    std::vector<std::string> rows;
  } cases[] = {
      {"only SKIP and BLOCKED", {{"a.md", "SKIP", "x", {}, 1}, {"b.md", "BLOCKED", "x", {}, 2}}, {}},
      {"PASS then FAIL", {{"a.md", "PASS", "x", {}, 1}, {"b.md", "FAIL", "y", {}, 2}}, {"FAIL b.md"}},
      {"FAIL then a PASS stating its claim",
       {{"a.md", "FAIL", "cache warm", {}, 1}, {"b.md", "PASS", "the cache warm path", {}, 2}},
       {"PASS b.md"}},
      {"FAIL then a PASS of another claim",
       {{"a.md", "FAIL", "x", {}, 1}, {"b.md", "PASS", "y", {}, 2}},
       {"FAIL a.md", "PASS b.md"}},
      {"FAIL then a newer FAIL of the same claim",
       {{"a.md", "FAIL", "x", {}, 1}, {"b.md", "FAIL", "x", {}, 2}},
       {"FAIL b.md"}},
      {"retires names another report",
       {{"a.md", "FAIL", "x", {}, 1}, {"b.md", "PASS", "x", std::string("elsewhere.md"), 2}},
       {"FAIL a.md", "PASS b.md"}},
      {"retires is empty",
       {{"a.md", "FAIL", "x", {}, 1}, {"b.md", "PASS", "x", std::string(""), 2}},
       {"FAIL a.md", "PASS b.md"}},
      {"retires names the FAIL", {{"a.md", "FAIL", "x", {}, 1}, {"b.md", "PASS", "x", std::string("@a.md"), 2}},
       {"PASS b.md"}},
      {"a blank claim is never retired",
       {{"a.md", "FAIL", "  ", {}, 1}, {"b.md", "PASS", "a  b", {}, 2}},
       {"FAIL a.md", "PASS b.md"}},
      {"an untrimmed claim must stand whole",
       {{"a.md", "FAIL", " x ", {}, 1}, {"b.md", "PASS", "x", {}, 2}},
       {"FAIL a.md", "PASS b.md"}},
      {"a later report before it in name order still retires",
       {{"z.md", "FAIL", "x", {}, 1}, {"a.md", "FAIL", "x y", {}, 2}},
       {"FAIL a.md"}},
      {"equal times order by path",
       {{"b.md", "FAIL", "z", {}, 5}, {"a.md", "PASS", "q", {}, 5}},
       {"FAIL b.md"}},
      {"nanoseconds order before the path",
       {{"a.md", "FAIL", "x", {}, 5, 500}, {"b.md", "PASS", "x", {}, 5, 200}},
       {"FAIL a.md"}},
  };
  // Each case has its own directory, case0, case1 and so on, so reports of one case cannot retire
  // or outdate those of another.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path plan = t::tree() / ("case" + std::to_string(n++)) / "plan.md";
    const std::string art = plan.string() + ".artifacts/";
    for (const auto& r : c.reports) {
      std::optional<std::string> retires = r.retires;
      // The full path is known only at run time, so "@a.md" in the table becomes the artifacts
      // directory followed by a.md.
      if (retires && retires->starts_with("@")) retires = art + retires->substr(1);
      report(art + r.name, rec(r.verdict, r.claim, retires), r.secs, r.nanos);
    }
    auto built = build_rows({node("ab-1", plan.string())}, {}, {});
    EXPECT_EQ(summary(built.rows), c.rows) << c.what;
    EXPECT_TRUE(built.unreadable.empty()) << c.what;
  }
}

TEST(ProveItRows, RowFieldsRulingsAndRoutedPlaces) {
  const fs::path plan = t::tree() / "p.md";
  // The time 1740830400 is what the row must print as 2025-03-01T12:00:00Z; the PASS is one second
  // later, which makes it the newest report.
  const std::string fail = report(plan.string() + ".artifacts/fail.md", rec("FAIL", "breaks"), 1740830400).string();
  const std::string pass = report(plan.string() + ".artifacts/pass.md", rec("PASS", "other"), 1740830401).string();
  // The first ruling names the FAIL but has no decision_id, so it does not rule. Of the two that
  // do, the earlier one wins and the row shows d-2, not d-3.
  const std::vector<Json> rulings = {
      Json{{"text", "about " + fail}},
      Json{{"text", "rules on " + fail}, {"decision_id", "d-2"}},
      Json{{"text", "also " + fail}, {"decision_id", "d-3"}},
      Json{{"text", "rules on " + pass}, {"decision_id", "d-4"}},
  };
  auto built = build_rows({node("ab-1", plan.string())}, rulings, {});
  ASSERT_EQ(built.rows.size(), 2u);
  EXPECT_EQ(json_text::compact_dumps(built.rows[0]),
            R"({"node":"ab-1","status":"open","report":")" + fail +
                R"(","verdict":"FAIL","claim":"breaks","mtime":"2025-03-01T12:00:00Z","open":false,"routed":false,"ruled_by":"d-2"})");
  EXPECT_EQ(built.rows[1]["ruled_by"], nullptr) << "a PASS is never ruled";
  EXPECT_EQ(built.rows[1]["open"], false);

  // Lists the places where a mention of the report's path counts as routed: progress notes, the
  // current state and the node's own note history. The "@" stands for that path, a note whose text
  // is the number 7 is passed over, and a note on ab-2 does not count for ab-1.
  struct Case {
    const char* what;
    const char* extra;
    NotesByNode notes;
    bool routed;
  } cases[] = {
      {"nowhere", "", {}, false},
      {"a progress note", R"(,"progress_notes":[{"text":7},{"text":"see @"}])", {}, true},
      {"the current state", R"(,"current_state":{"body":"routed @ to lead"})", {}, true},
      {"another node's note", "", {{"ab-2", {"@"}}}, false},
      {"the note history", "", {{"ab-1", {"", "noted @"}}}, true},
  };
  for (const auto& c : cases) {
    std::string extra = c.extra;
    if (auto at = extra.find('@'); at != std::string::npos) extra.replace(at, 1, fail);
    NotesByNode notes;
    for (const auto& [k, v] : c.notes)
      for (auto s : v) {
        // The loop copies each string before filling in the path, so the case table itself stays
        // unchanged.
        if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, fail);
        notes[k].push_back(s);
      }
    auto rows = build_rows({node("ab-1", plan.string(), extra.c_str())}, {}, notes).rows;
    ASSERT_EQ(rows.size(), 2u) << c.what;
    EXPECT_EQ(rows[0]["routed"], c.routed) << c.what;
    // Routing alone does not close a FAIL; without a ruling the row stays open.
    EXPECT_EQ(rows[0]["open"], true) << c.what;
  }
  Json odd = node("ab-1", plan.string());
  // A status that is not a string becomes null in the row instead of being copied or failing the
  // build.
  odd["status"] = 3;
  EXPECT_EQ(build_rows({odd}, {}, {}).rows[0]["status"], nullptr);
}

// A note's text comes from "body", or from "text" when there is no body. A body that is not a
// string gives an empty text without falling back to "text", and so does a bare string; both still
// keep their place in the list.
TEST(ProveItRows, NotesComeFromTheHistoryBesideTheGraph) {
  const auto g = graph_test::graph();
  using backlog::note_history::append;
  ASSERT_TRUE(append(g, "ab-1", "r", std::nullopt, std::nullopt, Json{{"body", "one"}}, std::nullopt, std::nullopt));
  ASSERT_TRUE(append(g, "ab-1", "r", std::nullopt, std::nullopt, Json{{"text", "two"}}, std::nullopt, std::nullopt));
  ASSERT_TRUE(append(g, "ab-2", "r", std::nullopt, std::nullopt, Json{{"body", 5}, {"text", "x"}}, std::nullopt,
                     std::nullopt));
  ASSERT_TRUE(append(g, "ab-2", "r", std::nullopt, std::nullopt, Json("bare"), std::nullopt, std::nullopt));
  auto notes = notes_per_node(g);
  EXPECT_EQ(notes["ab-1"], (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(notes["ab-2"], (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(notes_per_node(t::tree() / "other" / "graph.json").empty());
}

// The verb over the default graph, with rulings from a store the test gives.
class Verb : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_ = t::tree() / "plans" / "p.md";
    fail_ = report(plan_.string() + ".artifacts/fail.md", rec("FAIL", "breaks"), 2000).string();
    graph_test::seed({node("ab-1", plan_.string())});
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_BIN", t::fake_bin("jiv").string()},
                                                                    {"JIV_FAKE_DIR", fake_.string()}});
  }
  t::Captured run(std::vector<std::string> words) {
    return t::captured([&](std::ostream& out, std::ostream& err) {
      // The decision store returns whatever store_ holds at the moment of the call, so a test can
      // change the rulings between two runs. The counter shows whether the store was consulted at
      // all.
      return run_prove_it_verdicts_with(words, [this] { ++store_reads_; return store_; }, out, err);
    });
  }
  // Gives one object per child call in the order they were made, with its arguments and the text
  // it read from standard input.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::istringstream in(t::read_file(fake_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The verb's output must be one line ending in its single newline; both are checked before
  // parsing.
  static Json doc(const std::string& out) {
    EXPECT_TRUE(out.ends_with("\n")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    return Json::parse(out);
  }
  // The exact text the verb sends for the seeded FAIL. It contains the report's path, and that is
  // why a stored note with this body makes the row count as routed on a later run.
  std::string body() const {
    return "prove-it FAIL: breaks. Report: " + fail_ +
           ". The node stays open; a lead rules. Retire with a newer PASS whose claim states this claim, or jiv "
           "inbox decide ab-1 naming this report.";
  }

  fs::path plan_, fake_;
  std::string fail_;
  Result<std::vector<Json>, std::string> store_ = std::vector<Json>{};
  int store_reads_ = 0;
  // Optional so that the scope can be opened in SetUp, once the paths it needs exist; it ends with
  // the fixture.
  std::optional<t::EnvScope> env_;
};

TEST_F(Verb, Arguments) {
  // In the sixth case the second "--route" is taken as the value of --graph, and the pair is still
  // refused. The last case shows that flags accepted earlier do not hide an unknown one.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"-x"}, 2, "jiv-agents prove-it-verdicts: unknown flag -x\n"},
      {{"--json", "extra"}, 2, "jiv-agents prove-it-verdicts: unexpected argument extra\n"},
      {{""}, 2, "jiv-agents prove-it-verdicts: unexpected argument \n"},
      {{"--graph"}, 2, "jiv-agents prove-it-verdicts: --graph needs a path\n"},
      {{"--graph", "fixture", "--route"}, 2,
       "jiv-agents prove-it-verdicts: --route writes notes to the live store, so it refuses --graph (the fixture "
       "read and the live write would disagree)\n"},
      {{"--route", "--graph", "--route"}, 2,
       "jiv-agents prove-it-verdicts: --route writes notes to the live store, so it refuses --graph (the fixture "
       "read and the live write would disagree)\n"},
      {{"--route", "-J", "--bogus"}, 2, "jiv-agents prove-it-verdicts: unknown flag --bogus\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(store_reads_, 0) << "usage errors read nothing";
  EXPECT_FALSE(fs::exists(fake_ / "calls.jsonl"));

  auto plain = run({});
  ASSERT_EQ(plain.code, 0) << plain.err;
  for (auto flag : {"--json", "-J"}) {
    auto r = run({flag});
    EXPECT_EQ(r.code, 0);
    // Only the rows are compared, as read_at may differ between two runs.
    EXPECT_EQ(doc(r.out)["rows"], doc(plain.out)["rows"]) << flag;
  }
  auto d = doc(plain.out);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.begin().key(), "read_at");
  // Twenty characters is the length of a time such as 2025-03-01T12:00:00Z.
  EXPECT_EQ(d["read_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(d["rows"].size(), 1u);
  EXPECT_EQ(d["unreadable"], Json::array());
}

TEST_F(Verb, ExternalBackendAndUnreadableGraph) {
  // The blanks around the name must not keep the backend from being recognised as external.
  t::EnvScope backend({{"JIV_TRACKER_BACKEND", std::string(" linear ")}});
  auto r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "jiv-agents prove-it-verdicts: this reads the graph store directly; under an external tracker backend "
            "that store is not authoritative.\n");
  EXPECT_EQ(r.out, "");
  // Naming a graph explicitly lifts the refusal, because the caller then chooses the file instead
  // of relying on the default store.
  r = run({"--graph", graph_test::graph().string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(doc(r.out)["rows"][0]["report"], fail_);

  // A regular file in the place of a parent directory makes the graph path unreadable. Just the
  // prefix of the message is compared, since the rest is the store's own error.
  t::write_file(t::tree() / "afile", "x");
  r = run({"--graph", (t::tree() / "afile" / "graph.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("jiv-agents prove-it-verdicts: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Verb, RulingsComeFromTheStoreAndAFailingStoreRulesNothing) {
  // The second decision has a number as its text and must be skipped without disturbing the first.
  // The run also shows that rulings are consulted when --graph is given.
  store_ = std::vector<Json>{Json{{"text", "ruled " + fail_}, {"decision_id", "d-9"}}, Json{{"text", 3}}};
  auto d = doc(run({"--graph", graph_test::graph().string()}).out);
  EXPECT_EQ(d["rows"][0]["ruled_by"], "d-9");
  EXPECT_EQ(d["rows"][0]["open"], false);
  // A store that fails counts as having no rulings: the document still appears, and the FAIL is
  // open again.
  store_ = Err(std::string("store down"));
  d = doc(run({}).out);
  EXPECT_EQ(d["rows"][0]["open"], true);
  EXPECT_EQ(d["rows"][0]["ruled_by"], nullptr);
}

// Exit 0 and exit 4 both count as done. Exit 3 leads to a second call with --quiet, whose own
// status then decides, and any other status shown here fails the run with code 1.
TEST_F(Verb, RoutingByTheNoteChildsExit) {
  struct Case {
    const char* exit;
    const char* quiet_exit;
    int code;
    std::vector<bool> calls;  // each call, whether it was --quiet
    std::string err;
  } cases[] = {
      {"0", nullptr, 0, {false}, ""},
      {"4", nullptr, 0, {false}, ""},
      {"3", nullptr, 0, {false, true}, ""},
      {"3", "4", 0, {false, true}, ""},
      {"3", "1", 1, {false, true}, "jiv-agents prove-it-verdicts: --quiet note for ab-1 was not written\n"},
      {"1", nullptr, 1, {false},
       "jiv-agents prove-it-verdicts: note for ab-1 not written (jiv backlog note exited Some(1))\n"},
  };
  for (const auto& c : cases) {
    // The log of the previous case must go first, otherwise its calls would be counted with this
    // one's.
    fs::remove(fake_ / "calls.jsonl");
    std::map<std::string, std::optional<std::string>> knobs{{"FAKE_JIV_NOTE_EXIT", c.exit}};
    knobs["FAKE_JIV_NOTE_QUIET_EXIT"] = c.quiet_exit ? std::optional<std::string>(c.quiet_exit) : std::nullopt;
    t::EnvScope env(knobs);
    auto r = run({"--route"});
    EXPECT_EQ(r.code, c.code) << c.exit;
    EXPECT_EQ(r.err, c.err) << c.exit;
    // The document is printed also when a note failed, and shows the rows as
    // they were before this run routed them.
    auto d = doc(r.out);
    EXPECT_EQ(d["rows"][0]["routed"], false);
    auto got = calls();
    ASSERT_EQ(got.size(), c.calls.size()) << c.exit;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::vector<std::string> want{"backlog", "note", "ab-1", "--body-file", "-"};
      if (c.calls[i]) want.push_back("--quiet");
      EXPECT_EQ(got[i]["argv"], Json(want)) << c.exit;
      EXPECT_EQ(got[i]["stdin"], body()) << c.exit;
    }
  }
}

// A program that cannot be started has no exit status, so the message says None where an ordinary
// failure says Some(1).
TEST_F(Verb, ANoteThatCannotBeWrittenAtAllIsNone) {
  t::EnvScope env({{"JIV_BIN", (t::tree() / "no-such-jiv").string()}});
  auto r = run({"--route"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jiv-agents prove-it-verdicts: note for ab-1 not written (jiv backlog note exited None)\n");
}

TEST_F(Verb, ANoteChildStillRunningAtItsBoundIsKilledWithoutAStatus) {
  t::EnvScope hang({{"FAKE_JIV_HANG", std::string("1")}});
  EXPECT_EQ(note_exit_within("ab-1", body(), false, 1), std::nullopt);
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["stdin"], body()) << "the body was written before the wait";
  // The stand-in's whole process group went with it.
  const int pid = got[0].value("pid", 0);
  // This must hold before the probe below, because kill with pid 0 addresses the caller's own
  // process group. Signal 0 delivers nothing and only tests whether the process exists; the check
  // is repeated because the process may take a moment to disappear.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(t::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(Verb, ARoutedOrRuledFailIsNotRoutedAgain) {
  // Stores the very note a routing run would have sent, so the path is found in the history and no
  // child may be started.
  ASSERT_TRUE(backlog::note_history::append(graph_test::graph(), "ab-1", "r", std::nullopt, std::nullopt,
                                            Json{{"body", body()}}, std::nullopt, std::nullopt));
  auto r = run({"--route"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(doc(r.out)["rows"][0]["routed"], true);
  EXPECT_FALSE(fs::exists(fake_ / "calls.jsonl"));
}

TEST_F(Verb, TheGatesEntryReadsTheDefaultGraphAndTheLiveStoresRulings) {
  // A live ruling in the recall store that names the report closes its row.
  t::EnvScope home({{"JIV_HOME", (t::tree() / "jh").string()}});
  // The decision sits inside the event's "data" member, and its text is just the report's path,
  // which is enough to rule on it.
  t::write_file(t::tree() / "jh" / "decisions.jsonl",
                R"({"ts":"t","type":"operator_decision","data":{"decision_id":"d-1","text":")" + fail_ + "\"}}\n");
  auto rows = prove_it_verdict_rows();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["open"], false);
  EXPECT_EQ((*rows)[0]["ruled_by"], "d-1");
  EXPECT_EQ((*rows)[0]["claim"], "breaks");

  t::write_file(t::tree() / "afile", "x");
  // With a regular file as the state directory the default graph cannot be read, and the entry
  // must hand back the error text instead of an empty list of rows.
  t::EnvScope broken({{"JIV_STATE_DIR", (t::tree() / "afile").string()}});
  auto failed = prove_it_verdict_rows();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace jiv::prove_it_verdicts
