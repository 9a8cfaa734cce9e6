/*
 * Checks the drift reading from raw transcript text to page lines. Small builders write JSONL rows
 * in the shape Scan looks for, and the skill files they name are written under a test tree first,
 * since fold compares against the disk. The first two tests vary transcript and files, the next
 * two fix how harnesses and finished readings are reported, and the last runs reading() against a
 * prepared environment.
 */
#include "harness/skill_drift/skill_drift.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::skill_drift {
namespace {

using json_text::Json;
namespace fs = std::filesystem;

// One attachment row, ended by a line feed so that rows can be joined with + into a transcript.
std::string attachment(const std::string& ts, const std::vector<std::pair<std::string, std::string>>& skills) {
  Json row = Json::object();
  row["type"] = "attachment";
  row["timestamp"] = ts;
  row["attachment"] = {{"type", "invoked_skills"}, {"skills", Json::array()}};
  // The braced pairs become one object with two keys, pushed as a single element of the skills
  // array.
  for (const auto& [n, c] : skills) row["attachment"]["skills"].push_back({{"name", n}, {"content", c}});
  return row.dump() + "\n";
}

// The doubled braces matter: they make `content` an array holding one tool_use object, which is
// what Scan walks through.
std::string skill_call(const std::string& skill, bool sidechain) {
  Json row = {{"type", "assistant"},
              {"isSidechain", sidechain},
              {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Skill"}, {"input", {{"skill", skill}}}}})}}}};
  return row.dump() + "\n";
}

// Lays out the header, directory and blank line that Scan::value splits on. An empty `text` still
// leaves the blank line in place.
std::string carried(const fs::path& dir, const std::string& text) {
  return "Base directory for this skill: " + dir.string() + "\n\n" + text;
}

TEST(SkillDrift, CarriedSkillsAgainstTheirFiles) {
  fs::path root = testing::tree() / "skills";
  testing::write_file(root / "same/SKILL.md", "---\nname: same\n---\n\nStep one.\nStep two.\n");
  testing::write_file(root / "cut/SKILL.md", "Step one.\nStep two.\nStep three.\n");
  testing::write_file(root / "moved/SKILL.md", "Step one, reworded.\n");
  // Without front matter the file is taken untrimmed, so its two leading spaces stay, and carried
  // text starting at "Step" is not a prefix of it.
  testing::write_file(root / "indented/SKILL.md", "  Step one.\n");
  testing::write_file(root / "loaded/SKILL.md", "new text\n");
  testing::write_file(root / "side/SKILL.md", "new text\n");

  // The first attachment and the call to `same` come before the second attachment, which wipes
  // them; `same` must therefore still be counted. The entry `noblank` is cut to 40 bytes, 31 of
  // header and 9 of path, so no blank line follows its directory.
  std::string t = attachment("2026-01-01T00:00:00Z", {{"loaded", carried(root / "loaded", "old")}}) +
                  skill_call("same", false) +
                  attachment("2026-01-02T00:00:00Z",
                             {{"same", carried(root / "same", "Step one.\nStep two.")},
                              {"cut", carried(root / "cut", "Step one.\n\n[... skill content truncated for compaction]")},
                              {"moved", carried(root / "moved", "Step one.")},
                              {"indented", carried(root / "indented", "Step one.")},
                              {"gone", carried(root / "gone", "anything")},
                              {"loaded", carried(root / "loaded", "old")},
                              {"side", carried(root / "side", "old")},
                              {"short", "Base directory: x"},
                              {"noblank", carried(root / "same", "").substr(0, 40)}}) +
                  skill_call("loaded", false) + skill_call("side", true) + "{\"invoked_skills\": broken\n";
  // The last line names invoked_skills but is not valid JSON; it must change nothing.
  Json r = fold(t);
  EXPECT_EQ(r["compacted_at"], "2026-01-02T00:00:00Z");
  // Six are compared: same, cut, moved, indented, gone and side. `loaded` was loaded again after
  // the compaction, `short` lacks the header and `noblank` lacks the blank line.
  EXPECT_EQ(r["carried"], 6);
  std::vector<std::string> stale;
  for (const auto& s : r["stale"]) stale.push_back(s["name"].get<std::string>() + ":" + s["reason"].get<std::string>());
  // The order is that of the attachment. `moved` differs at its ninth character, a comma in the
  // file against a full stop in the carried text.
  EXPECT_EQ(stale, (std::vector<std::string>{"moved:text drift", "indented:text drift", "gone:file gone",
                                             "side:text drift"}));
  EXPECT_EQ(r["stale"][2]["file"], (root / "gone/SKILL.md").string());
}

// One transcript per case: what the pass keeps from it and the page lines.
TEST(SkillDrift, TranscriptShapes) {
  fs::path root = testing::tree() / "shapes";
  testing::write_file(root / "a/SKILL.md", "Alpha steps.\n");
  testing::write_file(root / "b/SKILL.md", "Beta steps.\n");
  testing::write_file(root / "open/SKILL.md", "---\nname: open\nAlpha steps.\n");
  const auto a = carried(root / "a", "Alpha steps.");
  const auto b_old = carried(root / "b", "Beta steps, retired.");
  struct Case {
    std::string name;
    std::string transcript;
    Json compacted_at;
    unsigned carried;
    std::vector<std::string> stale;
    std::string first_line;
  };
  std::string crlf = attachment("T1", {{"b", b_old}});
  // Puts the carriage return before the final line feed, giving a CRLF ending.
  crlf.insert(crlf.size() - 1, "\r");
  std::string no_ts = attachment("T1", {{"b", b_old}});
  // Swaps the four characters of the quoted "T1" for a bare number, so the row stays valid JSON
  // but its timestamp is no string.
  no_ts.replace(no_ts.find("\"T1\""), 4, "17");
  const std::string drift_line = "skill drift: b text carried since the T1 compaction no longer matches " +
                                 (root / "b/SKILL.md").string();
  // Rows meant to be rejected carry the timestamp T9, so accepting one by mistake would show up in
  // compacted_at as well as in the counts. In "loaded after" the count is 1 because b is skipped
  // and only a is compared.
  const Case cases[] = {
      {"no attachment", "{\"type\":\"user\"}\n" + skill_call("a", false), nullptr, 0, {},
       "skill drift: none (no compaction in this session)"},
      {"crlf line", crlf, "T1", 1, {"b"}, drift_line},
      {"timestamp not a string", no_ts, nullptr, 1, {"b"}, "skill drift: none (no compaction in this session)"},
      // The second compaction empties the loaded list: b loaded before it is compared again.
      {"two compactions", attachment("T0", {{"b", b_old}}) + skill_call("b", false) + attachment("T1", {{"b", b_old}}),
       "T1", 1, {"b"}, drift_line},
      {"loaded after", attachment("T1", {{"b", b_old}, {"a", a}}) + skill_call("b", false), "T1", 1, {},
       "skill drift: none (1 skill bodies carried since T1 match their files)"},
      {"loaded in a subagent", attachment("T1", {{"b", b_old}}) + skill_call("b", true), "T1", 1, {"b"}, drift_line},
      // A line naming invoked_skills is never read as a tool call.
      {"call mentioning invoked_skills",
       attachment("T1", {{"b", b_old}}) + skill_call("b", false).replace(1, 0, "\"note\":\"invoked_skills\","), "T1", 1,
       {"b"}, drift_line},
      {"skills not an array",
       attachment("T1", {{"b", b_old}}) +
           R"({"timestamp":"T9","attachment":{"type":"invoked_skills","skills":{"a":1}}})" + "\n",
       "T1", 1, {"b"}, drift_line},
      {"other attachment type",
       attachment("T1", {{"b", b_old}}) +
           R"({"timestamp":"T9","attachment":{"type":"invoked_skills_x","skills":[]},"x":"invoked_skills"})" + "\n",
       "T1", 1, {"b"}, drift_line},
      // An unclosed front matter leaves the whole file, which the carried text does not begin.
      {"unclosed front matter", attachment("T1", {{"open", carried(root / "open", "Alpha steps.")}}), "T1", 1,
       {"open"},
       "skill drift: open text carried since the T1 compaction no longer matches " +
           (root / "open/SKILL.md").string()},
  };
  for (const auto& c : cases) {
    const Json r = fold(c.transcript);
    EXPECT_EQ(r["compacted_at"], c.compacted_at) << c.name;
    EXPECT_EQ(r["carried"], c.carried) << c.name;
    std::vector<std::string> stale;
    for (const auto& s : r["stale"]) stale.push_back(s["name"]);
    EXPECT_EQ(stale, c.stale) << c.name;
    const auto page = lines({lead_checkin::Reading::of_value("skill_drift", r)});
    // Stops the test before page[0] is read from an empty vector.
    ASSERT_FALSE(page.empty()) << c.name;
    // Only the first line is compared; a drift case also yields a remedy line.
    EXPECT_EQ(page[0], c.first_line) << c.name;
  }
}

TEST(SkillDrift, HarnessesWithoutAttachmentsAreUnmeasured) {
  const std::pair<std::string, std::string> cases[] = {
      {"codex", "codex carries no invoked_skills attachments"},
      {"opencode", "the opencode transcript carries no invoked_skills attachments"},
      {"pi", "the pi transcript carries no invoked_skills attachments"},
  };
  for (const auto& [harness, reason] : cases) {
    // The text holds a real attachment that would give a compaction at T1 if folded, so an
    // unmeasured result shows that the harness name is decided on first.
    const lead_checkin::OwnTranscript found(attachment("T1", {}), std::nullopt, harness);
    const auto r = reading_of(lead_checkin::TranscriptOutcome{found});
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << harness;
    EXPECT_EQ(std::get<Json>(r), unmeasured_json(reason)) << harness;
  }
  const auto failed = reading_of(lead_checkin::TranscriptOutcome{std::string("no transcript found")});
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "no transcript found");
}

TEST(SkillDrift, LinesOfEachShape) {
  using lead_checkin::Reading;
  struct Case {
    Reading reading;
    std::vector<std::string> lines;
  };
  // The last row pairs a count of -1 with a stale entry that has no name: stale entries win over
  // the count, and the missing name prints as nothing, hence the double spaces. The row with
  // carried "5" also has no stale key, which must read as none stale.
  const Case cases[] = {
      {Reading::failed("skill_drift", "no session id resolved from the ambient environment"),
       {"READER FAILED skill_drift: no session id resolved from the ambient environment"}},
      {Reading::of_value("skill_drift", unmeasured_json("codex carries no invoked_skills attachments")),
       {"skill drift: unmeasured (codex carries no invoked_skills attachments)"}},
      {Reading::of_value("skill_drift", fold("")), {"skill drift: none (no compaction in this session)"}},
      {Reading::of_value("skill_drift", Json::parse(R"({"compacted_at":"T","carried":3,"stale":[]})")),
       {"skill drift: none (3 skill bodies carried since T match their files)"}},
      // A count made in this process is a signed integer; a negative one or another type prints 0.
      {Reading::of_value("skill_drift", Json{{"compacted_at", "T"}, {"carried", 4}, {"stale", Json::array()}}),
       {"skill drift: none (4 skill bodies carried since T match their files)"}},
      {Reading::of_value("skill_drift", Json{{"compacted_at", "T"}, {"carried", -2}, {"stale", Json::array()}}),
       {"skill drift: none (0 skill bodies carried since T match their files)"}},
      {Reading::of_value("skill_drift", Json{{"compacted_at", "T"}, {"carried", "5"}}),
       {"skill drift: none (0 skill bodies carried since T match their files)"}},
      {Reading::of_value("skill_drift", Json::parse(R"({"compacted_at":"T","carried":-1,"stale":[{"file":"/s/SKILL.md"}]})")),
       {"skill drift:  text carried since the T compaction no longer matches /s/SKILL.md",
        "  remedy: run the Skill tool with  again before you act on its steps; a step you remember from it may be "
        "retired."}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines({c.reading}), c.lines);
  // With no skill_drift reading the page gets no line at all, not a "none" line.
  EXPECT_TRUE(lines({Reading::of_value("other", Json(1))}).empty());
}

TEST(SkillDrift, ReadingOfTheOwnTranscriptByHarness) {
  fs::path home = testing::tree() / "codex";
  const std::string sid = "0b5e7a52-1f7c-4d3a-9a41-2f8e6c0d9b17";
  testing::write_file(home / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + sid + ".jsonl"), "{}\n");
  // Must stay in scope until reading() returns, since that call takes no argument and has to find
  // the session through the environment.
  testing::EnvScope env({{"CODEX_HOME", home.string()}, {"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", sid}});
  auto r = reading();
  ASSERT_TRUE(std::holds_alternative<Json>(r));
  // Comparing the dumped text also fixes the key order to the order of assignment in
  // unmeasured_json; sorted keys would put "carried" first.
  EXPECT_EQ(std::get<Json>(r).dump(),
            R"({"unmeasured":"codex carries no invoked_skills attachments","carried":null,"stale":[]})");
}

}  // namespace
}  // namespace jiv::skill_drift
