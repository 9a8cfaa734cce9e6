/*
 * Checks that the review journal read for one head and branch leads to the same decisions as the
 * read of the whole text. Each case builds a project and a global journal, reads them both ways,
 * and compares what outcome() draws from each text, since the texts themselves may differ. Where a
 * store is absent or lacks an index, the two texts have to be equal. The 40 noise attestations
 * give the narrowed read something to leave out.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "journal/event_store/import.h"
#include "journal/event_store/schema.h"
#include "loopcheck/coverage/attestation_journal.h"
#include "loopcheck/coverage/coverage_classify.h"
#include "loopcheck/coverage/local_attestation.h"
#include "loopcheck/coverage/pr_facts.h"
#include "review/freshness/freshness.h"

namespace jiv::loopcheck::coverage {
namespace scoped_journal_test {

namespace fs = std::filesystem;

// The default head of the cases; kOld serves as an earlier head and kOther as one that no case
// asks for.
constexpr const char* kHead = "aaaa000000000000000000000000000000000001";
constexpr const char* kOld = "bbbb000000000000000000000000000000000002";
constexpr const char* kOther = "cccc000000000000000000000000000000000003";
constexpr const char* kRepo = "o/r";

// One attestation as a journal line. Its repo is the same as kRepo, so lines in the global journal
// belong to the repository being read. An empty branch leaves the key out altogether, which makes
// a record tied to its head alone; extra has to begin with a comma.
std::string att(const std::string& reviewer, const std::string& head, const std::string& branch,
                const std::string& verdict, const std::string& extra = "") {
  std::string data = "\"reviewer\":\"" + reviewer + "\",\"head_sha\":\"" + head + "\",\"verdict\":\"" + verdict +
                     "\",\"attester_session_id\":\"s1\",\"session_id\":\"s1\",\"repo\":\"o/r\"";
  if (!branch.empty()) data += ",\"branch\":\"" + branch + "\"";
  return R"({"ts":"2026-01-01T00:00:00.000Z","type":"review_attestation","source":"hook","data":{)" + data + extra +
         "}}";
}

// The data argument is a complete JSON value, braces included, unlike the extra text of att().
std::string event(const std::string& type, const std::string& data) {
  return R"({"ts":"2026-01-01T00:00:00.000Z","type":")" + type + R"(","source":"hook","data":)" + data + "}";
}

// Lines of one journal: some stored by an import of the file (unreadable lines
// kept without a type), some appended to the store, some only in the live file.
struct Journal {
  // The three lists are written in this order, so a line's list decides whether the store or only
  // the live file knows it.
  std::vector<std::string> imported, appended, tail;
};

// The function returns void because the ASSERT macros need it; a failed one ends this helper but
// not the test that called it.
void build(const fs::path& journal, const Journal& j) {
  fs::create_directories(journal.parent_path());
  {
    // The inner block closes the stream, so the lines are on disk before the import reads the
    // file.
    std::ofstream out(journal, std::ios::app);
    for (const auto& l : j.imported) out << l << "\n";
  }
  ASSERT_TRUE(event_store::import_all(journal));
  if (!j.appended.empty()) {
    auto r = event_store::append_envelopes(journal, j.appended);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Written after the import, so the store does not hold these lines and a reader has to find them
  // in the live file. Append mode keeps what is already there.
  std::ofstream out(journal, std::ios::app);
  for (const auto& l : j.tail) out << l << "\n";
}

// What a fire takes from the review journal, as one comparable text.
std::string outcome(const std::string& text, const std::string& branch, const std::string& head) {
  const ReviewJournal journal(text, branch, head);
  std::string out;
  // The raw line is used, in journal order, so a lost, added or reordered attestation shows up as
  // a difference.
  for (const AttestationLine& a : journal.attestations()) out += "att " + std::string(a.raw) + "\n";
  for (const auto& r : journal.refused_invocations()) out += "refused " + r.dump() + "\n";
  out += "unreadable " + std::to_string(journal.unreadable_attestations()) + "\n";
  // A reviewed commit is judged only by comparison with the head, so no git repository is needed.
  auto fresh = [head](std::string_view c) { return review_freshness::exact_head_freshness(c, head); };
  for (const auto& u : unattested_reviewers_scan(journal, {"code-review", "security"}, fresh, false).reviewers) {
    out += "unattested " + u.name + (u.superseded_pass_head ? " " + *u.superseded_pass_head : "") + "\n";
  }
  out += "blockers " + std::to_string(disposition_blockers(journal).size()) + "\n";
  out += "rounds " + std::to_string(rounds_since_last_pass(journal, nullptr)) + "\n";
  // Read from the text and not from the parsed journal. PR 7 is the number in the coverage
  // fixture, and a dash stands for no session found.
  out += "author " + carry_author_session_forward(text, 7).value_or("-") + "\n";
  CoverageInputs in;
  in.journal_text = text;
  in.journal = &journal;
  in.freshness_of = fresh;
  in.branch = branch;
  in.head_sha = head;
  const CoverageReport report = classify_coverage_tiled(in);
  // The full event row puts the whole classification into the comparison, not just its overall
  // state.
  out += "row " + coverage_event_data_full(7, report, head, kRepo, std::nullopt, nullptr, nullptr).dump() + "\n";
  return out;
}

TEST(ScopedReviewJournal, AFireDecidesOnTheNarrowedReadAsOnTheWholeOne) {
  struct Case {
    const char* what;
    Journal project, global;
    // Cases that give no branch and head use these; the last two override them to leave one of the
    // two empty.
    std::string branch = "feature", head = kHead;
  };
  // Recorded for PR 7 at kOld, not at the head asked for, so narrowing by head must not lose the
  // author session it carries.
  const std::string coverage = event("review_coverage", std::string(R"({"pr":7,"coverage":"uncovered","verdicts":[],"head_sha":")") + kOld +
                                          R"(","author_session_id":"auth-1"})");
  const std::string refused =
      event("review_invocation", std::string(R"({"stage":"refused","head_sha":")") + kHead + R"(","verb":"codex"})");
  const std::string finding = event("review_finding", R"({"pr":7,"finding_key":"k1"})");
  std::vector<std::string> noise;
  // Head kOther and branches other-0 to other-39 match no case's head or branch, so the narrowed
  // read can leave these out.
  for (int i = 0; i < 40; ++i) noise.push_back(att("code-review", kOther, "other-" + std::to_string(i), "pass"));
  // The lists in each case are imported, appended and tail. The escaped case spells the first
  // letter of its head as a JSON escape, so comparing raw text would miss a head that parsing
  // finds. The unreadable lines have no head or branch to match, but still count towards the
  // unreadable total.
  const std::vector<Case> cases = {
      {"attestations only at other heads", {noise, {}, {}}, {}},
      {"a pass at the head among others",
       {noise, {att("code-review", kHead, "", "pass"), coverage}, {}}, {}},
      {"a branch's older head superseded by a fail at the head",
       {{att("code-review", kOld, "feature", "pass")}, {att("code-review", kHead, "feature", "fail")}, {}}, {}},
      {"other branches at the head's own commit",
       {{att("security", kHead, "elsewhere", "pass"), att("code-review", kOld, "elsewhere", "pass")}, noise, {}}, {}},
      {"unreadable lines stored and in the tail",
       {{"{\"type\":\"review_attestation\",\"data\":{", att("code-review", kHead, "feature", "pass")}, {},
        {"not json review_attestation", "{\"type\":\"other\" review_attestation"}},
       {}},
      {"refusals, findings and coverage rows whole", {noise, {refused, finding, coverage}, {refused}}, {}},
      {"an escaped head",
       {{R"({"ts":"2026-01-01T00:00:00.000Z","type":"review_attestation","source":"hook","data":{"reviewer":"code-review","head_sha":"\u0061aaa000000000000000000000000000000000001","verdict":"pass"}})"},
        noise, {}},
       {}},
      {"the global journal's missing attestations",
       {{att("code-review", kOld, "other", "pass")}, noise, {}},
       {{att("code-review", kOld, "feature", "pass"), att("security", kHead, "", "pass")}, noise,
        {att("code-review", kHead, "feature", "fail")}}},
      {"a global copy of another branch's attestation first",
       {noise, {}, {}},
       {{att("code-review", kOld, "other", "fail"), att("code-review", kOld, "feature", "fail")}, {}, {}}},
      {"no head: the branch alone",
       {{att("code-review", kOld, "feature", "pass"), att("code-review", "", "feature", "pass")}, noise, {}},
       {},
       "feature",
       ""},
      {"no branch: the head alone", {{att("code-review", kHead, "x", "pass")}, noise, {}}, {}, "", kHead},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Journals are opened for appending, so each case needs its own directory to keep out the
    // lines of the one before.
    const fs::path dir = jiv::testing::tree() / ("case-" + std::to_string(n++));
    const fs::path project = dir / "p" / "events.jsonl", global = dir / "g" / "events.jsonl";
    build(project, c.project);
    build(global, c.global);
    // The overload without head and branch reads everything and serves as the reference.
    const std::string whole = review_journal_text(project, global, kRepo);
    const std::string scoped = review_journal_text(project, global, kRepo, c.head, c.branch);
    EXPECT_EQ(outcome(scoped, c.branch, c.head), outcome(whole, c.branch, c.head)) << c.what;
    // Narrowed where the store can answer: the out-of-scope attestations stay out.
    if (!c.project.appended.empty() && c.project.appended.size() >= noise.size()) {
      // Equal outcomes alone would also hold if the scoped read always fell back to the whole
      // text; the smaller size shows that it did narrow. Only cases with the noise appended to the
      // project store get here.
      EXPECT_LT(scoped.size(), whole.size()) << c.what;
    }
  }
}

TEST(ScopedReviewJournal, ReadsTheWholeTextWhereTheStoreCannotAnswer) {
  const fs::path dir = jiv::testing::tree() / "fallback";
  // No store at all: the live file is all there is.
  const fs::path bare = dir / "bare" / "events.jsonl";
  fs::create_directories(bare.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The first line matches neither head nor branch, so a narrowed read would be shorter.
  std::ofstream(bare) << att("code-review", kOther, "x", "pass") << "\n" << att("code-review", kHead, "", "pass") << "\n";
  // One path serves as project and global journal. The texts are compared directly, since a
  // fallback has to return the whole text itself and not just one with the same outcome.
  EXPECT_EQ(review_journal_text(bare, bare, "", kHead, "feature"), review_journal_text(bare, bare, ""));
  // A store without the attestation indexes (never opened for writing by this build).
  const fs::path old = dir / "old" / "events.jsonl";
  // Both lines are only appended, so they reach the journal through the store and not through the
  // import or the tail.
  build(old, {{}, {att("code-review", kOther, "x", "pass"), att("code-review", kHead, "", "pass")}, {}});
  {
    auto store = event_store::try_store_path(old);
    ASSERT_TRUE(store);
    auto c = store_conn::open_write(*store);
    ASSERT_TRUE(c);
    // Dropping the index leaves the events in place but takes away what the narrowed query relies
    // on. The inner block ends the connection before the journal is read.
    ASSERT_TRUE(c->exec("DROP INDEX events_attestation_head"));
  }
  EXPECT_EQ(review_journal_text(old, old, "", kHead, "feature"), review_journal_text(old, old, ""));
}

}  // namespace scoped_journal_test
}  // namespace jiv::loopcheck::coverage
