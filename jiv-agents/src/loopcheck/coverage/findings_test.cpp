/*
 * Drives the finding rules with comments built in memory: first which findings remain after
 * replies and commits, then how fields are filled, then how two times are merged.
 */
#include "loopcheck/coverage/findings.h"

#include <gtest/gtest.h>

namespace jiv::loopcheck::coverage::findings {
namespace {

using Json = json_text::Json;

// Without reply_to the key is left out altogether, which makes the comment the start of a thread.
Json comment(std::int64_t id, const std::string& login, const std::string& body, const std::string& created,
             std::optional<std::int64_t> reply_to = std::nullopt) {
  Json c = {{"id", id}, {"user", {{"login", login}}}, {"body", body}, {"created_at", created},
            {"path", "src/a.cpp"}, {"line", 7}};
  if (reply_to) c["in_reply_to_id"] = *reply_to;
  return c;
}

const std::string kBadge = "![P1 Badge] null deref";
// One hour before kLater, so swapping the two turns a later commit into an earlier one.
const std::string kT0 = "2026-01-01T10:00:00Z";
const std::string kLater = "2026-01-01T11:00:00Z";

TEST(Findings, Addressed) {
  const std::vector<std::string> bots = {"chatgpt-codex-connector"};
  struct Case {
    const char* name;
    std::vector<Json> comments;
    std::vector<std::string> commits;
    std::string want;  // id:replied per unaddressed finding
  };
  // In "1:0;" finding 1 remains unanswered; in "1:1;" it was answered but not settled. The
  // earlier-commit case has the finding at 11:00 and the commit at 10:00, so the reply alone is
  // not enough.
  const Case cases[] = {
      {"no reply keeps it despite later commits", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kT0)}, {kLater},
       "1:0;"},
      {"human reply and a later commit", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kT0), comment(2, "alice", "done", kT0, 1)},
       {kLater}, ""},
      {"wontfix in any case", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kT0), comment(2, "alice", "WontFix: by design", kT0, 1)},
       {}, ""},
      {"bot reply is no reply", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kT0), comment(2, "helper[bot]", "wontfix: x", kT0, 1)},
       {kLater}, "1:0;"},
      {"unparseable commit date", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kT0), comment(2, "alice", "ok", kT0, 1)},
       {"yesterday"}, "1:1;"},
      {"earlier commit only", {comment(1, "chatgpt-codex-connector[bot]", kBadge, kLater), comment(2, "alice", "ok", kT0, 1)},
       {kT0}, "1:1;"},
      {"not a finding bot", {comment(1, "alice", kBadge, kT0)}, {}, ""},
      {"no badge", {comment(1, "chatgpt-codex-connector[bot]", "looks fine", kT0)}, {}, ""},
  };
  for (const Case& c : cases) {
    // The configured bot list is empty, so "helper[bot]" must be recognised as a bot from its
    // login alone.
    Unaddressed u = compute_unaddressed_findings(c.comments, c.commits, bots, {});
    std::string got;
    for (const auto& f : u.findings) got += std::to_string(f.id) + ":" + (f.replied ? "1" : "0") + ";";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Findings, FieldsAndLatest) {
  // The mixed-case login must match the lower-case configured name, and with two badges in the
  // body P1 must win.
  Json c = comment(5, "Gemini-Code-Assist[bot]", "badge/P1- and critical-priority.svg", kT0);
  c["line"] = nullptr;
  c["original_line"] = 42;
  c.erase("path");
  // Has no id and so gives no finding, yet its time is the later one and must still become
  // `latest`.
  Json no_id = comment(0, "gemini-code-assist", "![high]", kLater);
  no_id.erase("id");
  ::testing::internal::CaptureStderr();
  // The empty bot name must match nobody.
  Unaddressed u = compute_unaddressed_findings({c, no_id}, {}, {"", "gemini-code-assist"}, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "loop-check: skipping blocking finding with missing id (author=gemini-code-assist)\n");
  ASSERT_EQ(u.findings.size(), 1u);
  EXPECT_EQ(u.findings[0].severity, "P1");
  EXPECT_EQ(u.findings[0].line, 42);
  EXPECT_EQ(u.findings[0].path, "unknown");
  EXPECT_EQ(u.latest, kLater);
  EXPECT_EQ(compute_unaddressed_findings({}, {}, {"x"}, {}).latest, "none");
  EXPECT_EQ(blocking_severity("![critical] and ![high]"), "critical");
  // The badge text is case-sensitive: a small "b" does not count.
  EXPECT_EQ(blocking_severity("![P1 badge]"), std::nullopt);
}

TEST(Findings, MaxTs) {
  EXPECT_EQ(max_ts("none", kT0), kT0);
  EXPECT_EQ(max_ts(kLater, kT0), kLater);
  // 12:00 at +02:00 is 10:00 UTC, before 11:00 UTC, although it is greater as text.
  EXPECT_EQ(max_ts("2026-01-01T12:00:00+02:00", kLater), kLater);
  EXPECT_EQ(max_ts("", "none"), "none");
  // Neither side parses as a time, so text order decides.
  EXPECT_EQ(max_ts("abc", "abd"), "abd");
  EXPECT_EQ(max_ts("b", ""), "b");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::findings
