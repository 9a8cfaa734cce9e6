// The held and answered questions over question pages on disk: the attention
// arm's items file (missing, not JSON, stale, naming no folder), the page
// filters, the row orders, the page lines with their quoted remedy commands and
// their cut, the one-line rule and the node id of a name.
#include "checkin/readers/questions.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::lead_answers::questions_testing {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Builder for a question page whose defaults form an open question of team "a" on node "x-1a2b",
// so a test spells out only what differs. Each setter assigns and then returns the object through
// the comma operator, which lets calls be chained.
struct PageSpec {
  std::string id_ = "q7", status_ = "open", team_ = "a", node_ = "x-1a2b";
  std::string extra_;  ///< more front matter lines
  PageSpec& id(std::string v) { return id_ = std::move(v), *this; }
  PageSpec& status(std::string v) { return status_ = std::move(v), *this; }
  PageSpec& team(std::string v) { return team_ = std::move(v), *this; }
  PageSpec& node(std::string v) { return node_ = std::move(v), *this; }
  PageSpec& extra(std::string v) { return extra_ = std::move(v), *this; }
};

// Team and node are quoted so that an empty value or one with a comma stays a plain string. The
// extra lines go inside the front matter, before the closing "---", so each must end with its own
// newline.
std::string page_text(const PageSpec& p) {
  return "---\nquestion_id: " + p.id_ + "\nstatus: " + p.status_ + "\ntitle: Which way?\nasked_at: "
         "2026-01-01T00:00:00Z\nteam: \"" + p.team_ + "\"\nnode: \"" + p.node_ + "\"\n" + p.extra_ + "---\nbody\n";
}

fs::path attention() { return t::tree() / "attention"; }
fs::path questions() { return t::tree() / "questions"; }

// The items list is left empty: the held reading takes only the time and the folder from this
// file, and the questions themselves from the pages.
void write_items(std::uint64_t as_of) {
  t::write_file(attention() / "items.json", "{\"as_of\":" + std::to_string(as_of) + ",\"items\":[],\"questions_dir\":" +
                                                 json_text::quote(questions().string()) + "}");
}

// Wraps a result as the named reading the line builders look up, keeping a failure as a failed
// reading.
std::vector<Reading> with(std::string_view name, const ValueOrError& v) {
  if (const Json* value = std::get_if<Json>(&v)) return {Reading::of_value(name, *value)};
  return {Reading::failed(name, std::get<std::string>(v))};
}

// For a result that is a value it returns the dumped value instead of throwing, so a failed
// comparison shows what came back.
std::string failure(const ValueOrError& v) {
  const std::string* text = std::get_if<std::string>(&v);
  return text != nullptr ? *text : "(a value: " + std::get<Json>(v).dump() + ")";
}

TEST(CheckinHeld, TheItemsFileMustBeFreshJsonNamingAQuestionsFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> items;  ///< none: no file
    std::string want;                  ///< the failure; empty: a value
  };
  const std::string dir = json_text::quote(questions().string());
  // The cases lie on both sides of the 600 second limit, and the two ends of the clock are covered
  // too: a time 50 s ahead counts as age 0, and a missing time makes the file as old as `kNow`
  // itself. An empty want means that a value is expected.
  const Case cases[] = {
      {"no file", std::nullopt, "the attention arm has not written items.json"},
      {"700 s old", "{\"as_of\":" + std::to_string(kNow - 700) + ",\"questions_dir\":" + dir + "}",
       "items.json is 700s old; the attention arm is not beating"},
      {"601 s old", "{\"as_of\":" + std::to_string(kNow - 601) + ",\"questions_dir\":" + dir + "}",
       "items.json is 601s old; the attention arm is not beating"},
      {"600 s old is fresh", "{\"as_of\":" + std::to_string(kNow - 600) + ",\"questions_dir\":" + dir + "}", ""},
      {"from the future", "{\"as_of\":" + std::to_string(kNow + 50) + ",\"questions_dir\":" + dir + "}", ""},
      {"no as_of", "{\"questions_dir\":" + dir + "}",
       "items.json is " + std::to_string(kNow) + "s old; the attention arm is not beating"},
      {"an empty folder name", "{\"as_of\":" + std::to_string(kNow) + ",\"questions_dir\":\"\"}",
       "items.json names no questions_dir"},
      {"a folder that is not there", "{\"as_of\":" + std::to_string(kNow) + ",\"questions_dir\":\"" +
                                         (t::tree() / "gone").string() + "\"}",
       "questions folder " + (t::tree() / "gone").string() + " unreadable: No such file or directory"},
  };
  // The folder must exist, or the fresh cases would fail on the listing instead of giving a value
  // with no rows.
  fs::create_directories(questions());
  for (const auto& c : cases) {
    // Removes the previous case's file, so the case without an items file does not read a
    // leftover. Removing a file that is not there is no error.
    fs::remove(attention() / "items.json");
    if (c.items) t::write_file(attention() / "items.json", *c.items);
    auto got = held_reading_in(attention(), "a", kNow);
    if (c.want.empty())
      EXPECT_TRUE(std::holds_alternative<Json>(got)) << c.what << ": " << failure(got);
    else
      EXPECT_EQ(failure(got), c.want) << c.what;
  }
}

// Only the start of the message is checked, because the rest is the parser's own text.
TEST(CheckinHeld, AnItemsFileThatIsNotJsonIsTheReadingsFailure) {
  t::write_file(attention() / "items.json", "{\"as_of\": 12,");
  const std::string got = failure(held_reading_in(attention(), "a", kNow));
  EXPECT_TRUE(got.starts_with("items.json unreadable: ")) << got;
}

// Takes one page through the whole held path, from the files on disk to the printed lines. The
// stem ends in the question id, which the page needs in order to be accepted.
TEST(CheckinHeld, TheTeamsOpenPagesGiveOneRemedyLineEach) {
  write_items(kNow - 5);
  t::write_file(questions() / "2026-01-01-q7.md", page_text(PageSpec()));
  auto lines = held_lines(with("held", held_reading_in(attention(), "a", kNow)));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "held: 1 question(s) for this team",
                       "  x-1a2b on question q7; answer with: jiv backlog decide x-1a2b \"<ruling>\" --question-id q7"}));
}

TEST(CheckinHeld, PageFiltersAndTheNodeOfAPage) {
  write_items(kNow);
  struct Page {
    std::string stem;
    std::string text;
  };
  // The pages copy this spec and change one thing each, so a page left out of the result can be
  // traced to that one difference.
  const PageSpec team = PageSpec().team("b, a");  // the scope a,b written another way
  // q1 to q3 must come through and the rest must not. q1 shows `blocks` winning over the default
  // node, and q3 has "none" in both places and becomes a null node. The others fail on status,
  // team, conflict marker, stem and missing front matter, in that order.
  const Page pages[] = {
      {"2026-01-01-q1", page_text(PageSpec(team).id("q1").extra("blocks: [x-00aa]\n"))},  // blocks first
      {"2026-01-01-q2", page_text(PageSpec(team).id("q2"))},
      {"2026-01-01-q3", page_text(PageSpec(team).id("q3").node("none").extra("blocks: [none]\n"))},  // no node
      {"2026-01-01-q4", page_text(PageSpec(team).id("q4").status("answered"))},
      {"2026-01-01-q5", page_text(PageSpec().id("q5").team(""))},
      {"2026-01-01-q6", page_text(PageSpec(team).id("q6")) + "<<<<<<< ours\n"},
      {"2026-01-01-q", page_text(PageSpec(team).id("q8"))},  // the stem does not name its id
      {"2026-01-01-q9", "no front matter\n"},
  };
  for (const auto& p : pages) t::write_file(questions() / (p.stem + ".md"), p.text);
  // The page is otherwise valid, so only its upper-case extension can keep it out.
  t::write_file(questions() / "2026-01-01-q10.MD", page_text(PageSpec(team).id("q10")));
  auto got = held_reading_in(attention(), "a,b", kNow);
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << failure(got);
  const Json& v = std::get<Json>(got);
  EXPECT_EQ(v.dump(), Json::parse(R"({"open":3,"rows":[
    {"node":"x-00aa","question_id":"q1","question":"Which way?","ts":"2026-01-01T00:00:00Z","epoch":1767225600},
    {"node":"x-1a2b","question_id":"q2","question":"Which way?","ts":"2026-01-01T00:00:00Z","epoch":1767225600},
    {"node":null,"question_id":"q3","question":"Which way?","ts":"2026-01-01T00:00:00Z","epoch":1767225600}]})")
                          .dump());
  // Heading plus three rows: q3 has no node, so its line offers the command that clears the
  // question instead of the one that decides a node.
  auto lines = held_lines(with("held", got));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "  question q3: the user answers it on the question board; if this team asked it: jiv inbox outstanding "
            "clear q3 --answer \"<answer>\" --authority team");
  // A page without a team is held for no lead with a scope.
  EXPECT_EQ(std::get<Json>(held_reading_in(attention(), "b", kNow))["open"], 0);
  // The one row is q5, whose empty team equals the empty scope; the other open pages belong to "b,
  // a".
  EXPECT_EQ(std::get<Json>(held_reading_in(attention(), "", kNow))["open"], 1);
}

// The rows are built by hand, without page files, so that the node text reaches `held_lines`
// unchanged.
TEST(CheckinHeld, PageTextInARemedyCommandIsQuotedAndItsControlsEscaped) {
  struct Case {
    std::string node;
    std::string want;
  };
  const Case cases[] = {
      {"x 1a2b", "  x 1a2b on question q7; answer with: jiv backlog decide 'x 1a2b' \"<ruling>\" --question-id q7"},
      {"$(touch /tmp/owned)", "  $(touch /tmp/owned) on question q7; answer with: jiv backlog decide "
                              "'$(touch /tmp/owned)' \"<ruling>\" --question-id q7"},
      {"it's", "  it's on question q7; answer with: jiv backlog decide 'it'\"'\"'s' \"<ruling>\" --question-id q7"},
      {"x\x1b]0;t\x07", "  x\\u{1b}]0;t\\u{7} on question q7; answer with: jiv backlog decide 'x\\u{1b}]0;t\\u{7}' "
                        "\"<ruling>\" --question-id q7"},
  };
  for (const auto& c : cases) {
    Json row = Json::object();
    row["node"] = c.node;
    row["question_id"] = "q7";
    Json value = Json::object();
    value["open"] = 1;
    value["rows"] = Json::array({row});
    auto lines = held_lines({Reading::of_value("held", value)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.want);
  }
}

// All 30 pages share one `asked_at`, so their epochs are equal and only the earlier sort by stem
// can produce the expected order.
TEST(CheckinHeld, EqualTimesKeepTheStemOrderAndTheLinesStopAtTwentyFive) {
  write_items(kNow);
  for (int i = 0; i < 30; ++i) {
    // Starting at 100 keeps every number at three digits, so the byte order of the stems is also
    // the numeric order.
    const std::string id = "q" + std::to_string(100 + i);
    t::write_file(questions() / ("2026-01-01-" + id + ".md"), page_text(PageSpec().id(id)));
  }
  auto got = held_reading_in(attention(), "a", kNow);
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << failure(got);
  const Json& rows = std::get<Json>(got)["rows"];
  ASSERT_EQ(rows.size(), 30u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["question_id"], "q" + std::to_string(100 + i));
  // One heading and 25 rows. The value itself still holds all 30, since the cut belongs to the
  // lines.
  EXPECT_EQ(held_lines(with("held", got)).size(), 26u);
}

// Fills the same members as `answered_from_pages`, so whole values can be compared by their dump.
Json answered_row(std::string node, std::string id, std::string answer, std::string ts, std::uint64_t epoch) {
  Json row = Json::object();
  row["node"] = node;
  row["question_id"] = id;
  row["question"] = "Which way?";
  row["answer"] = answer;
  row["ts"] = ts;
  row["epoch"] = epoch;
  return row;
}

TEST(CheckinAnswered, DecisionsForTheScopesNodesOldestFirstOnOneLine) {
  const std::string long_answer(250, 'y');
  // q2 stands second in the list but must come out first: without an `answered_at` it takes the
  // asking time, a day before q1's answer. Its team "zz" does not matter, because only the node is
  // tested. q3 has a node outside the set, q4 has none and q5 is still open.
  PageList pages = {
      {"q1", page_text(PageSpec().id("q1").status("answered").node("x-0001").extra("answer: \"go\\n  left\"\nanswered_at: 2026-01-02T00:00:00Z\n"))},
      {"q2", page_text(PageSpec().id("q2").status("answered").team("zz").node("x-0002").extra("answer: \"" + long_answer + "\"\n"))},
      {"q3", page_text(PageSpec().id("q3").status("answered").node("x-0003").extra("answer: out of scope\n"))},
      {"q4", page_text(PageSpec().id("q4").status("answered").node("none").extra("answer: no node\n"))},
      {"q5", page_text(PageSpec().id("q5").status("open").node("x-0001"))},
  };
  Json got = answered_from_pages(pages, {"x-0001", "x-0002"});
  Json want = Json::object();
  // The 250 letter answer is cut to 200 plus "...", and the line break and blanks in "go\n  left"
  // fold into one blank. The epochs lie 86400 seconds apart, one day.
  want["rows"] = Json::array({answered_row("x-0002", "q2", std::string(200, 'y') + "...", "2026-01-01T00:00:00Z",
                                           1767225600),
                              answered_row("x-0001", "q1", "go left", "2026-01-02T00:00:00Z", 1767312000)});
  EXPECT_EQ(got.dump(), want.dump());
}

TEST(CheckinAnswered, TheLinesCutAfterTwentyFiveRowsAndSayHowManyMore) {
  Json rows = Json::array();
  // Adding 10 keeps two digits in every id, so the nodes run from x-0010 to x-0039 and the first
  // row line shows x-0010.
  for (int i = 0; i < 30; ++i) rows.push_back(answered_row("x-00" + std::to_string(10 + i), "q", "yes", "", 0));
  Json value = Json::object();
  value["rows"] = rows;
  auto lines = answered_lines({Reading::of_value("answered", value)});
  // Heading, 25 rows and the closing line that counts the 30 - 25 = 5 rows left out.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "answered: 30 user decision(s) in scope");
  EXPECT_EQ(lines[1], "  x-0010 (q): yes");
  EXPECT_EQ(lines[26], "  ... 5 more rows cut");
  EXPECT_EQ(answered_lines({Reading::failed("answered", "team level unresolved")}),
            std::vector<std::string>{"READER FAILED answered: team level unresolved"});
  // An empty list gives the "none in scope" line, which must stay distinct from the failure line
  // checked just before.
  value["rows"] = Json::array();
  EXPECT_EQ(answered_lines({Reading::of_value("answered", value)}),
            std::vector<std::string>{"answered: none in scope"});
}

// Checks that the folder is resolved from the project path, first while it does not exist and then
// with one matching page in it.
TEST(CheckinAnswered, TheProjectsQuestionsFolderIsRead) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo / ".git");
  // No page folder yet: the listing's own failure.
  EXPECT_TRUE(failure(answered_reading(repo, {"x-0001"})).starts_with("questions folder ")) << failure(answered_reading(repo, {"x-0001"}));
  t::write_file(paths::space_dir(repo) / "questions" / "q1.md",
                page_text(PageSpec().id("q1").status("answered").node("x-0001").extra("answer: go\n")));
  auto got = answered_reading(repo, {"x-0001"});
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << failure(got);
  EXPECT_EQ(std::get<Json>(got)["rows"].size(), 1u);
}

TEST(CheckinAnswers, TheNodeIdInAName) {
  // A run needs 4 to 8 hex digits: "12" is too short and "123456789" too long. "x-12g4x-abcd"
  // needs a second search after the first run fails, and "x-ABCD" shows that the letter case is
  // kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"w-x-12", std::nullopt},        {"lead-x-00ff-2", "x-00ff"}, {"x-123456789", std::nullopt},
      {"x-12g4x-abcd", "x-abcd"},      {"tax-beef", "x-beef"},      {"worker-x-ABCD", "x-ABCD"},
      {"x-", std::nullopt},            {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(node_from_name(name), want) << name;
}

TEST(CheckinAnswers, TheOneLineRule) {
  // The bytes e2 80 83 are the em space U+2003, so Unicode white space folds like blanks, tabs and
  // line breaks, and nothing remains at either end.
  EXPECT_EQ(one_line("  a\n\tb \xe2\x80\x83 c  "), "a b c");
  EXPECT_EQ(one_line(std::string(200, 'z')), std::string(200, 'z'));
  // 201 two-byte letters take 402 bytes. A cut by bytes would keep only 100 of them, so this shows
  // that the limit counts characters.
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\xc3\xa9";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\xc3\xa9";
  EXPECT_EQ(one_line(accents), want + "...");
}

}  // namespace
}  // namespace jiv::lead_answers::questions_testing
