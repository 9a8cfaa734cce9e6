/*
 * Renders pages from small items and checks their text, then parses them again to check the front
 * matter. Answers are read from pages built by hand, so that one part can vary at a time, while
 * the closing and settling tests edit a rendered page as an operator would. The index test
 * compares whole lines for order, limits and cut-off texts. The builders at the top fill in just
 * what the tests need.
 */
#include "needs/attention/page_file.h"

#include <gtest/gtest.h>

#include "needs/attention/page_front.h"

#include <yaml-cpp/yaml.h>

namespace jiv::attention_file {
namespace {

// Most optional fields stay unset, so a test sees the fallbacks unless it sets the field itself.
attention::AttentionItem question(std::vector<attention::ItemOption> options = {}) {
  attention::AttentionItem i;
  i.id = "q-1";
  i.kind = "question";
  i.title = "Which store?";
  i.project = "alpha";
  i.created_at = "2026-12-31T10:00:00Z";
  i.options = std::move(options);
  return i;
}

attention::ItemOption option(std::uint32_t n, std::string text) {
  attention::ItemOption o;
  o.n = n;
  o.text = std::move(text);
  return o;
}

// Makes a page with the layout the reader expects. The front answer is put in quotes, so the
// default is an empty answer and the reader goes on to the ticks and words.
std::string with_answer_area(std::string options, std::string answer, std::string front_answer = "") {
  return "---\nquestion_id: q-1\nkind: question\nanswer: \"" + front_answer + "\"\n---\n\n# T\n\n## Options\n\n" +
         options + "\n## Answer\n\n<!-- Tick one option above, or write your answer below. -->\n" + answer;
}

TEST(AttentionPageFile, TitlesAndSlugsCannotBreakALink) {
  // The outer blanks go, the link characters are dropped from the middle, and the second line is
  // ignored.
  EXPECT_EQ(page_title("  Fix [[x|y]] now  \r\nsecond line"), "Fix xy now");
  EXPECT_EQ(page_title(std::string(200, 'a')), std::string(120, 'a'));
  // 121 characters are cut to 120. The last one kept takes two bytes, so a cut at 120 bytes would
  // split it.
  EXPECT_EQ(page_title(std::string(119, 'a') + "\xc3\xa9\xc3\xa9"), std::string(119, 'a') + "\xc3\xa9");
  EXPECT_EQ(page_slug("Hello, World! 2025"), "hello-world-2025");
  // The literal is in two parts because "b" and "e" are hex digits and would be read into the
  // escape. The dashes and the non-ASCII letter before the first ASCII letter leave no dash
  // behind.
  EXPECT_EQ(page_slug("--\xc3\x9c" "ber--"), "ber");
  EXPECT_EQ(page_slug("abcdefghijklmnopqrstuvw xyz"), "abcdefghijklmnopqrstuvw") << "cut right after a dash loses it";
  // With no dash near the limit, all 24 places are used.
  EXPECT_EQ(page_slug(std::string(40, 'b')), std::string(24, 'b'));
  EXPECT_EQ(option_letter(1), "a");
  EXPECT_EQ(option_letter(26), "z");
  EXPECT_EQ(option_letter(27), "27");
  EXPECT_EQ(option_letter(0), "0");
  EXPECT_EQ(fill_unknown("  "), "unknown");
  EXPECT_EQ(fill_unknown(" x "), " x ");
  // The ampersand stays as it is.
  EXPECT_EQ(escape_text("a<b>&c"), "a&lt;b&gt;&c");
}

TEST(AttentionPageFile, APinShowsItsActionAndAQuestionItsOptions) {
  attention::AttentionItem pin = question();
  pin.kind = "pin";
  pin.title = "Rotate [the] keys";
  const std::string p = render_page(pin, {});
  // The heading loses its brackets, while the action, which falls back to the title, keeps them.
  EXPECT_NE(p.find("# Rotate the keys\n\n## Action\n\nRotate [the] keys\n\n## Answer\n\n- [ ] Done\n"
                   "<!-- Tick Done, or write your answer below. -->\n"),
            std::string::npos)
      << p;
  pin.kind = "Pin";
  EXPECT_NE(render_page(pin, {}).find("<!-- Tick one option above"), std::string::npos) << "Pin is a question";

  const std::string bare = render_page(question(), {});
  // With no options and no context the answer section still closes the page.
  EXPECT_TRUE(bare.ends_with("\n## Answer\n\n<!-- Tick one option above, or write your answer below. -->\n"));
  auto front = parse_page(bare);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->front.recommend, "");
  // The key is there with an empty text; a missing key would not compare equal to it.
  EXPECT_EQ(front->front.answer, "");
  EXPECT_EQ(front->front.node, "none");
  EXPECT_EQ(front->front.session_name, "unknown");
  EXPECT_EQ(front->front.extra->size(), 0u);

  // Number 27 lies past "z", so its front matter key must be the number itself.
  attention::AttentionItem q = question({option(1, "Use SQLite"), option(27, "Use <files>")});
  q.options[0].next = "migrate";
  q.options[0].pros = {"fast", "small"};
  q.options[1].cons = {"racy"};
  q.recommendation = attention::Recommendation{1, "it is <there>", std::string("lock-in")};
  q.reversible = "yes";
  q.cost_if_wrong = "a day";
  q.meanwhile = "wait";
  // The harness is empty and the lead is just spaces, so both take the fallback path, to "unknown"
  // and "none".
  const std::string page = render_page(q, attention_route::Routing{"w1", "", std::nullopt, "e-1", "t", "  "});
  EXPECT_NE(page.find("\n## Options\n\n- [ ] 1. Use SQLite. Next: migrate. Pro: fast; small\n"
                      "- [ ] 27. Use &lt;files&gt;. Con: racy\n"),
            std::string::npos)
      << page;
  // The full stop after the downside comes from the renderer; the reversible line gets none.
  EXPECT_NE(page.find("\n## Context\n\nRecommended: 1, because it is &lt;there&gt;. Downside: lock-in.\n"
                      "Reversible: yes. Cost if wrong: a day\nMeanwhile: wait\n"),
            std::string::npos)
      << page;
  auto read = parse_page(page);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front.recommend, "a");
  EXPECT_EQ((*read->front.extra)["a"].as<std::string>(), "Use SQLite");
  // Option texts are escaped in the front matter as well as in the body.
  EXPECT_EQ((*read->front.extra)["27"].as<std::string>(), "Use &lt;files&gt;");
  EXPECT_EQ(read->front.harness, "unknown") << "a blank routing value still wins, then is unknown";
  EXPECT_EQ(read->front.session_name, "w1");
  EXPECT_EQ(read->front.epic, "e-1");
  EXPECT_EQ(read->front.lead, "none");
}

// Whatever an item holds, its page reads back into the front matter written.
TEST(AttentionPageFile, HostileItemTextCannotBreakThePage) {
  // The first option tries to start a new front matter block and a script tag; the second brings
  // link characters and a line feed.
  attention::AttentionItem q = question({option(1, "---\n<script>x</script>"), option(2, "[[x|y]]\nnext")});
  q.title = "--- [[x|y]] <script>\nsecond";
  // A second block with its own id stands in the body, where it must stay plain text and not
  // replace q-1.
  q.body = "---\nquestion_id: other\n---";
  const std::string page = render_page(q, {});
  auto read = parse_page(page);
  ASSERT_TRUE(read) << page;
  EXPECT_EQ(read->front.question_id, "q-1");
  EXPECT_EQ(read->front.title, "--- xy &lt;script&gt;");
  // The line feed and the leading dashes survive the trip through YAML as part of the value.
  EXPECT_EQ((*read->front.extra)["a"].as<std::string>(), "---\n&lt;script&gt;x&lt;/script&gt;");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(AttentionPageFile, TheAnswerIsReadFromFrontMatterTicksAndWords) {
  const std::string two = "- [ ] 1. A\n- [ ] 2. Use SQLite\n- [ ] 3. C\n";
  struct Case {
    const char* name;
    std::string page;
    // Each case varies the front matter answer, the option lines or the answer lines, and together
    // they fix which source wins when several are filled in.
    AttentionAnswer want;
  } cases[] = {
      {"front matter letter", with_answer_area(two, "", "b"), OptionAnswer{2}},
      {"front matter capital letter", with_answer_area(two, "", "B"), OptionAnswer{2}},
      {"front matter digit", with_answer_area(two, "", "3"), OptionAnswer{3}},
      {"two digits are words", with_answer_area(two, "", "12"), WordsAnswer{"12"}},
      {"unescaped words", with_answer_area(two, "", "a &lt;b&gt;"), WordsAnswer{"a <b>"}},
      {"one tick", with_answer_area("- [ ] 1. A\n  - [x] 2. Use SQLite\n", ""), OptionAnswer{2}},
      {"two ticks", with_answer_area("- [x] 1. A\n- [X] 2. B\n", ""), ConflictAnswer{}},
      {"two ticks beat Done and words", with_answer_area("- [x] 1. A\n- [x] 2. B\n", "- [x] Done\nwords\n"),
       ConflictAnswer{}},
      {"a tick beats words", with_answer_area("- [x] 2. B\n", "use the other one\n"), OptionAnswer{2}},
      {"Done beats a tick", with_answer_area("- [x] 2. B\n", "- [X] Done\n"), DoneAnswer{}},
      {"a tick of no number counts for nothing", with_answer_area("- [x] -1. A\n- [x] two. B\n", ""),
       Unanswered{}},
      {"two word lines joined, comment and record never read",
       with_answer_area(two, "first &lt;a&gt;\n- second\nRecorded: 2026 by x\n<!-- note -->\n- [ ] Done\n"),
       WordsAnswer{"first <a> second"}},
      {"nothing", with_answer_area(two, "\n\n"), Unanswered{}},
      {"no closing front matter line", "---\nquestion_id: q-1\n\n## Answer\n\nyes\n", Unanswered{}},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure message, since all cases share one check.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_page_answer(c.page), c.want);
  }
}

TEST(AttentionPageFile, AClosedPageKeepsItsKeysAndSkipsItsRecordLine) {
  attention::AttentionItem q = question({option(1, "A"), option(2, "B")});
  std::string page = render_page(q, {});
  // Ticks the second box as the operator would; both texts are eight characters long, so nothing
  // else moves.
  page.replace(page.find("- [ ] 2."), 8, "- [x] 2.");
  const std::string closed = close_page(page, "answered", "option 2", "2026-12-31T11:00:00Z", "file_edit",
                                        "Recorded: option 2 by file_edit");
  EXPECT_TRUE(closed.ends_with("\n\nRecorded: option 2 by file_edit\n")) << closed;
  auto read = parse_page(closed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front.status, "answered");
  EXPECT_EQ(read->front.answer, "option 2");
  EXPECT_EQ(read->front.recorded_by, "file_edit");
  // The option texts are not arguments of close_page, so they must come through from the parsed
  // page.
  EXPECT_EQ((*read->front.extra)["b"].as<std::string>(), "B");
  // Option 2 is also ticked in the body, yet the recorded text is longer than one character and
  // comes back as words.
  EXPECT_EQ(read_page_answer(closed), (AttentionAnswer{WordsAnswer{"option 2"}})) << "the front matter answer stands";
  const std::string cleared = close_page(closed, "closed", "", "", "", "Recorded: closed");
  EXPECT_FALSE(parse_page(cleared)->front.answer.has_value()) << "an empty text removes the key";
  // The front matter is never closed, so the page cannot be parsed and must come back byte for
  // byte.
  const std::string broken = "---\nquestion_id: q-1\nno end";
  EXPECT_EQ(close_page(broken, "answered", "x", "t", "r", "Recorded: x"), broken);
}

TEST(AttentionPageFile, TheSettleKeyMovesWithTheBodyAndTheAnswerOnly) {
  const std::string page = render_page(question({option(1, "A")}), {});
  const auto key = settle_key(page);
  std::string updated = page;
  // Puts "2027-" in front of the old value, so that one key changes and the page still parses.
  updated.replace(updated.find("updated: "), std::string("updated: ").size(), "updated: 2027-");
  EXPECT_EQ(settle_key(updated), key) << "another key changing does not move it";
  std::string answered = page;
  // Replaces the empty answer with "a", leaving the body untouched; the settle key must move while
  // the body hash stays.
  answered.replace(answered.find("answer: \"\""), std::string("answer: \"\"").size(), "answer: a");
  EXPECT_NE(settle_key(answered), key);
  EXPECT_EQ(body_hash(answered), body_hash(page));
  std::string edited = page + "more words\n";
  EXPECT_NE(settle_key(edited), key);
  // An empty page is hashed as whole text, and FNV-1a over no bytes gives its starting value.
  EXPECT_EQ(body_hash(""), 0xcbf29ce484222325ull);
}

TEST(AttentionPageFile, TheIndexListsOpenPagesNewestFirstAndTwentyDone) {
  // Both headings stay when there is nothing to list, and the open count reads 0.
  EXPECT_EQ(render_index({}, {}),
            "---\njiv_generated: questions-index\n---\n"
            "<!-- GENERATED by the jiv attention arm - edits are overwritten. -->\n\n"
            "## Open (0)\n\n\n## Done\n\n");
  // Given oldest first, so the expected order below proves the sort. One entry has blocks and one
  // has none, which covers the line with and without that part.
  std::vector<IndexEntry> open = {
      {"s-old", "q-1", "Old", "question", {}, "lead-a", "2026-01-01"},
      {"s-new", "q-2", "New", "pin", {"n-1", "n-2"}, "none", "2026-02-01"},
  };
  // Five more than the index shows: d-0 to d-19 must appear and d-20 must not. The answers of 70
  // characters also test the cut to 60.
  std::vector<DoneEntry> done;
  for (int i = 0; i < 25; ++i)
    done.push_back({"d-" + std::to_string(i), "q", "T", "answered", "2026-12-31T10:00:00Z", std::string(70, 'x')});
  const std::string index = render_index(open, done);
  EXPECT_NE(index.find("## Open (2)\n\n- [[s-new|New]] \u00b7 pin \u00b7 blocks n-1, n-2 \u00b7 none\n"
                       "- [[s-old|Old]] \u00b7 question \u00b7 lead-a\n"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("- [[d-0|T]] \u00b7 answered 2026-12-31 \u00b7 " + std::string(60, 'x') + "\n"),
            std::string::npos);
  EXPECT_NE(index.find("[[d-19|"), std::string::npos);
  EXPECT_EQ(index.find("[[d-20|"), std::string::npos);
}

}  // namespace
}  // namespace jiv::attention_file
