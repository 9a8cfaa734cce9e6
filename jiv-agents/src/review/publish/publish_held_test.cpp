/*
 * Exercises publish_held and its helpers with a scripted gh and journal files in a test tree, so
 * no network is needed. A test writes the journal, fills FakeGh's answers for the view, comments
 * and POST commands, runs, and then checks both the HeldAnswer and the recorded calls. A command
 * without a scripted answer fails, which is how tests act out a broken gh call. The tests at the
 * end call the comment builder and slug_from_url directly.
 */
#include "review/publish/publish_held.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::publish_review {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Must equal the words publish_held passes, in the same order and joined by single spaces;
// otherwise the lookup misses and the run ends in "could not read PR". This is the form without a
// PR number.
const std::string kView = "pr view --json number,headRefOid,headRefName,url";
const std::string kComments = "api --paginate /repos/o/r/issues/12/comments?per_page=100";
// Stops at -f because the key is cut off before the body word.
const std::string kPost = "api -X POST /repos/o/r/issues/12/comments -f";

// A gh that answers by its joined words and keeps what it was asked; the POST
// is matched by its words before the body.
struct FakeGh {
  std::map<std::string, GhOutput> answers;
  // Holds the full arguments, body included, so tests can read the comment text that the key
  // leaves out.
  std::vector<std::vector<std::string>> calls;
  // One entry per call, telling whether a token was handed over.
  std::vector<bool> tokens;
  Gh gh() {
    // The lambda captures this, so the FakeGh has to outlive the Gh made from it.
    return [this](const std::vector<std::string>& args, const std::optional<std::string>& token, const fs::path&) {
      calls.push_back(args);
      tokens.push_back(token.has_value());
      std::string key;
      for (const auto& a : args) {
        if (a.starts_with("body=")) break;
        key += (key.empty() ? "" : " ") + a;
      }
      auto it = answers.find(key);
      // The fallback is a failed run with exit code 1, which publish_held sees as ok being false.
      return it != answers.end() ? it->second : GhOutput{"", "not answered", 1, false};
    };
  }
  std::size_t posts() const {
    std::size_t n = 0;
    // Only the POST has -X as its second word; the comments read has --paginate there and the PR
    // read has view. Each match adds 1.
    for (const auto& c : calls) n += c.size() > 2 && c[1] == "-X";
    return n;
  }
};

GhOutput ok(std::string out) { return {std::move(out), "", 0, true}; }

// The number 12 and the default URL's o/r must agree with the paths in kComments and kPost.
std::string view(const std::string& head, const std::string& branch = "h/nd-12cd-x",
                 const std::string& url = "https://github.com/o/r/pull/12") {
  return Json{{"number", 12}, {"headRefOid", head}, {"headRefName", branch}, {"url", url}}.dump() + "\n";
}

// Builds one journal line. Null findings leave the key out, while other values, even a plain
// string, are stored as given; the table below uses this for its missing and non-array cases.
std::string att(const std::string& ts, const std::string& branch, const std::string& head, Json findings) {
  Json data = {{"reviewer", "code-review"}, {"session_id", "s1"}, {"head_sha", head}, {"branch", branch},
               {"verdict", "fail"}};
  if (!findings.is_null()) data["findings"] = std::move(findings);
  return Json{{"ts", ts}, {"type", "review_attestation"}, {"source", "subagent"}, {"data", data}}.dump() + "\n";
}

// The key ends in its own category, so the comment shows it as `f1`.
const Json kFindings = Json::array({{{"finding_key", "f1:security"}, {"category", "security"}, {"summary", "leak"}}});

class Held : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = testing::tree() / "proj" / ".jiv" / "events.jsonl"; }
  void journal(const std::string& text) { testing::write_file(journal_, text); }
  // The default payload has neither cwd nor pr_number, so gh is asked in the kView form.
  HeldAnswer run(FakeGh& g, Json payload = Json::object()) { return publish_held(payload, g.gh(), {journal_}); }
  fs::path journal_;
};

TEST_F(Held, TheFailureTable) {
  struct Case {
    const char* name;
    // None leaves the view command unscripted, so it fails.
    std::optional<GhOutput> view;
    std::string journal;
    std::string status, reason, reviewed, pr_head;
  };
  const std::string good = att("2026-01-01T00:00:01Z", "h/nd-12cd-x", "r1", kFindings);
  // The rows follow the order of publish_held's checks. The expected heads fill in as the run gets
  // further: pr_head once both head and branch are read, reviewed once an attestation is found.
  const Case cases[] = {
      {"gh fails", std::nullopt, good, "skipped", "could not read PR", "", ""},
      {"not json", ok("nope"), good, "skipped", "could not read PR", "", ""},
      {"null", ok("null\n"), good, "skipped", "could not read PR", "", ""},
      {"no number", ok(R"({"headRefOid":"h","headRefName":"b","url":"https://github.com/o/r/pull/12"})"), good,
       "skipped", "could not read PR number", "", ""},
      {"no branch", ok(R"({"number":12,"headRefOid":"h","url":"https://github.com/o/r/pull/12"})"), good, "skipped",
       "could not read PR head or branch", "", ""},
      {"no slug", ok(view("h1", "h/nd-12cd-x", "https://example.com/x")), good, "skipped",
       "could not resolve repo slug", "", "h1"},
      {"other branch only", ok(view("h1")), att("2026-01-02T00:00:00Z", "other", "r1", kFindings), "skipped",
       "no held attestation for branch h/nd-12cd-x", "", "h1"},
      {"findings missing", ok(view("h1")), att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", nullptr), "skipped",
       "held attestation carries no findings; the verdict mirror covers it", "r1", "h1"},
      {"findings empty", ok(view("h1")), att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", Json::array()), "skipped",
       "held attestation carries no findings; the verdict mirror covers it", "r1", "h1"},
      {"findings not an array", ok(view("h1")), att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", "x"), "skipped",
       "held attestation carries no findings; the verdict mirror covers it", "r1", "h1"},
  };
  for (const auto& c : cases) {
    // Each row relies on this replacing the former text, or an attestation from an earlier row
    // would match.
    journal(c.journal);
    FakeGh g;
    if (c.view) g.answers[kView] = *c.view;
    const HeldAnswer a = run(g);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.reviewed_head, c.reviewed) << c.name;
    EXPECT_EQ(a.pr_head, c.pr_head) << c.name;
    EXPECT_TRUE(a.findings.empty()) << c.name;
    EXPECT_EQ(g.posts(), 0u) << c.name;
  }
}

TEST_F(Held, PostsOnceThenFindsTheMarker) {
  journal(att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", kFindings));
  FakeGh g;
  g.answers[kView] = ok(view("r1"));
  g.answers[kComments] = ok("[]");
  g.answers[kPost] = ok("{}");
  const HeldAnswer first = run(g);
  EXPECT_EQ(first.status, "posted");
  EXPECT_EQ(first.reason, "held findings posted on #12");
  ASSERT_EQ(first.findings.size(), 1u);
  EXPECT_EQ(first.findings[0], kFindings[0]);
  // The POST is the last call and the body its last word. The "body=" in front is five characters
  // long, which substr(5) below removes.
  const std::string body = g.calls.back().back();
  EXPECT_EQ(body, "body=jiv held review (branch `h/nd-12cd-x`)\n\n- `f1` [security] leak\n\n"
                  "<!-- jiv-held-review branch=h/nd-12cd-x head=r1 -->");
  for (bool t : g.tokens) EXPECT_FALSE(t) << "held findings post under gh's own login";
  // The comments now carry the marker: a second run posts nothing.
  g.answers[kComments] = ok(Json::array({{{"body", body.substr(5)}}}).dump());
  // Dumping the comment as JSON escapes its newlines, but nothing in the marker needs escaping, so
  // the search in the raw text still hits.
  const HeldAnswer second = run(g);
  EXPECT_EQ(second.status, "already-posted");
  EXPECT_EQ(second.reason, "held findings for r1 already posted on #12");
  EXPECT_EQ(second.findings.size(), 1u);
  // Counts over both runs, as they share one FakeGh.
  EXPECT_EQ(g.posts(), 1u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(second.to_json().dump(),
            R"({"status":"already-posted","reviewed_head":"r1","pr_head":"r1","reason":"held findings for r1 already posted on #12","findings":[{"finding_key":"f1:security","category":"security","summary":"leak"}]})");
}

TEST_F(Held, AMovedHeadIsStalePostedAndAFailedCommentsReadStillPosts) {
  journal(att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", kFindings));
  FakeGh g;
  // The payload's pr_number puts 12 into the command. kComments is left unscripted, so the
  // comments read fails and the post must still happen.
  g.answers["pr view 12 --json number,headRefOid,headRefName,url"] = ok(view("h2"));
  g.answers[kPost] = ok("{}");
  // publish_held does not read dry_run, so the post goes out all the same.
  const HeldAnswer a = run(g, {{"pr_number", 12}, {"dry_run", true}});
  EXPECT_EQ(a.status, "stale-posted");
  EXPECT_EQ(g.calls[0], (std::vector<std::string>{"pr", "view", "12", "--json", "number,headRefOid,headRefName,url"}));
  EXPECT_NE(g.calls.back().back().find("\n\nreviewed at r1; PR head is h2; this review does not cover the newer commits\n"),
            std::string::npos);
  EXPECT_EQ(g.posts(), 1u);
}

TEST_F(Held, AFailedPostNamesItsCodeAndStderr) {
  journal(att("2026-01-01T00:00:00Z", "h/nd-12cd-x", "r1", kFindings));
  // The first pair shows that stderr is trimmed; the second shows that an empty one leaves the
  // reason ending in a colon and a space.
  for (const auto& [err, reason] : std::vector<std::pair<std::string, std::string>>{
           {"  HTTP 403: denied\n", "gh api POST comment failed (exit 1): HTTP 403: denied"},
           {"", "gh api POST comment failed (exit 1): "}}) {
    FakeGh g;
    g.answers[kView] = ok(view("r1"));
    g.answers[kComments] = ok("[]");
    g.answers[kPost] = {"", err, 1, false};
    const HeldAnswer a = run(g);
    EXPECT_EQ(a.status, "failed");
    EXPECT_EQ(a.reason, reason);
    // The findings stay in the answer after a failed post, so the caller still has them.
    EXPECT_EQ(a.findings.size(), 1u);
  }
}

TEST_F(Held, TheNewestAttestationOfTheBranchWins) {
  const fs::path second = testing::tree() / "other" / "events.jsonl";
  // The latest time belongs to branch c and must not count. For b, the two lines of 01-04 beat the
  // one of 01-03, and the later of the two wins the tie.
  journal(att("2026-01-03T00:00:00Z", "b", "old-later", kFindings) + att("2026-01-05T00:00:00Z", "c", "other", kFindings) +
          att("2026-01-04T00:00:00Z", "b", "tie-first", kFindings) + att("2026-01-04T00:00:00Z", "b", "tie-second", kFindings));
  testing::write_file(second, att("2026-01-04T00:00:00Z", "b", "tie-other-journal", kFindings));
  auto one = newest_branch_attestation({journal_}, "b");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["head_sha"], "tie-second");
  // The second journal has an equal time, so it wins by standing later in the list.
  auto both = newest_branch_attestation({journal_, second}, "b");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["head_sha"], "tie-other-journal");
  // Branch names are compared by exact case.
  EXPECT_FALSE(newest_branch_attestation({journal_}, "B"));
  // A branch written with JSON escapes is still the same branch.
  testing::write_file(second, R"({"ts":"2026-01-09T00:00:00Z","type":"review_attestation","source":"subagent","data":{"reviewer":"r","session_id":"s","verdict":"fail","head_sha":"esc","branch":"b\/y\u0041"}})"
                              "\n");
  auto escaped = newest_branch_attestation({second}, "b/yA");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["head_sha"], "esc");
  EXPECT_FALSE(newest_branch_attestation({testing::tree() / "missing" / "events.jsonl"}, "b"));
}

TEST(HeldComment, FindingLines) {
  // The second key keeps its suffix because the category differs. The third has no category, so
  // the suffix sought is just ":" and "k3:" becomes "k3". An entry that is not an object gives
  // empty fields, not an error. Equal heads leave out the "reviewed at" line.
  const std::vector<Json> findings = {
      {{"finding_key", "k1:style"}, {"category", "style"}, {"summary", "s1"}},
      {{"finding_key", "k2:style"}, {"category", "logic"}, {"summary", "s2"}},
      {{"finding_key", "k3:"}, {"summary", "s3"}},
      Json("not an object"),
  };
  EXPECT_EQ(held_comment_body("b", "h", "h", findings),
            "jiv held review (branch `b`)\n\n- `k1` [style] s1\n- `k2:style` [logic] s2\n- `k3` [] s3\n- `` [] \n\n"
            "<!-- jiv-held-review branch=b head=h -->");
}

// Doubled slashes are tolerated, but an owner, a repository and then "pull" are needed. Otherwise
// the slug is empty, which publish_held answers with "could not resolve repo slug".
TEST(SlugFromUrl, Forms) {
  EXPECT_EQ(slug_from_url("https://github.com/o/r/pull/12"), "o/r");
  EXPECT_EQ(slug_from_url("https://github.com//o//r/pull/12"), "o/r");
  EXPECT_EQ(slug_from_url("o/pull/1"), "");
  EXPECT_EQ(slug_from_url("https://github.com/o/r/issues/1"), "");
  EXPECT_EQ(slug_from_url(""), "");
}

}  // namespace
}  // namespace jiv::publish_review
