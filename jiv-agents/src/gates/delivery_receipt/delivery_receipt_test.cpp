/*
 * Tests that strict_passed_verdict refuses a verdict as soon as one condition of a pass is broken,
 * and that selected_receipt, write_receipt_handoff and emit_terminal turn the newest recorded pass
 * into a receipt, a document and a termination event. The cases start from one passing verdict,
 * changed through a callback and, for journal tests, wrapped into a line of text. Cases that JSON
 * values cannot hold, such as repeated keys or escaped ids, are made by editing that text
 * afterwards. Journal tests write real files under a directory named after the running test, and
 * those that check dates hold the clock fixed.
 */
#include "gates/delivery_receipt/delivery_receipt.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/query.h"

namespace jiv::delivery_completion {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using OJ = nlohmann::ordered_json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// 2026-01-05T09:30:00Z
const auto kReceiptDay = std::chrono::system_clock::time_point(std::chrono::seconds(1767605400));

// The two rows repeat the two required bindings in the same order, because the strict check
// compares them index by index. A case that alters an id or a count in one list alone is refused
// for the mismatch, whatever else it meant to test.
J passing_verdict() {
  return J::parse(R"({
    "evaluator_version": "delivery-evaluator.v1",
    "session_id": "S",
    "work_order_node_id": "n-1",
    "attempt_id": "a-1",
    "aggregate": "passed",
    "fact_revision": "rev-9",
    "required_requirements": [
      {"deliverable_id": "d1", "evidence_id": "e1"},
      {"deliverable_id": "d1", "evidence_id": "e2"}],
    "requirements": [
      {"deliverable_id": "d1", "evidence_id": "e1", "subject_kind": "probe", "subject_id": "p1", "result": "passed",
       "producers": ["ci"], "source_revisions": ["abc"], "diagnostics": []},
      {"deliverable_id": "d1", "evidence_id": "e2", "subject_kind": "review", "subject_id": "r1", "result": "passed",
       "producers": ["bot"], "source_revisions": ["abc"], "diagnostics": []}],
    "diagnostics": []
  })");
}

// The defaults are the only type and source that selected_receipt considers. J sorts its keys, so
// the dumped line runs data, source, ts, type with no spaces; the text edits in the tests below
// search for exactly that compact form.
std::string verdict_line(const J& data, const std::string& type = "delivery_verdict_evaluated",
                         const std::string& source = "target") {
  J j = {{"ts", "2026-01-05T09:00:00Z"}, {"type", type}, {"source", source}, {"data", data}};
  return j.dump() + "\n";
}

// Builds a new verdict on each call, so a change made for one case cannot reach the next.
J with(std::function<void(J&)> change) {
  J v = passing_verdict();
  change(v);
  return v;
}

TEST(StrictPass, EveryConditionOfACompletePass) {
  EXPECT_TRUE(strict_passed_verdict(passing_verdict(), "rev-9"));
  // The session is the one key that may be absent: the reader wants 8 keys without it and 9 with
  // it, and accepts null as its value.
  EXPECT_TRUE(strict_passed_verdict(with([](J& v) { v.erase("session_id"); }), "rev-9"));
  EXPECT_TRUE(strict_passed_verdict(with([](J& v) { v["session_id"] = nullptr; }), "rev-9"));
  // The flag has to refuse by itself, since a parsed value no longer shows that its text gave a
  // key twice.
  EXPECT_FALSE(strict_passed_verdict(passing_verdict(), "rev-9", /*repeated_key=*/true));
  EXPECT_FALSE(strict_passed_verdict(passing_verdict(), "rev-10"));
  struct Case {
    std::string name;
    std::function<void(J&)> change;
  } cases[] = {
      {"an unknown key", [](J& v) { v["extra"] = 1; }},
      {"no attempt", [](J& v) { v.erase("attempt_id"); }},
      {"a numeric session", [](J& v) { v["session_id"] = 7; }},
      {"capital Passed", [](J& v) { v["aggregate"] = "Passed"; }},
      {"another evaluator", [](J& v) { v["evaluator_version"] = "delivery-evaluator.v2"; }},
      {"a blank node", [](J& v) { v["work_order_node_id"] = " \t"; }},
      {"a blank attempt", [](J& v) { v["attempt_id"] = ""; }},
      {"a numeric fact revision", [](J& v) { v["fact_revision"] = 9; }},
      {"nothing required",
       [](J& v) {
         // Both lists are emptied so that their sizes still agree, 0 and 0; only the rule that
         // something must be required can refuse this.
         v["required_requirements"] = J::array();
         v["requirements"] = J::array();
       }},
      {"a row short", [](J& v) { v["requirements"].erase(1); }},
      {"rows out of order", [](J& v) { std::swap(v["requirements"][0], v["requirements"][1]); }},
      {"a pair twice",
       [](J& v) {
         // Binding and row change together, so they still match each other. The refusal comes at
         // index 1, when (d1, e1) is already in the set of seen pairs.
         v["required_requirements"][1]["evidence_id"] = "e1";
         v["requirements"][1]["evidence_id"] = "e1";
       }},
      {"a blank required evidence",
       [](J& v) {
         // Blank on both sides again keeps the pair equal, which leaves the blank check to refuse
         // it.
         v["required_requirements"][1]["evidence_id"] = " ";
         v["requirements"][1]["evidence_id"] = " ";
       }},
      {"a failed row", [](J& v) { v["requirements"][1]["result"] = "failed"; }},
      {"an unknown subject kind", [](J& v) { v["requirements"][0]["subject_kind"] = "vibe"; }},
      {"a blank subject", [](J& v) { v["requirements"][0]["subject_id"] = ""; }},
      {"no producers", [](J& v) { v["requirements"][0]["producers"] = J::array(); }},
      {"a blank producer",
       [](J& v) {
         // One good entry does not make up for a blank one: the list must be non-blank throughout.
         v["requirements"][0]["producers"] = {"ci", " "};
       }},
      {"producers as a string", [](J& v) { v["requirements"][0]["producers"] = "ci"; }},
      {"no source revision", [](J& v) { v["requirements"][0]["source_revisions"] = J::array(); }},
      {"a row diagnostic", [](J& v) { v["requirements"][0]["diagnostics"] = {"flaky"}; }},
      {"a row key more", [](J& v) { v["requirements"][0]["note"] = "x"; }},
      {"a binding key more", [](J& v) { v["required_requirements"][0]["note"] = "x"; }},
      {"a verdict diagnostic", [](J& v) { v["diagnostics"] = {"late"}; }},
      {"not an object", [](J& v) { v = J::array(); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(strict_passed_verdict(with(c.change), "rev-9")) << c.name;
}

struct Receipt : ::testing::Test {
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Numbers the directories j1, j2 and so on. selected_receipt imports a journal into its store
  // before reading, so each case gets a path of its own rather than rewriting an earlier one.
  int journals = 0;

  // A fresh journal holding `lines`, oldest first.
  fs::path journal_of(const std::string& lines) {
    const fs::path j = base / ("j" + std::to_string(++journals)) / "events.jsonl";
    write_file(j, lines);
    return j;
  }
};

TEST_F(Receipt, NewestVerdictOfTheSessionDecidesAlone) {
  const J other_session = with([](J& v) {
    v["session_id"] = "T";
    v["aggregate"] = "failed";
  });
  const J failed = with([](J& v) { v["aggregate"] = "failed"; });
  const J newer_pass = with([](J& v) {
    v["attempt_id"] = "a-2";
    v["fact_revision"] = "rev-10";
  });
  // strict_passed_verdict accepts a verdict without a session, yet selection must stop at one, as
  // it could belong to the session being asked about.
  J no_session = passing_verdict();
  no_session.erase("session_id");
  // Lines are joined oldest first, so the last one is the newest. An empty `want` means no receipt
  // may come back, even where an older line holds a pass.
  struct Case {
    std::string name, lines;
    std::optional<std::string> node, want;
  } cases[] = {
      {"one pass", verdict_line(passing_verdict()), std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      {"the bound node", verdict_line(passing_verdict()), std::string("n-1"), "jiv-delivery://n-1/a-1/rev-9"},
      {"another node bound", verdict_line(passing_verdict()), std::string("n-2"), std::nullopt},
      {"a newer pass", verdict_line(passing_verdict()) + verdict_line(newer_pass), std::nullopt,
       "jiv-delivery://n-1/a-2/rev-10"},
      {"a newer failure hides an older pass", verdict_line(passing_verdict()) + verdict_line(failed), std::nullopt,
       std::nullopt},
      {"another session's newer verdict is passed over", verdict_line(passing_verdict()) + verdict_line(other_session),
       std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      {"other types, other sources and broken lines are passed over",
       verdict_line(passing_verdict()) + verdict_line(failed, "loop_check") +
           verdict_line(failed, "delivery_verdict_evaluated", "hook") + "{broken\n",
       std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      {"a verdict naming no session ends the search", verdict_line(passing_verdict()) + verdict_line(no_session),
       std::nullopt, std::nullopt},
      {"a key given twice",
       R"({"ts":"2026-01-05T09:00:00Z","type":"delivery_verdict_evaluated","source":"target","data":)" +
           passing_verdict().dump().insert(1, R"("aggregate":"failed",)") + "}\n",
       std::nullopt, std::nullopt},
      // Written with escapes, an id is the id it decodes to.
      {"this session's newer pass with its id escaped",
       verdict_line(passing_verdict()) + [&] {
         // The 16 characters replaced are exactly "session_id":"S" with its quotes. In the raw
         // string the escape stays as text in the journal, and only a JSON reader turns it into S.
         std::string l = verdict_line(newer_pass);
         return l.replace(l.find(R"("session_id":"S")"), 16, R"("session_id":"\u0053")");
       }(),
       std::nullopt, "jiv-delivery://n-1/a-2/rev-10"},
      {"another session's newer verdict with its id escaped",
       verdict_line(passing_verdict()) + [&] {
         // This escape decodes to T, so the newer pass is skipped and the older a-1 answers.
         std::string l = verdict_line(newer_pass);
         return l.replace(l.find(R"("session_id":"S")"), 16, R"("session_id":"\u0054")");
       }(),
       std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      // A name given twice is read as its last value, wherever the screen
      // would have stopped at the first.
      {"a newer failure that names this session last",
       verdict_line(passing_verdict()) + [&] {
         // The last value, S, makes this the session's own failure. Reading the first, T, would
         // skip the line and wrongly return the older pass.
         std::string l = verdict_line(failed);
         return l.replace(l.find(R"("session_id":"S")"), 16, R"("session_id":"T","session_id":"S")");
       }(),
       std::nullopt, std::nullopt},
      {"a newer failure that names another session last",
       verdict_line(passing_verdict()) + [&] {
         // The reverse order: the line now belongs to T, so the older pass still counts.
         std::string l = verdict_line(failed);
         return l.replace(l.find(R"("session_id":"S")"), 16, R"("session_id":"S","session_id":"T")");
       }(),
       std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      {"a newer line whose last data names no session",
       verdict_line(passing_verdict()) + [&] {
         // The last brace closes the envelope, so the second data lands beside the first and
         // replaces it when parsed. With no session left in it, the search ends.
         std::string l = verdict_line(failed);
         return l.insert(l.rfind('}'), R"(,"data":{"x":1})");
       }(),
       std::nullopt, std::nullopt},
      {"a newer line whose last type is another",
       verdict_line(passing_verdict()) + [&] {
         // The later type wins, so the line is no verdict and is passed over.
         std::string l = verdict_line(failed);
         return l.insert(l.rfind('}'), R"(,"type":"loop_check")");
       }(),
       std::nullopt, "jiv-delivery://n-1/a-1/rev-9"},
      {"no verdict at all", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = selected_receipt(journal_of(c.lines), c.node, "S");
    // Must be fatal: the next lines dereference `want` whenever a receipt came back.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->reference, *c.want);
    }
  }
  auto r = selected_receipt(journal_of(verdict_line(passing_verdict())), std::nullopt, "S");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node, "n-1");
  EXPECT_EQ(r->attempt, "a-1");
  EXPECT_EQ(r->fact_revision, "rev-9");
  EXPECT_EQ(selected_receipt(base / "missing/events.jsonl", std::nullopt, "S"), std::nullopt);
}

TEST_F(Receipt, HandoffDocumentIsDatedAndKeptInsideItsDirectory) {
  time_text::testing::FixedClock clock{kReceiptDay};
  const DeliveryReceipt receipt{"n-1", "a-1", "rev-9", "jiv-delivery://n-1/a-1/rev-9"};
  // The six characters of "../../" become six "_", and with "20260105T0" they fill the 16
  // characters of the id seen in the expected name.
  auto path = write_receipt_handoff(base / "handoffs", "../../20260105T093000Z-wx12", receipt);
  ASSERT_TRUE(path) << path.error();
  // Every character but letters, digits, "-" and "_" becomes "_" before the cut.
  EXPECT_EQ(fs::path(*path), base / "handoffs" / "2026-01-05-______20260105T0-delivery.md");
  // Inside the document the session id stands as given; only the file name is rewritten.
  EXPECT_EQ(read_file(*path),
            "# generic delivery receipt\n\n"
            "- session: `../../20260105T093000Z-wx12`\n"
            "- node: `n-1`\n"
            "- attempt: `a-1`\n"
            "- fact_revision: `rev-9`\n"
            "- receipt: jiv-delivery://n-1/a-1/rev-9\n");
  // A second write on the same day replaces the first; one multi-byte character is one "_".
  const DeliveryReceipt newer{"n-2", "a-2", "rev-10", "jiv-delivery://n-2/a-2/rev-10"};
  ASSERT_TRUE(write_receipt_handoff(base / "handoffs", "../../20260105T093000Z-wx12", newer));
  EXPECT_EQ(jiv::testing::files_under(base / "handoffs").size(), 1u);
  EXPECT_NE(read_file(*path).find("- receipt: jiv-delivery://n-2/a-2/rev-10\n"), std::string::npos);
  // Each two-byte character gives one "_", and the dot gives another, hence "_t__x".
  auto wide = write_receipt_handoff(base / "handoffs", "\xC3\xA9t\xC3\xA9.x", receipt);
  ASSERT_TRUE(wide);
  EXPECT_EQ(fs::path(*wide).filename(), "2026-01-05-_t__x-delivery.md");
  // A regular file where a parent directory is needed makes create_directories fail, which must
  // come back as an error text.
  write_file(base / "a-file", "x");
  auto failed = write_receipt_handoff(base / "a-file" / "h", "S", receipt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_F(Receipt, TerminationEventInBothJournalsOnceForOneFile) {
  time_text::testing::FixedClock clock{kReceiptDay};
  const fs::path first = base / "p/events.jsonl", second = base / "g/events.jsonl";
  EXPECT_TRUE(emit_terminal(first, second, "S", "generic delivery finalized via jiv-delivery://n-1/a-1/rev-9"));
  // The second path differs in spelling but not in components, so S2 is written once: two events
  // in the first journal, one in the other.
  EXPECT_TRUE(emit_terminal(first, base / "p//./events.jsonl", "S2", "m"));
  // A failed query gives an empty list, which the size checks then report.
  auto lines_of = [](const fs::path& j) {
    std::vector<std::string> out;
    auto rows = event_store::query_events(j, event_store::EventQuery::of_types({"termination"}));
    if (rows)
      for (const auto& r : *rows) out.push_back(r.line);
    return out;
  };
  const auto p = lines_of(first), g = lines_of(second);
  ASSERT_EQ(p.size(), 2u);
  ASSERT_EQ(g.size(), 1u);
  // Parsing into ordered_json and dumping again ignores spacing but keeps key order, so the order
  // of the fields is checked too.
  EXPECT_EQ(
      OJ::parse(p[0]).dump(),
      R"({"ts":"2026-01-05T09:30:00Z","type":"termination","source":"hook","data":{"session_id":"S","reason":"DoneDelivery","message":"generic delivery finalized via jiv-delivery://n-1/a-1/rev-9"}})");
  EXPECT_EQ(OJ::parse(g[0]).dump(), OJ::parse(p[0]).dump());

  // The answer is the first journal's; the second is still written.
  write_file(base / "a-file", "x");
  ::testing::internal::CaptureStderr();
  // The parent of the first journal is a regular file, so that append fails and decides the
  // answer, while S3 still reaches the second journal and raises its count from 1 to 2.
  EXPECT_FALSE(emit_terminal(base / "a-file/events.jsonl", second, "S3", "m"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("delivery completion: append " + (base / "a-file/events.jsonl").string() + " failed: "),
            std::string::npos)
      << err;
  EXPECT_EQ(lines_of(second).size(), 2u);
}

}  // namespace
}  // namespace jiv::delivery_completion
