#include "pr_status/reviews/review_coverage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "loopcheck/engine/review_inputs.h"

namespace jiv::pr_status::reviews {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Builds a well-formed review entry. The extra keys are written last, so they replace a default of
// the same name: passing a producer of "bot" is how a case makes the entry malformed. The
// reviewed_sha of "aaa" is what the chain heads in the shape test are matched against.
Json verdict(const std::string& v, const std::string& freshness, Json extra = Json::object()) {
  Json e = Json::object({{"name", "codex"},
                         {"producer", "github_app"},
                         {"verdict", v},
                         {"freshness", freshness},
                         {"reviewed_sha", "aaa"}});
  for (auto& [k, val] : extra.items()) e[k] = val;
  return e;
}

// Claims "covered" whatever the verdicts say, even for an empty list or a plain string. The
// demotion cases depend on that mismatch.
Json covered(Json verdicts, Json extra = Json::object()) {
  Json row = Json::object({{"coverage", "covered"}, {"verdicts", std::move(verdicts)}});
  for (auto& [k, val] : extra.items()) row[k] = val;
  return row;
}

TEST(ReviewCoverageShape, DemotionAndReviewState) {
  // The chain heads name "aaa", the sha that verdict() reviews. A stale review therefore still
  // counts towards coverage and state, yet stays listed as stale.
  const Json tiled =
      Json::object({{"range_tiling", Json::object({{"tiled", true}, {"chain_heads", Json::array({"", "aaa"})}})}});
  // Holds the same head, but "tiled" is the text "yes" and not the boolean true, so the chain
  // heads must be ignored.
  const Json untiled =
      Json::object({{"range_tiling", Json::object({{"tiled", "yes"}, {"chain_heads", Json::array({"aaa"})}})}});
  // This approval gives the state "reviewed" only while the GitHub setting is on. With it off the
  // row stays covered but the state falls to "unreviewed".
  const Json human = Json::object({{"human_approval", true}, {"author_approval", false}});
  // An approval by the author gives "unreviewed" even with the setting on, although human_approval
  // is also true.
  const Json author = Json::object({{"human_approval", true}, {"author_approval", true}});
  struct Case {
    const char* what;
    Json row;
    // Passed as github_approval_satisfies.
    bool g;
    std::string coverage;
    // An empty optional means the review_state key must be absent, which differs from the state
    // "unreviewed".
    std::optional<std::string> state;
    std::size_t stale;
  };
  // Coverage and state are judged apart. A fresh review beside the number 3 is demoted to
  // uncovered because one entry is malformed, yet its state is still "reviewed". A refusal gives
  // "reviewer_refused" unless required is exactly false: absent or the text "no" both count as
  // required.
  for (const auto& c : std::vector<Case>{
           {"fresh review", covered(Json::array({verdict("reviewed", "fresh")})), true, "covered", "reviewed", 0},
           {"stale review", covered(Json::array({verdict("reviewed", "stale")})), true, "uncovered", "unreviewed", 1},
           {"stale on a chain head", covered(Json::array({verdict("reviewed", "stale")}), tiled), true, "covered",
            "reviewed", 1},
           {"chain heads of an untiled range", covered(Json::array({verdict("reviewed", "stale")}), untiled), true,
            "uncovered", "unreviewed", 1},
           {"rounds exhausted", covered(Json::array({verdict("reviewed", "stale")}), {{"rounds_exhausted", true}}),
            true, "covered", "reviewed", 1},
           {"no verdicts", covered(Json::array()), true, "uncovered", std::nullopt, 0},
           {"verdicts not a list", covered(Json("x")), true, "uncovered", std::nullopt, 0},
           {"human approval, setting on", covered(Json::array({verdict("reviewed", "fresh", human)})), true, "covered",
            "reviewed", 0},
           {"human approval, setting off", covered(Json::array({verdict("reviewed", "fresh", human)})), false,
            "covered", "unreviewed", 0},
           {"author approval", covered(Json::array({verdict("reviewed", "fresh", author)})), true, "covered",
            "unreviewed", 0},
           {"refused, not required",
            Json::object({{"coverage", "uncovered"},
                          {"verdicts", Json::array({verdict("refused", "", {{"required", false}})})}}),
            true, "uncovered", "unreviewed", 0},
           {"refused, required absent",
            Json::object({{"coverage", "uncovered"}, {"verdicts", Json::array({verdict("refused", "")})}}), true,
            "uncovered", "reviewer_refused", 0},
           {"refused, required not a boolean",
            Json::object(
                {{"coverage", "uncovered"}, {"verdicts", Json::array({verdict("refused", "", {{"required", "no"}})})}}),
            true, "uncovered", "reviewer_refused", 0},
           {"unknown producer", covered(Json::array({verdict("reviewed", "fresh", {{"producer", "bot"}})})), true,
            "uncovered", std::nullopt, 0},
           {"a non-object entry", covered(Json::array({verdict("reviewed", "fresh"), 3})), true, "uncovered",
            "reviewed", 0},
           {"no reviewed verdict", covered(Json::array({verdict("absent", "")})), true, "uncovered", "unreviewed", 0},
           {"unknown coverage",
            Json::object({{"coverage", "unknown"}, {"verdicts", Json::array({verdict("reviewed", "fresh")})}}), true,
            "unknown", std::nullopt, 0},
       }) {
    Json row = c.row;
    row["review_state"] = "stale-key";  // the state is always recomputed, never carried
    const Json s = shape_review_coverage(row, c.g);
    EXPECT_EQ(s["coverage"], c.coverage) << c.what;
    // The empty default turns a missing state into a plain mismatch with the expected text.
    if (c.state)
      EXPECT_EQ(s.value("review_state", ""), *c.state) << c.what;
    else
      EXPECT_FALSE(s.contains("review_state")) << c.what;
    EXPECT_EQ(s["stale_verdicts"].size(), c.stale) << c.what;
  }
}

TEST(ReviewCoverageShape, StoredVerdictsAndStaleRecords) {
  // Four entries, one for each path: a verdict that should not carry freshness, one that should,
  // an object lacking name and producer, and a string that is no entry at all.
  const Json row =
      covered(Json::array({verdict("errored", "fresh"), verdict("stale", "stale", {{"producer", "local_attestation"}}),
                           Json::object({{"verdict", "reviewed"}, {"freshness", "stale"}}), "junk"}));
  const Json s = shape_review_coverage(row, true);
  // The string is dropped while the object without a name is kept, so storing an entry asks less
  // than counting it for coverage.
  ASSERT_EQ(s["verdicts"].size(), 3u);
  // Freshness is removed from the errored verdict even though the input said "fresh"; the stale
  // verdict keeps its own.
  EXPECT_FALSE(s["verdicts"][0].contains("freshness"));
  EXPECT_EQ(s["verdicts"][1]["freshness"], "stale");
  // Comparing the dumped text also fixes the key order. Fields that the entry lacks appear as null
  // and are not left out.
  EXPECT_EQ(s["stale_verdicts"].dump(),
            R"([{"name":"codex","producer":"local_attestation","reviewed_sha":"aaa","freshness":"stale"},)"
            R"({"name":null,"producer":null,"reviewed_sha":null,"freshness":"stale"}])");
}

TEST(ReviewCoverageShape, CountedFreshness) {
  // The interdiff form needs both the opening and the closing parenthesis, but nothing has to
  // stand between them. The other forms match exactly and by case, and a value that is not text
  // never counts.
  for (const auto& [f, counts] : std::vector<std::pair<Json, bool>>{{"fresh", true},
                                                                    {"carried_subset", true},
                                                                    {"carried_base_sync", true},
                                                                    {"carried_docs_only", true},
                                                                    {"carried_interdiff(abc..def)", true},
                                                                    {"carried_interdiff()", true},
                                                                    {"carried_interdiff(", false},
                                                                    {"carried_interdiff(x", false},
                                                                    {"stale", false},
                                                                    {"Fresh", false},
                                                                    {nullptr, false},
                                                                    {1, false}}) {
    EXPECT_EQ(counted_freshness(f), counts) << f.dump();
  }
}

TEST(ReviewCoverageAnswer, NoRowAnswerAndKeys) {
  // Without a row both notes are dropped, and the answer has a "note" but no passed_count, unlike
  // the answer for an empty row.
  EXPECT_EQ(finish(std::nullopt, "recomputed", "coverage row pinned to abc").dump(),
            R"({"coverage":"unknown","reviewed_count":null,"self_attested_count":null,"head_sha":null,)"
            R"("stale_verdicts":[],"note":"coverage probe failed"})");
  // Tests what is left out: an empty reason, a null rounds_used, a review_state outside the known
  // ones, and an unknown key. A missing coverage reads as "unknown".
  Json shaped = Json::object({{"reason", ""},
                              {"rounds_used", nullptr},
                              {"rounds_max", 3},
                              {"review_state", "other"},
                              {"passed_count", 2},
                              {"extra", 1}});
  EXPECT_EQ(finish(shaped, "", "").dump(),
            R"({"coverage":"unknown","reviewed_count":null,"passed_count":2,"self_attested_count":null,)"
            R"("head_sha":null,"stale_verdicts":[],"rounds_max":3})");
  // False and the empty list are real values and must survive, so the filter may drop null and
  // empty text but not everything that is falsy.
  shaped = Json::object({{"coverage", "uncovered"},
                         {"reviewed_count", 1},
                         {"head_sha", "abc"},
                         {"reason", "why"},
                         {"rounds_exhausted", false},
                         {"review_state", "unreviewed"},
                         {"verdicts", Json::array()}});
  EXPECT_EQ(finish(shaped, "recomputed", "").dump(),
            R"({"coverage":"uncovered","reviewed_count":1,"passed_count":null,"self_attested_count":null,)"
            R"("head_sha":"abc","stale_verdicts":[],"rounds_exhausted":false,"reason":"why",)"
            R"("review_state":"unreviewed","verdicts":[],"recompute":"recomputed"})");
  // An unset expectation means the key must not be in the answer, not that it is empty.
  struct Notes {
    std::string rec, pin;
    std::optional<std::string> want_rec, want_pin;
  };
  // The last case traces the splitting. The text is cut at semicolons, pieces are trimmed and the
  // blank one is dropped, leaving "a", a pin and "b". The pin moves out of the recompute note and
  // goes ahead of the pin passed in.
  for (const auto& n : std::vector<Notes>{
           {"", "", std::nullopt, std::nullopt},
           {"recomputed", "", "recomputed", std::nullopt},
           {"", "coverage row pinned to abc at t", std::nullopt, "coverage row pinned to abc at t"},
           {" a ;; coverage row pinned to x; b ", "coverage row pinned to y", "a; b",
            "coverage row pinned to x; coverage row pinned to y"},
       }) {
    const Json a = finish(Json::object(), n.rec, n.pin);
    EXPECT_EQ(a.contains("recompute") ? std::optional<std::string>(a["recompute"]) : std::nullopt, n.want_rec) << n.rec;
    EXPECT_EQ(a.contains("coverage_pin") ? std::optional<std::string>(a["coverage_pin"]) : std::nullopt, n.want_pin)
        << n.pin;
  }
}

TEST(ReviewCoverageAnswer, PinNote) {
  const Json unc = Json::object({{"coverage", "uncovered"}, {"head_sha", "abcdef0123456789"}});
  // Only the first nine characters of the head are shown: "abcdef0123456789" becomes "abcdef012".
  // A shorter head is shown whole.
  EXPECT_EQ(pinned_note(unc, "2026-01-02T03:04:05Z"), "coverage row pinned to abcdef012 at 2026-01-02T03:04:05Z");
  EXPECT_EQ(pinned_note(unc, ""), "coverage row pinned to abcdef012");
  EXPECT_EQ(pinned_note(Json::object({{"coverage", "unknown"}, {"head_sha", "abc"}}), ""),
            "coverage row pinned to abc");
  // A covered row gets no pin although it has a head, and an uncovered row with an empty head has
  // nothing to be pinned to.
  EXPECT_EQ(pinned_note(Json::object({{"coverage", "covered"}, {"head_sha", "abc"}}), "t"), "");
  EXPECT_EQ(pinned_note(Json::object({{"coverage", "uncovered"}, {"head_sha", ""}}), "t"), "");
}

// A real checkout with a GitHub origin and its two journals, written as the gate writes them.
struct ReadCoverage : ::testing::Test {
  fs::path repo = testing::tree() / "repo";
  fs::path project, global;
  // The repository name as the resolver gives it. Rows in the global journal have to carry it to
  // be considered.
  std::string identity;
  // The arguments of each gate run, in order. An empty list proves that the gate was left alone.
  std::vector<std::vector<std::string>> calls;

  void SetUp() override {
    fs::create_directories(repo);
    ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q"}).exit_code, 0);
    (void)testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "add", "origin", "https://github.com/o/r.git"});
    // The journal paths and the identity come from the resolver and are not spelled out here, so
    // the tests write to the places that ReviewInputs names.
    const auto in = loopcheck::review_inputs::resolve_review_inputs(repo, std::nullopt, std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt);
    project = in.events_path;
    global = in.global_events_path;
    identity = in.repo();
    // With one shared path the project and global cases would mix their rows and prove nothing.
    ASSERT_NE(project, global);
    ASSERT_FALSE(identity.empty());
  }
  // Rewrites the file with one more line at the end, so file order is call order. Tests append to
  // journals they have just removed, so a missing file has to read as empty text.
  static void append(const fs::path& journal, const Json& line) {
    std::string text = testing::read_file(journal);
    testing::write_file(journal, text + line.dump() + "\n");
  }
  // Fills in PR 7, the one read() asks for, unless the data names another. The data must be an
  // object; a line with other data has to go through append() directly.
  void row(const fs::path& journal, const std::string& ts, Json data) {
    if (!data.contains("pr")) data["pr"] = 7;
    append(journal, Json::object({{"type", "review_coverage"}, {"ts", ts}, {"data", std::move(data)}}));
  }
  // A covered row gets one fresh review, so that shaping does not demote it. Other coverages get
  // an empty list of verdicts.
  Json row_of(const std::string& coverage, const std::string& head,
              std::optional<std::string> repo_name = std::nullopt) {
    Json d = coverage == "covered" ? covered(Json::array({verdict("reviewed", "fresh")}))
                                   : Json::object({{"coverage", coverage}, {"verdicts", Json::array()}});
    d["head_sha"] = head;
    d["repo"] = repo_name.value_or(identity);
    return d;
  }
  Recompute gate(int code, std::string out, std::optional<Json> writes = std::nullopt) {
    return [this, code, out, writes](const std::vector<std::string>& args) {
      calls.push_back(args);
      // The row is written before the gate returns, because the reader looks in the journal after
      // the run. Its date is later than the stored rows of the tests that use this gate, so it
      // becomes the newest.
      if (writes) row(project, "2026-01-05T00:00:00Z", *writes);
      return std::pair<int, std::string>{code, out};
    };
  }
  Json read(const std::optional<std::string>& head, bool lane, const Recompute& r) {
    return read_review_coverage(repo, 7, head, lane, r);
  }
};

TEST_F(ReadCoverage, ProjectAgainstGlobalRows) {
  // Records the call and lets the read go on, so a wrong run shows up in the check for an empty
  // list at the end.
  const Recompute never = [&](const std::vector<std::string>& a) {
    calls.push_back(a);
    return std::pair<int, std::string>{2, ""};
  };
  // The documentation lane reads what is there and never recomputes.
  row(project, "2026-01-02T00:00:00Z", row_of("covered", "p1", "other/repo"));  // any repo in the project journal
  // One day later than the project row, so the global row should win on time.
  row(global, "2026-01-03T00:00:00Z", row_of("uncovered", "g1"));
  row(global, "2026-01-04T00:00:00Z", row_of("uncovered", "g2", "other/repo"));  // another repository's row
  // The right repository and a later time, but PR 8, so it must not answer for PR 7.
  row(global, "2026-01-04T00:00:00Z", Json::object({{"pr", 8}, {"coverage", "covered"}, {"repo", identity}}));
  EXPECT_EQ(read(std::nullopt, false, never)["head_sha"], "g1");

  // Equal times: the global row only displaces a covered project row.
  row(project, "2026-01-03T00:00:00Z", row_of("covered", "p2"));
  // The covered p2 shares its time with the uncovered g1, and g1 wins: in a tie the less
  // favourable global answer is taken.
  EXPECT_EQ(read(std::nullopt, false, never)["head_sha"], "g1");
  row(project, "2026-01-03T00:00:00Z", row_of("uncovered", "p3"));
  row(global, "2026-01-03T00:00:00Z", row_of("covered", "g3"));
  // The reverse tie: p3 is uncovered, so a covered global row of the same time cannot replace it.
  EXPECT_EQ(read(std::nullopt, false, never)["head_sha"], "p3");
  // A later project row; lines that are not JSON or not rows are skipped.
  append(project, Json::object({{"type", "review_coverage"}, {"ts", "2026-01-09T00:00:00Z"}, {"data", "x"}}));
  // The broken line contains the event name, so looking for that text alone would accept it.
  // Parsing must reject it without ending the scan.
  testing::write_file(project, testing::read_file(project) + "{review_coverage broken\n");
  // One second past the tie, which is enough to make this row the newest.
  row(project, "2026-01-03T00:00:01Z", row_of("uncovered", "p4"));
  const Json a = read(std::nullopt, false, never);
  EXPECT_EQ(a["head_sha"], "p4");
  EXPECT_EQ(a["coverage_pin"], "coverage row pinned to p4 at 2026-01-03T00:00:01Z");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ReadCoverage, DocumentationLaneWithoutRowRunsNothing) {
  // If this gate ran it would journal a covered row for h1 and the failure note would vanish, so
  // the answer itself also shows that nothing ran.
  const Json a = read("h1", false, gate(0, "", row_of("covered", "h1")));
  EXPECT_EQ(a["note"], "coverage probe failed");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ReadCoverage, RecomputeWhenMissingUnknownOrForAnotherHead) {
  struct Case {
    const char* what;
    std::optional<Json> before;
    // No head and an empty head both mean that none was given, so neither adds "--head" to the
    // arguments.
    std::optional<std::string> head;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{
           {"no row", std::nullopt, "h2", {"--cwd", repo.string(), "--pr", "7", "--head", "h2"}},
           {"unknown row", row_of("unknown", "h2"), std::nullopt, {"--cwd", repo.string(), "--pr", "7"}},
           {"covered for another head",
            row_of("covered", "h1"),
            "h2",
            {"--cwd", repo.string(), "--pr", "7", "--head", "h2"}},
           {"covered, empty head given", row_of("covered", "h1"), "", {"--cwd", repo.string(), "--pr", "7"}},
       }) {
    fs::remove(project);
    fs::remove(global);
    calls.clear();
    // Dated three days before the row that the gate writes, so the answer must come from the new
    // row.
    if (c.before) row(project, "2026-01-02T00:00:00Z", *c.before);
    const Json a = read(c.head, true, gate(0, "{}", row_of("covered", "h2")));
    // Stops here on failure, because the next check reads the first call.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0], c.args) << c.what;
    EXPECT_EQ(a["head_sha"], "h2") << c.what;
    EXPECT_EQ(a["coverage"], "covered") << c.what;
    EXPECT_EQ(a["recompute"], "recomputed") << c.what;
  }
  // A covered row of the current head is trusted.
  calls.clear();
  // Removing the project journal is enough: the loop has already removed the global one and the
  // gate writes only to the project.
  fs::remove(project);
  row(project, "2026-01-02T00:00:00Z", row_of("covered", "h2"));
  EXPECT_FALSE(read("h2", true, gate(0, "")).contains("recompute"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(ReadCoverage, OvertakenByALaterAttestation) {
  struct Case {
    const char* what;
    Json stored;
    // Points at the fixture's path for the journal that receives the attestation.
    fs::path* journal;
    std::string ts;
    Json data;
    bool recompute;
  };
  // This row is covered but its posture is not satisfied, so a later attestation triggers a
  // recompute just as for an uncovered row.
  Json posture_off = row_of("covered", "h1");
  posture_off["review_posture"] = Json::object({{"posture_satisfied", false}});
  Json posture_on = row_of("covered", "h1");
  posture_on["review_posture"] = Json::object({{"posture_satisfied", true}});
  // Names no repository. That is enough in the project journal, while the global cases have to
  // match on repo.
  const Json att = Json::object({{"head_sha", "h1"}});
  // The stored row is at 00:00:00Z. A time of 00:00:00.001Z is later, though as text it sorts
  // earlier because "." comes before "Z", so times that parse are compared as instants.
  // "00:00:00Zz" does not parse, so text order decides, and the longer text is later.
  for (const auto& c : std::vector<Case>{
           {"one ms later", row_of("uncovered", "h1"), &project, "2026-01-02T00:00:00.001Z", att, true},
           {"same instant", row_of("uncovered", "h1"), &project, "2026-01-02T00:00:00.000Z", att, false},
           {"earlier", row_of("uncovered", "h1"), &project, "2026-01-01T23:59:59Z", att, false},
           {"another head", row_of("uncovered", "h1"), &project, "2026-01-03T00:00:00Z",
            Json::object({{"head_sha", "h9"}}), false},
           {"covered, posture unsatisfied", posture_off, &project, "2026-01-03T00:00:00Z", att, true},
           {"covered, posture satisfied", posture_on, &project, "2026-01-03T00:00:00Z", att, false},
           {"global, this repository", row_of("uncovered", "h1"), &global, "2026-01-03T00:00:00Z",
            Json::object({{"head_sha", "h1"}, {"repo", identity}}), true},
           {"global, another repository", row_of("uncovered", "h1"), &global, "2026-01-03T00:00:00Z",
            Json::object({{"head_sha", "h1"}, {"repo", "x/y"}}), false},
           {"times compared as text", row_of("uncovered", "h1"), &project, "2026-01-02T00:00:00Zz", att, true},
       }) {
    fs::remove(project);
    fs::remove(global);
    calls.clear();
    row(project, "2026-01-02T00:00:00Z", c.stored);
    append(*c.journal, Json::object({{"type", "review_attestation"}, {"ts", c.ts}, {"data", c.data}}));
    (void)read("h1", true, gate(3, "", row_of("covered", "h1")));
    // Only the number of runs is checked; the exit code and the row of this gate have no part in
    // the result.
    EXPECT_EQ(calls.size(), c.recompute ? 1u : 0u) << c.what;
  }
}

TEST_F(ReadCoverage, RecomputeOutcomes) {
  struct Case {
    const char* what;
    // This row is for h1 while h2 is asked for, so it forces a run and also serves as the answer
    // to fall back on.
    bool earlier;  // an older row for another head
    int code;
    std::string out;
    bool writes;
    std::string want;  // the whole answer
  };
  // An answer without its closing part, ending in a comma; each case adds its own recompute note
  // and the brace.
  const std::string old_row =
      R"({"coverage":"covered","reviewed_count":null,"passed_count":null,"self_attested_count":null,"head_sha":"h1",)"
      R"("stale_verdicts":[],"review_state":"reviewed","verdicts":[{"name":"codex","producer":"github_app",)"
      R"("verdict":"reviewed","freshness":"fresh","reviewed_sha":"aaa"}],)";
  const std::string new_unknown =
      R"({"coverage":"unknown","reviewed_count":null,"passed_count":null,"self_attested_count":null,"head_sha":"h2",)"
      R"("stale_verdicts":[],"verdicts":[],)";
  // On exit 1 or 2 the last line with text becomes the reason, so "x\nboom\n" gives "boom", and
  // blank output gives "recompute failed". On exit 4 the newly journaled unknown row is used, and
  // the reason is read from the JSON output, with a fixed phrase when it is not JSON or its reason
  // is not text. Exit 0 without any row gives the plain no-row answer.
  for (
      const auto& c : std::vector<Case>{
          {"exit 2 keeps the older row", true, 2, "x\nboom\n", false,
           old_row + R"("recompute":"recompute unavailable: boom"})"},
          {"exit 1 with nothing said", true, 1, "  \n", false,
           old_row + R"("recompute":"recompute unavailable: recompute failed"})"},
          {"exit 2 with no row", false, 2, "boom", false,
           R"({"coverage":"unknown","reviewed_count":0,"passed_count":null,"self_attested_count":null,"head_sha":null,)"
           R"("stale_verdicts":[],"reason":"boom","verdicts":[],"recompute":"recompute unavailable: boom"})"},
          {"exit 4 with a reason", true, 4, R"({"reason":"rate limit"})", true,
           new_unknown + R"("recompute":"recompute degraded to unknown: rate limit",)"
                         R"("coverage_pin":"coverage row pinned to h2 at 2026-01-05T00:00:00Z"})"},
          {"exit 4 not JSON", true, 4, "oops", true,
           new_unknown + R"j("recompute":"recompute degraded to unknown: gh read failed (exit 4)",)j"
                         R"("coverage_pin":"coverage row pinned to h2 at 2026-01-05T00:00:00Z"})"},
          {"exit 4 reason not text", true, 4, R"({"reason":5})", true,
           new_unknown + R"j("recompute":"recompute degraded to unknown: gh read failed (exit 4)",)j"
                         R"("coverage_pin":"coverage row pinned to h2 at 2026-01-05T00:00:00Z"})"},
          {"exit 0 journaling nothing", false, 0, "{}", false,
           R"({"coverage":"unknown","reviewed_count":null,"self_attested_count":null,"head_sha":null,)"
           R"("stale_verdicts":[],"note":"coverage probe failed"})"},
      }) {
    fs::remove(project);
    fs::remove(global);
    calls.clear();
    if (c.earlier) row(project, "2026-01-02T00:00:00Z", row_of("covered", "h1"));
    Json fresh = row_of("unknown", "h2");
    // A project row counts without a repository name, so the unknown rows below must still be
    // found.
    fresh.erase("repo");
    const Json a = read("h2", true, c.writes ? gate(c.code, c.out, fresh) : gate(c.code, c.out));
    EXPECT_EQ(calls.size(), 1u) << c.what;
    Json got = a;
    EXPECT_EQ(got.dump(), c.want) << c.what;
  }
}

// The gate itself, in process: with no `gh` to read the PR it ends without a
// row, and the answer says so rather than failing.
TEST_F(ReadCoverage, RealGateWithoutGitHub) {
  // With this PATH no `gh` can be found by name. The fixture has already run git, and by its
  // absolute path.
  testing::EnvScope env(std::map<std::string, std::optional<std::string>>{{"PATH", "/nonexistent"}});
  // The overload without a recompute argument, the one that runs the real gate.
  const Json a = read_review_coverage(repo, 7, std::string("h1"), true);
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["coverage"], "unknown");
}

}  // namespace
}  // namespace jiv::pr_status::reviews
