/*
 * Feeds small graphs through provenance_verdict and compares the keep reason, the notes, the work
 * kind, the number of live readings and the settled node of each result. Every case builds its own
 * view, registry row and recording reader, so no count or answer carries over to the next. A
 * second test fixes the text that keep reasons produce, which the table relies on when it compares
 * them as strings.
 */
#include "gc/sweep/provenance.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "gc/sweep/graph_view.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {
namespace {

using json_text::Json;
using gc_open_pr_guard::LiveAnswer;
using gc_open_pr_guard::LiveReader;
using Kind = graph_store::WorkState::Kind;

// Entries are closed unless asked otherwise; an open one has no ended_at, which the in-progress
// and in-review cases use.
Json ran(std::string_view sid, bool open = false) {
  Json e{{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (!open) e["ended_at"] = "2026-01-01T01:00:00Z";
  return e;
}

Json node(std::string id, std::string status, std::vector<Json> sessions, Json extra = Json::object()) {
  Json n{{"id", id}, {"status", status}, {"sessions", sessions}};
  // Extra keys are written last, so they would replace a base key of the same name.
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// Stands in for live PR readings and records what was asked. A PR with no listed answer reads as
// unread, so a case with an empty map can still show that the reader was reached.
struct Reader {
  std::vector<std::pair<std::int64_t, std::string>> asked;
  std::map<std::int64_t, LiveAnswer> answers;
  LiveReader fn() {
    // The function captures this object by pointer, so the Reader must outlive each call made
    // through it.
    return [this](std::int64_t pr, const std::filesystem::path& dir) {
      asked.emplace_back(pr, dir.string());
      auto it = answers.find(pr);
      return it == answers.end() ? LiveAnswer::unread : it->second;
    };
  }
};

// Turning the reason into text lets one comparison cover both its type and its fields, with "none"
// for no reason.
std::string keep_of(const ProvenanceVerdict& v) { return v.keep ? gc::diagnostic(*v.keep) : "none"; }

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(Provenance, VerdictsOfDoneAndOpenWork) {
  const std::string s = "sess";
  const std::string plan_dir = (testing::tree() / "repo").string();
  // The plan is a real file in the directory used as the row's cwd, because the settled case names
  // it by the relative path "plan.md".
  testing::write_file(testing::tree() / "repo" / "plan.md", "# plan\n");
  struct Case {
    std::string name;
    std::vector<Json> rows;
    std::optional<std::string> registry_node;
    bool with_reader;
    // Keyed by PR number; what is left out reads as unread.
    std::map<std::int64_t, LiveAnswer> answers;
    std::string keep, notes;
    Kind work;
    // Counts the readings taken, so a case can prove that a recorded state made them needless.
    size_t reads;
    std::optional<std::string> settled;
  };
  const Json merged{{"merge_status", "merged"}};
  // In the first case both nodes are done, yet the session points to N1 and the registry to N2, so
  // the work must come out Unknown. In the case of three PRs, PR 1 is not open and PR 2 is open:
  // two readings are taken, N3 is never asked about, and the note for N1 remains beside the keep
  // reason. The in-review case has a recorded merge and still must not settle.
  const Case cases[] = {
      {"sources disagree", {node("N1", "done", {ran(s)}, merged), node("N2", "done", {})}, "N2", true, {},
       R"(NodeConflict { a: "sessions N1", b: "registry N2" })", "", Kind::Unknown, 0, std::nullopt},
      {"merged then closed", {node("N1", "done", {ran(s)}, merged), node("N2", "done", {ran(s)}, Json{{"merge_status", "closed"}})},
       std::nullopt, true, {}, R"(PrStateContradicts { node: "N2", detail: "merge_status: closed" })", "N1:merged",
       Kind::AllDone, 0, std::nullopt},
      {"one of three additional PRs open",
       {node("N1", "done", {ran(s)},
             Json{{"merge_status", "merged"},
                  {"additional_prs", Json::array({Json{{"url", "u1"}}, Json{{"url", "u2"}, {"merge_status", "merged"}},
                                                  Json{{"url", "u3"}, {"merge_status", "closed"}}})}})},
       std::nullopt, true, {}, R"(PrStateContradicts { node: "N1", detail: "additional_prs: 1 of 3 not recorded merged" })",
       "", Kind::AllDone, 0, std::nullopt},
      {"merged needs no live reading", {node("N1", "done", {ran(s)}, Json{{"merge_status", "merged"}, {"pr_number", 4}})},
       std::nullopt, true, {}, "none", "N1:merged", Kind::AllDone, 0, std::nullopt},
      {"no reader", {node("N1", "done", {ran(s)}, Json{{"pr_number", 4}})}, std::nullopt, false, {}, "none",
       "N1:unrecorded", Kind::AllDone, 0, std::nullopt},
      {"not executed or no PR number",
       {node("N1", "done", {Json{{"phase", "think"}, {"session_id", s}}}, Json{{"pr_number", 4}}),
        node("N2", "done", {ran(s)})},
       std::nullopt, true, {}, "none", "N1:unrecorded N2:unrecorded", Kind::AllDone, 0, std::nullopt},
      {"open on the second of three",
       {node("N1", "done", {ran(s)}, Json{{"pr_number", 1}}), node("N2", "done", {ran(s)}, Json{{"pr_number", 2}}),
        node("N3", "done", {ran(s)}, Json{{"pr_number", 3}})},
       std::nullopt, true, {{1, LiveAnswer::not_open}, {2, LiveAnswer::open}}, R"(OpenPr { node: "N2", pr: 2 })", "N1:gh",
       Kind::AllDone, 2, std::nullopt},
      {"unread", {node("N1", "done", {ran(s)}, Json{{"pr_number", 1}})}, std::nullopt, true, {}, "none", "N1:unread",
       Kind::AllDone, 1, std::nullopt},
      {"in review never settles", {node("N1", "in_review", {ran(s, true)}, Json{{"merge_status", "merged"}, {"pr_number", 1}})},
       std::nullopt, true, {}, "none", "", Kind::Working, 0, std::nullopt},
      {"in progress with a settled delivery",
       {node("N1", "in_progress", {ran(s, true)}, Json{{"merge_status", "merged"}, {"plan_path", "plan.md"}})},
       std::nullopt, true, {}, "none", "", Kind::Working, 0, "N1"},
      {"no merge record never settles", {node("N1", "in_progress", {ran(s, true)})}, std::nullopt, true, {}, "none", "",
       Kind::Working, 0, std::nullopt},
      {"a registry route reads its node's own status", {node("N7", "done", {}, merged)}, "N7", true, {}, "none",
       "N7:merged", Kind::AllDone, 0, std::nullopt},
      {"a route node the graph lacks", {node("N1", "done", {})}, "N9", true, {}, "none", "", Kind::Working, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const GraphRead view = graph_view_of(c.rows);
    state::RegistryEntry row;
    row.name = "worker";
    row.cwd = plan_dir;
    // Left empty in most cases, so that the session's own entries decide the route; N2, N7 and N9
    // test what the registry adds.
    row.node = c.registry_node;
    Reader reader;
    reader.answers = c.answers;
    // Without a reader an empty LiveReader is passed, which must give the note "unrecorded" and
    // not a failed call.
    const ProvenanceVerdict v = provenance_verdict(row, s, view, std::nullopt, c.with_reader ? reader.fn() : LiveReader{});
    EXPECT_EQ(keep_of(v), c.keep) << c.name;
    EXPECT_EQ(joined(v.notes), c.notes) << c.name;
    EXPECT_EQ(v.work.kind, c.work) << c.name;
    EXPECT_EQ(reader.asked.size(), c.reads) << c.name;
    // The directory must be the row's cwd, since that is what the reader gets along with the PR
    // number.
    for (const auto& [pr, dir] : reader.asked) EXPECT_EQ(dir, plan_dir) << c.name << ": asked in the row's directory";
    EXPECT_EQ(v.settled, c.settled) << c.name;
  }
}

TEST(Provenance, KeepReasonsShowTheirNameAndFields) {
  // A reason without fields shows its bare name; one with fields lists them in braces, with
  // strings quoted and numbers plain.
  EXPECT_EQ(gc::diagnostic(gc::keep::Operator{}), "Operator");
  EXPECT_EQ(gc::diagnostic(gc::keep::Active{42}), "Active { age_s: 42 }");
  EXPECT_EQ(gc::diagnostic(gc::keep::OpenWork{"N1", "in_progress"}), R"(OpenWork { node: "N1", status: "in_progress" })");
  // The label is a short phrase that leaves the fields out, so neither N1 nor 3 appears in it.
  EXPECT_EQ(gc::label(gc::keep::OpenPr{"N1", 3}), "open pr");
  EXPECT_EQ(gc::label(gc::keep::LiveClaim{"x"}), "live claim held");
  EXPECT_EQ(gc::label(gc::keep::Operator{}), "operator");
}

}  // namespace
}  // namespace jiv::gc_sweep
