// The rules the probe runner, the done-probe evaluation and the prove-it table share.

#include "gates/acceptance/shared_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::acceptance_evidence {
namespace {

using json_text::Json;

// Pins the exact words, because acceptance_coverage sorts outcomes by matching them.
TEST(SharedRules, OutcomeWords) {
  auto outcome = [](ProbeOutcome::Kind kind, bool exited, int code, std::string reason) {
    ProbeOutcome o;
    o.kind = kind;
    o.exited = exited;
    o.code = code;
    o.reason = std::move(reason);
    // Set in every case to show that the detail never reaches the rendered word.
    o.detail = "a sentence for people";
    return o;
  };
  using K = ProbeOutcome::Kind;
  EXPECT_EQ(outcome(K::pass, true, 0, "").render(), "pass");
  EXPECT_EQ(outcome(K::skip, true, 0, "").render(), "skip");
  EXPECT_EQ(outcome(K::fail, true, 3, "").render(), "fail:3");
  // The 9 is ignored: without a normal exit the code means nothing.
  EXPECT_EQ(outcome(K::fail, false, 9, "").render(), "fail:signal");
  // A timeout is the one blocked reason that renders without the "blocked:" prefix.
  EXPECT_EQ(outcome(K::blocked, false, 0, "timeout").render(), "timeout");
  EXPECT_EQ(outcome(K::blocked, false, 0, "spawn").render(), "blocked:spawn");
}

TEST(SharedRules, BindingsAndCoverage) {
  // AC-2 has the higher index but stands before AC-3, so the expectation below shows that plan
  // order is kept and not index order.
  const std::vector<AcceptanceBinding> bindings = {
      {"AC-1", "close_probes", 0}, {"AC-2", "done_probes", 1}, {"AC-3", "done_probes", 0}};
  EXPECT_EQ(bindings_of_key(bindings, "close_probes"), (std::vector<AcceptanceBinding>{bindings[0]}));
  EXPECT_EQ(done_probe_bindings(bindings), (std::vector<AcceptanceBinding>{bindings[1], bindings[2]}));
  EXPECT_TRUE(has_done_probe_binding(bindings));
  EXPECT_FALSE(has_done_probe_binding({bindings[0]}));
  // Neither a different case nor a row without a status may count.
  EXPECT_FALSE(any_satisfied({Json{{"status", "unknown"}}, Json{{"status", "Satisfied"}}, Json::object()}));
  // "unsatisfied" contains the wanted word, yet the second row is the one that makes this true.
  EXPECT_TRUE(any_satisfied({Json{{"status", "unsatisfied"}}, Json{{"status", "satisfied"}}}));
  EXPECT_EQ(kDefaultFailureReason, "the probe did not pass");
}

TEST(SharedRules, CommaFallback) {
  EXPECT_EQ(split_inline_list("a, ,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(comma_list_fallback(" x ,, y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(comma_list_fallback(" , ").empty());
}

TEST(SharedRules, VerdictDiagnosticLines) {
  struct Case {
    const char* diagnostics;
    std::vector<std::string> lines;
  };
  // The kept entry shows two blanks after "verdict:", its own and the prefix's. U+3000 is blank
  // only under Unicode trimming, the number and null are skipped, and a bare string is no array,
  // so it gives no lines.
  const std::vector<Case> cases = {
      {R"(["", "   ", "x"])", {"verdict: x"}},
      {R"([" kept as it stands ", "\t"])", {"verdict:  kept as it stands "}},
      {"[\"\u3000\", \"a\", 7, null, \"b\"]", {"verdict: a", "verdict: b"}},
      {R"([])", {}},
      {R"("x")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_diagnostic_lines(Json::parse(c.diagnostics)), c.lines) << c.diagnostics;
}

TEST(SharedRules, ReportAndDirectoryOrder) {
  // Upper case sorts before lower case in byte order, and "a.md" comes before "a.mdx" as its
  // prefix.
  std::vector<std::filesystem::path> entries = {"/d/b.md", "/d/a.md", "/d/A.md", "/d/a.mdx"};
  sort_by_name(entries);
  EXPECT_EQ(entries, (std::vector<std::filesystem::path>{"/d/A.md", "/d/a.md", "/d/a.mdx", "/d/b.md"}));

  std::vector<Report> reports = {
      {"z.md", "PASS", "", std::nullopt, 5, 1}, {"b.md", "FAIL", "", std::nullopt, 5, 1},
      {"c.md", "pass", "", std::nullopt, 1, 0}, {"undated.md", "FAIL", "", std::nullopt, 0, 0},
      {"a.md", "SKIP", "", std::nullopt, 9, 0}, {"y.md", "PASS", "", std::nullopt, 4, 999999999},
  };
  // Drops "c.md", whose verdict is in lower case, and "a.md", which is a SKIP. Of the four left,
  // "undated.md" leads with time 0, and "b.md" and "z.md" tie on time and fall back to the path.
  keep_decided(reports);
  sort_reports(reports);
  std::vector<std::string> paths;
  for (const auto& r : reports) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"undated.md", "y.md", "b.md", "z.md"}));
}

TEST(SharedRules, Rulings) {
  const std::vector<Json> rows = {Json{{"decision_id", "d-1"}, {"text", "keep"}}, Json{{"decision_id", "d-2"}},
                                  Json{{"decision_id", "d-3"}, {"text", 5}}, Json{{"text", ""}}};
  // The last row stays although its text is empty; the third goes because its text is a number.
  EXPECT_EQ(rulings_of(rows), (std::vector<Json>{rows[0], rows[3]}));
}

}  // namespace
}  // namespace jiv::acceptance_evidence
