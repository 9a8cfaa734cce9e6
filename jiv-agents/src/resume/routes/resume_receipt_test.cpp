/*
 * Checks the wording and the matching rules of resume_hint against receipts written by the real
 * receipt writer. Each test stores receipts under home() and then asks for a hint by name, short
 * id or session id. The cases cover a single match, the two notes, an ambiguous name and files
 * that must be passed over.
 */
#include "resume/routes/resume_receipt.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/receipt/receipt.h"

namespace jiv::resume_receipt {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path home() { return t::tree() / "agents-home"; }

// The short id is the first eight characters of the session, so kS1 gets "aaaa1111", which the
// tests can look up in either case.
receipt::ReapReceipt a_receipt(const std::string& row, const std::string& session, const std::string& cwd) {
  receipt::ReapReceipt r;
  r.row_name = row;
  r.short_id = session.substr(0, 8);
  r.harness = "claude";
  r.harness_session_id = session;
  r.cwd = cwd;
  r.created_at = "2026-12-01T00:00:00Z";
  r.reaped_at = "2026-12-02T00:00:00Z";
  r.resume = "claude --resume " + session;
  r.resume_argv = {"claude", "--resume", session};
  r.removed_by = "operator";
  r.removal_trigger = "rm";
  return r;
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
void write(const receipt::ReapReceipt& r) {
  auto ok = receipt::write_reap_receipt(home(), r);
  ASSERT_TRUE(ok) << ok.error().text;
}

const std::string kS1 = "aaaa1111-0000-4000-8000-000000000001";
const std::string kS2 = "bbbb2222-0000-4000-8000-000000000002";

TEST(ResumeHint, OneReceiptMatchedByNameShortIdOrSession) {
  write(a_receipt("Fixer", kS1, t::tree().string()));
  const std::string want =
      "jiv agents resume: {} has no registry row, but a retirement receipt preserves it.\n"
      "  harness: claude\n"
      "  session: " +
      kS1 + "\n  original cwd: " + t::tree().string() + "\n  resume: claude --resume " + kS1 + "\n";
  // The hint echoes the name as it was typed, with its case and spaces, while matching ignores
  // both. So the placeholder is replaced by the raw name.
  for (const std::string& name : std::vector<std::string>{"fixer", "  FIXER\t", "AAAA1111", kS1}) {
    auto hint = resume_hint(home(), name);
    ASSERT_TRUE(hint) << name;
    std::string expected = want;
    expected.replace(expected.find("{}"), 2, name);
    EXPECT_EQ(*hint, expected);
  }
  // A prefix of a row name is no match; the fields are compared whole.
  EXPECT_EQ(resume_hint(home(), "fixe"), std::nullopt);
}

TEST(ResumeHint, NotesAGoneCwdAndASeededSession) {
  auto r = a_receipt("gone", kS1, (t::tree() / "deleted").string());
  r.resume = "jiv agents spawn --resume " + kS1;
  // The first word "jiv" is what brings out the note on a seeded session, not the text in resume.
  r.resume_argv = {"jiv", "agents", "spawn", "--resume", kS1};
  write(r);
  auto hint = resume_hint(home(), "gone");
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->ends_with(
      "  note: the original cwd is gone; resume from a replacement checkout with the command below.\n"
      "  resume: jiv agents spawn --resume " +
      kS1 + "\n  note: this seeds a new session from the transcript on its recorded route; the session id changes.\n"))
      << *hint;
  // An empty cwd is never called gone.
  write(a_receipt("blank", kS2, ""));
  auto blank = resume_hint(home(), "blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->find("cwd is gone"), std::string::npos) << *blank;
}

TEST(ResumeHint, TwoSessionsOfOneNameAreAmbiguousUnlessTheSessionIsGiven) {
  write(a_receipt("twin", kS1, ""));
  write(a_receipt("twin", kS2, ""));
  auto both = resume_hint(home(), "Twin");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->starts_with("jiv agents resume: Twin has no registry row, and 2 retirement receipts match it:\n"))
      << *both;
  // Directory order is unspecified, so each session's line is looked for on its own and not at a
  // fixed place.
  EXPECT_NE(both->find("  " + kS1 + " (twin)\n"), std::string::npos);
  EXPECT_NE(both->find("  " + kS2 + " (twin)\n"), std::string::npos);
  EXPECT_TRUE(both->ends_with("  resume by the exact session id to disambiguate.\n"));
  auto one = resume_hint(home(), kS2);
  ASSERT_TRUE(one);
  EXPECT_NE(one->find("  session: " + kS2 + "\n"), std::string::npos) << *one;
}

// What is not a receipt is passed over without a word: other extensions, a
// file that does not parse, and a home with no receipts at all.
TEST(ResumeHint, WhatIsNotAReceiptIsSkipped) {
  EXPECT_EQ(resume_hint(home(), "x"), std::nullopt);
  write(a_receipt("real", kS1, ""));
  const fs::path dir = home() / "reap-receipts";
  std::string copy;
  // The test does not know the file name the writer picked. One receipt was written, so the loop
  // ends with its text in copy.
  for (const auto& f : t::files_under(dir)) copy = t::read_file(f);
  ASSERT_FALSE(copy.empty());
  t::write_file(dir / "claude-upper.JSON", copy);
  t::write_file(dir / "claude-tmp.json.tmp", copy);
  t::write_file(dir / "broken.json", "{\"row_name\": \"real\", ");
  t::write_file(dir / "wrong.json", "{\"row_name\": \"real\"}");
  // Had either copy been read as a receipt, two would match and the hint would open with a count
  // instead.
  auto hint = resume_hint(home(), "real");
  ASSERT_TRUE(hint);
  EXPECT_TRUE(
      hint->starts_with("jiv agents resume: real has no registry row, but a retirement receipt preserves it.\n"))
      << *hint;
}

}  // namespace
}  // namespace jiv::resume_receipt
