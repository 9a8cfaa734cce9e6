/*
 * Runs the page step as a series of passes over an in-memory folder, with the time handed in as
 * plain seconds. A Step keeps the folder, the block states, the close rows and the open items
 * between runs, so a case is a list of runs with edits to the file map in between. The usual path
 * is a page created at 1000, an edit first seen by the next run, and an answer read once that text
 * has stood for 120 s. The in-memory folder logs records, clears and notices and can be told to
 * fail at a chosen point. The last case repeats the file rules on a real directory.
 */
#include "needs/attention_arm/page_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/schema.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_arm::pass {
namespace {

namespace fs = std::filesystem;
using attention::AttentionItem;

/// An in-memory folder and the calls the step made.
class MemIo : public SinkIo {
 public:
  std::map<fs::path, std::string> files;
  // Reading one of these fails with not_found false even when `files` holds it, which sets it
  // apart from a path that is missing.
  std::set<fs::path> unreadable;
  std::set<fs::path> unwritable;
  bool rename_fails = false;
  std::optional<std::string> route_error;
  int record_failures = 0;  ///< the next this many records fail
  int clear_failures = 0;   ///< the next this many clears fail
  std::vector<std::string> records, clears, notices;
  int routes = 0;
  /// Runs before each read (to edit a page under the step).
  std::function<void(const fs::path&)> before_read;

  Result<std::string, ReadError> read(const fs::path& path) override {
    // Runs ahead of the lookup, so an edit made by the hook is already in the text this read
    // returns.
    if (before_read) before_read(path);
    if (unreadable.count(path)) return Err(ReadError{"Permission denied", false});
    auto it = files.find(path);
    if (it == files.end()) return Err(ReadError{"No such file or directory", true});
    return it->second;
  }
  Result<void, std::string> write_atomic(const fs::path& path, const std::string& text) override {
    if (unwritable.count(path)) return Err(std::string("Read-only file system"));
    files[path] = text;
    return {};
  }
  // A taken name is the value false and not an error, and the text already there is kept.
  Result<bool, std::string> create_new(const fs::path& path, const std::string& text) override {
    if (unwritable.count(path)) return Err(std::string("Read-only file system"));
    if (files.count(path)) return false;
    files[path] = text;
    return true;
  }
  Result<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    if (rename_fails || !files.count(from)) return Err(std::string("No such file or directory"));
    // An existing target is replaced without complaint, so the step has to find a free name
    // itself; a wrong choice shows up as a lost file.
    files[to] = files[from];
    files.erase(from);
    return {};
  }
  std::vector<fs::path> list_md(const fs::path& dir) override {
    std::vector<fs::path> out;
    // The map is ordered by path, which makes the listing repeatable. Direct children alone match,
    // so pages in `done` are not listed with the folder's own.
    for (const auto& [p, _] : files)
      if (p.parent_path() == dir && p.extension() == ".md") out.push_back(p);
    return out;
  }
  bool path_exists(const fs::path& path) override { return files.count(path) > 0; }
  Result<attention_route::Routing, std::string> route(const AttentionItem&) override {
    // Counted before the error is returned, so failed routings are in the total. The error stays
    // until a test takes it away.
    ++routes;
    if (route_error) return Err(*route_error);
    attention_route::Routing r;
    r.team = "alpha";
    r.lead = "lead-a";
    return r;
  }
  Result<std::string, std::string> record(const AttentionItem& item, const std::string& sink,
                                          const AnswerChoice& answer) override {
    // An entry reads id, sink, kind as a number, option, words: a tick on option 2 gives
    // "q-1|questions|1|2|". It is logged before the failure test, so the list counts attempts and
    // not successes.
    records.push_back(item.id + "|" + sink + "|" + std::to_string(static_cast<int>(answer.kind)) + "|" +
                      std::to_string(answer.option) + "|" + answer.words);
    if (record_failures > 0) {
      --record_failures;
      return Err(std::string("journal locked"));
    }
    // The same text comes back whatever the answer was. A page closed in the pass that recorded
    // its answer ends with this line.
    return std::string("Recorded: option 2 (questions)");
  }
  Result<std::string, std::string> clear(const std::string& id, const std::string& answer) override {
    // Logged ahead of the failure test as well, so the size of `clears` is the number of tries.
    clears.push_back(id + "|" + answer);
    if (clear_failures > 0) {
      --clear_failures;
      return Err(std::string("clear exited 1"));
    }
    return std::string("cleared");
  }
  bool notify(const std::string& subject, const std::string& body) override {
    notices.push_back(subject + "|" + body);
    return true;
  }
};

/// What the step printed on standard error while this lives.
class CapturedStderr {
 public:
  // The initializer uses buf_, which works because buf_ is declared before old_ and is therefore
  // built first.
  CapturedStderr() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  // The old buffer must go back before buf_ is destroyed, or std::cerr would write into a dead
  // object.
  ~CapturedStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

const fs::path kFolder = "/vault/questions";

// Everything but the id and kind is fixed, including three options with the texts "store 1" to
// "store 3", so the expected page names and answers can be written out in the tests.
AttentionItem question(std::string id = "q-1", std::string kind = "question") {
  AttentionItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.title = "Which store?";
  i.project = "alpha";
  i.created_at = "2026-12-31T10:00:00Z";
  i.node = "n-7";
  for (std::uint32_t n = 1; n <= 3; ++n) {
    attention::ItemOption o;
    o.n = n;
    o.text = "store " + std::to_string(n);
    i.options.push_back(o);
  }
  return i;
}

fs::path page_of(const AttentionItem& item) { return kFolder / *page_file_name(item); }

/// The page text with the option `n` ticked (0: none).
std::string ticked(const std::string& page, int n) {
  // A page without an open box for `n` comes back unchanged. The result can be passed in again to
  // tick a second option, and 0 is a plain copy.
  std::string out = page;
  const std::string box = "- [ ] " + std::to_string(n) + ". ";
  if (auto at = out.find(box); n && at != std::string::npos) out.replace(at, 5, "- [x]");
  return out;
}

/// The page as the operator leaves it: the text with words under the answer comment.
std::string with_words(const std::string& page, const std::string& words) { return page + words + "\n"; }

// Holds what outlives one pass. Calling run() again with a later time is the next pass over the
// same folder and memory, and a fresh Step is a fresh start.
struct Step {
  MemIo io;
  std::map<std::string, BlockState> state;
  std::map<std::string, attention::Closed> closed;
  std::vector<AttentionItem> items{question()};
  // `now` is in seconds, and the settle period is the real 120 s, so run times in the tests differ
  // by amounts chosen around that figure.
  PageTick run(std::uint64_t now) { return tick_pages(items, closed, kFolder, state, now, kSettleSecs, io); }
};

TEST(AttentionPageStep, OnlyOpenQuestionsAndPinsGetPagesAndTheIndexListsThem) {
  Step s;
  AttentionItem mine = question("mine-1", "mine");
  AttentionItem note = question("note-1");
  AttentionItem pin = question("p-1", "pin");
  pin.node.reset();
  pin.title = "Rotate keys";
  pin.created_at = "2026-12-31T11:00:00Z";
  AttentionItem slash = question("../up");
  AttentionItem dots = question("q-9");
  dots.node = "..";
  // Six items give two pages. The first is left out for its kind, and note-1 is of kind question,
  // so its id alone sets it apart. The last two are refused for a slash in the id and for ".." as
  // the node, and those refusals are noted.
  s.items = {mine, note, question(), pin, slash, dots};
  const PageTick t = s.run(1000);
  EXPECT_EQ(t.created, 2u);
  EXPECT_FALSE(t.outcome);
  EXPECT_EQ(t.notes, (std::vector<std::string>{"../up: unsafe page name", "q-9: unsafe page name"}));
  // The name is built from the date 2026-12-31 without dashes, the id, the title "Which store?" as
  // which-store, and the node. An item without a node gets "none".
  EXPECT_EQ(*page_file_name(question()), "20261231-q-1-which-store-n-7.md");
  EXPECT_EQ(*page_file_name(pin), "20261231-p-1-rotate-keys-none.md");
  std::vector<std::string> names;
  for (const auto& [p, _] : s.io.files) names.push_back(p.lexically_relative(kFolder).string());
  EXPECT_EQ(names, (std::vector<std::string>{"20261231-p-1-rotate-keys-none.md", "20261231-q-1-which-store-n-7.md",
                                             "questions.base", "questions.md"}));
  const std::string& index = s.io.files.at(kFolder / "questions.md");
  EXPECT_NE(index.find("## Open (2)"), std::string::npos) << index;
  EXPECT_NE(index.find("[[20261231-q-1-which-store-n-7|Which store?]] \u00b7 question \u00b7 lead-a"), std::string::npos);
  EXPECT_EQ(s.io.files.at(kFolder / "questions.base"), kQuestionsBase);
  // Routing is asked once for each page created and not for the items that were refused.
  EXPECT_EQ(s.io.routes, 2);

  // The next pass finds the pages: nothing is created again and nothing rewritten.
  const auto before = s.io.files;
  const PageTick again = s.run(1010);
  EXPECT_EQ(again.created, 0u);
  // This covers the index too: its text must not depend on the time of the pass, or it would be
  // rewritten each time.
  EXPECT_EQ(s.io.files, before);
  EXPECT_EQ(s.state.size(), 2u) << "both pages are watched from their first sighting";
}

TEST(AttentionPageStep, TheViewFileIsItsFixedText) {
  EXPECT_EQ(kQuestionsBase.size(), 1914u);
  // The digest fixes the text to the byte, so a change to the view definition needs a new size and
  // a new digest here.
  EXPECT_EQ(digest::hex(digest::sha256(kQuestionsBase)),
            "70b54168ae4dd4eba06d5f7e405ba340e3b2e06661090e41ce58ac19e95f1b6e");
  EXPECT_EQ(kQuestionsBase.substr(0, kQuestionsBase.find('\n')),
            "# GENERATED by the jiv attention arm - edits are overwritten.");
  EXPECT_NE(kQuestionsBase.find("  - type: table\n    name: Answered\n    filters:\n      and:\n"
                                "        - 'status != \"open\"'\n    limit: 50\n"),
            std::string::npos);
  EXPECT_EQ(kQuestionsBase.back(), '\n');
}

TEST(AttentionPageStep, AnAnswerIsReadOnlyAfterThePageSettled) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  const std::string fresh = s.io.files.at(page);
  // The edit goes straight into the map, as an editor would make it between two passes.
  s.io.files[page] = ticked(fresh, 2);
  s.run(1010);  // first sighting of the ticked text starts its wait
  EXPECT_TRUE(s.io.records.empty());
  // Changing only `updated` keeps the wait running.
  std::string touched = s.io.files.at(page);
  // Puts a new value on the `updated` line and pushes the old value onto a line of its own under
  // x_updated, leaving the body as it was.
  touched.replace(touched.find("updated: "), 9, "updated: 2027-01-01T00:00:00Z\nx_updated: ");
  s.io.files[page] = touched;
  s.run(1129);
  EXPECT_TRUE(s.io.records.empty()) << "119 s is not settled";
  // An edit of the body at 119 s starts the wait again.
  s.io.files[page] = touched + "\n";
  // Still at 1129, but this run sees the new body, so the wait counts from here: 1248 is 119 s and
  // 1249 is the first run at 120 s.
  s.run(1129);
  s.run(1248);
  EXPECT_TRUE(s.io.records.empty());
  const PageTick t = s.run(1249);
  ASSERT_EQ(s.io.records.size(), 1u);
  EXPECT_EQ(s.io.records[0], "q-1|questions|1|2|");
  // The record carries the option's number, while the clear carries its text.
  EXPECT_EQ(s.io.clears, (std::vector<std::string>{"q-1|store 2"}));
  EXPECT_EQ(t.created, 0u);
  EXPECT_EQ(t.recorded, 1u);
  EXPECT_EQ(t.moved, 1u);
  EXPECT_FALSE(t.outcome);
  EXPECT_FALSE(s.io.files.count(page));
  // In `done` the page is named by its question id alone, without the date, slug and node.
  const std::string closed = s.io.files.at(kFolder / "done" / "q-1.md");
  const auto parsed = attention_file::parse_page(closed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->front.status, "answered");
  EXPECT_EQ(parsed->front.answer, "store 2");
  EXPECT_EQ(parsed->front.recorded_by, "file_edit");
  EXPECT_TRUE(parsed->front.answered_at && !parsed->front.answered_at->empty());
  // Takes the last line of the page: the search starts before the final newline, so it finds the
  // one that ends the line above.
  EXPECT_EQ(closed.substr(closed.rfind("\n", closed.size() - 2) + 1), "Recorded: option 2 (questions)\n");
  // The entry goes with the page; it is needed no longer than the question is watched.
  EXPECT_TRUE(s.state.empty());
  const std::string& index = s.io.files.at(kFolder / "questions.md");
  EXPECT_NE(index.find("## Open (0)"), std::string::npos);
  EXPECT_NE(index.find("[[q-1|Which store?]] \u00b7 answered"), std::string::npos) << index;
}

TEST(AttentionPageStep, WhatEachAnswerRecords) {
  struct Case {
    const char* name;
    std::string kind;
    std::function<std::string(const std::string&)> edit;
    std::optional<std::string> cleared;  ///< none: nothing recorded
  } cases[] = {
      {"an option past the item's options", "question",
       [](const std::string& p) {
         std::string o = p;
         // The item has options 1 to 3, so 9 has no text to give and the recorded answer becomes
         // "option 9".
         o.replace(o.find("answer: \"\""), 10, "answer: \"9\"");
         return o;
       },
       "option 9"},
      {"words", "question", [](const std::string& p) { return with_words(p, "use the\nsecond one"); },
       "use the second one"},
      {"done on a question", "question", [](const std::string& p) { return with_words(p, "- [x] Done"); },
       std::nullopt},
      {"done on a pin", "pin",
       [](const std::string& p) {
         // A pin's page has a Done box, and ticking it is the pin's answer. The same line typed
         // into a question's page is not taken as one.
         std::string o = p;
         o.replace(o.find("- [ ] Done"), 5, "- [x]");
         return o;
       },
       "done"},
      {"nothing", "question", [](const std::string& p) { return p; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    s.items = {question("q-1", c.kind)};
    s.run(1000);
    const fs::path page = page_of(s.items[0]);
    s.io.files[page] = c.edit(s.io.files.at(page));
    // This run sees the edit and starts its wait; the run at 2000 is 999 s later, so what a page
    // yields there does not depend on settling.
    s.run(1001);
    const PageTick t = s.run(2000);
    if (c.cleared) {
      // For typed words the lines are joined with a space, so two lines under the answer comment
      // arrive as one.
      EXPECT_EQ(s.io.clears, (std::vector<std::string>{"q-1|" + *c.cleared}));
      EXPECT_EQ(t.moved, 1u);
    } else {
      EXPECT_TRUE(s.io.records.empty());
      EXPECT_TRUE(s.io.notices.empty());
      EXPECT_TRUE(s.io.files.count(page)) << "the page keeps waiting";
      // The entry stays, so the page keeps its place in the wait and a later edit can still be
      // read as the answer.
      EXPECT_EQ(s.state.count("q-1"), 1u);
    }
  }
}

TEST(AttentionPageStep, TwoTicksAreToldOncePerPageText) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  // Options 1 and 3 are both ticked. The text is first seen at 1001, told at 1200 and passed over
  // at 1300, since its notice has gone out.
  s.io.files[page] = ticked(ticked(s.io.files.at(page), 1), 3);
  s.run(1001);
  s.run(1200);
  s.run(1300);
  ASSERT_EQ(s.io.notices, (std::vector<std::string>{"Two options ticked|You ticked two options on Which store?. "
                                                    "Leave one ticked."}));
  // The third tick makes this a new text, which clears the memory of the notice. It is seen at
  // 1400 and told again at 1600.
  s.io.files[page] = ticked(s.io.files.at(page), 2);  // still two or more
  s.run(1400);
  s.run(1600);
  EXPECT_EQ(s.io.notices.size(), 2u);
  EXPECT_TRUE(s.io.records.empty());
}

TEST(AttentionPageStep, AClearThatKeepsFailingIsRetriedFiveTimesThenTold) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  s.io.files[page] = ticked(s.io.files.at(page), 1);
  s.run(1001);
  s.io.clear_failures = 100;
  CapturedStderr err;
  // The answer is recorded here and the first clear fails. The entry is then marked as recorded,
  // which is what makes later passes retry the clear alone.
  PageTick t = s.run(1200);
  EXPECT_EQ(t.recorded, 1u);
  EXPECT_TRUE(s.state.at("q-1").recorded);
  s.run(1230);  // retry 1
  // A pass that finds the text changed only takes the new key.
  s.io.files[page] += "\n";
  s.run(1260);
  // The first clear and one retry. The run at 1260 found a changed text and did not try the clear.
  EXPECT_EQ(s.io.clears.size(), 2u);
  // Seven runs, from 1290 to 1470, bring four more retries: with the first clear and the retry at
  // 1230 that makes six calls.
  for (std::uint64_t at = 1290; at < 1500; at += 30) s.run(at);
  EXPECT_EQ(s.io.clears.size(), 6u) << "the first clear and five retries, no sixth";
  // A retry never journals the answer a second time.
  EXPECT_EQ(s.io.records.size(), 1u);
  EXPECT_EQ(s.state.at("q-1").retries, 5u);
  // Each retry sends the answer kept in the block state and not a new reading of the page, which
  // was edited in the meantime.
  for (const auto& c : s.io.clears) EXPECT_EQ(c, "q-1|store 1");
  ASSERT_EQ(s.io.notices.size(), 1u);
  EXPECT_EQ(s.io.notices[0], "Answer could not be recorded|Which store?: the clear kept failing; the answer row is "
                             "durable, close it from a terminal.");
  const std::string text = err.text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("jiv-agents attention: clear retry failed: clear exited 1\n", at)) !=
                           std::string::npos;
       ++at)
    ++lines;
  // Six clears failed but five lines carry this wording, because the first failure is not a retry.
  EXPECT_EQ(lines, 5u);
  // After giving up the step leaves the page where it is, since the question is still open.
  EXPECT_TRUE(s.io.files.count(page));

  // A retry that succeeds closes the page with the recorded text.
  Step r;
  r.run(1000);
  r.io.files[page] = ticked(r.io.files.at(page), 1);
  r.run(1001);
  r.io.clear_failures = 1;
  r.run(1200);
  t = r.run(1230);
  EXPECT_EQ(t.moved, 1u);
  // The answer was counted by the pass at 1200 that recorded it, so the pass that clears it adds
  // nothing.
  EXPECT_EQ(t.recorded, 0u);
  const std::string closed = r.io.files.at(kFolder / "done" / "q-1.md");
  // This pass made no record, so the closing line is built from the stored answer and marked
  // "(file)".
  EXPECT_NE(closed.find("\nRecorded: store 1 (file)\n"), std::string::npos) << closed;
  EXPECT_TRUE(r.state.empty());
}

TEST(AttentionPageStep, AFailedRecordIsTriedAgainNextPass) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  s.io.files[page] = ticked(s.io.files.at(page), 3);
  s.run(1001);
  s.io.record_failures = 1;
  CapturedStderr err;
  PageTick t = s.run(1200);
  EXPECT_EQ(err.text(), "jiv-agents attention: record failed: journal locked\n");
  EXPECT_EQ(t.recorded, 0u);
  // The clear must wait for a durable record; clearing first would close the question with its
  // answer written nowhere.
  EXPECT_TRUE(s.io.clears.empty());
  EXPECT_FALSE(s.state.at("q-1").recorded);
  // The text has not changed, so the next pass tries again at once, 30 s later, without a new
  // settle wait.
  t = s.run(1230);
  EXPECT_EQ(t.recorded, 1u);
  EXPECT_EQ(s.io.records.size(), 2u);
  EXPECT_EQ(t.moved, 1u);
}

TEST(AttentionPageStep, AQuestionClosedElsewhereClosesItsPageFromTheCloseRow) {
  struct Case {
    attention::Closed row;
    std::string status;
    std::optional<std::string> answer;
    std::string by, line;
  } cases[] = {
      {{"yes", "2026-12-31T11:00:00Z", "jo", ""}, "answered", "yes", "jo", "Recorded: yes (jo)"},
      {{"", "2026-12-31T11:00:00Z", "", "stale"}, "closed", "stale", "unknown", "Recorded: stale (unknown)"},
      {{"", "", "", ""}, "closed", std::nullopt, "unknown", "Recorded: no answer recorded (unknown)"},
      {{"line one\r\nline two is long enough to be cut at forty", "t", "jo", ""}, "answered",
       "line one\r\nline two is long enough to be cut at forty", "jo",
       "Recorded: line one line two is long enough to be c (jo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Step s;
    s.run(1000);
    // The question leaves the open items while its close row appears, as happens when it is closed
    // by another way. The page then moves 10 s after its creation, with no settle wait and no
    // clear of its own.
    s.items.clear();
    s.closed["q-1"] = c.row;
    const PageTick t = s.run(1010);
    EXPECT_EQ(t.moved, 1u);
    EXPECT_TRUE(s.io.clears.empty());
    const std::string closed = s.io.files.at(kFolder / "done" / "q-1.md");
    const auto parsed = attention_file::parse_page(closed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->front.status, c.status);
    // The front matter keeps the whole answer with its line breaks; the closing line alone is
    // joined and cut to 40 characters, which ends the long case at "to be c".
    EXPECT_EQ(parsed->front.answer, c.answer);
    EXPECT_EQ(parsed->front.recorded_by, c.by);
    if (!c.row.ts.empty()) {
      EXPECT_EQ(parsed->front.answered_at, c.row.ts);
    }
    EXPECT_EQ(closed.substr(closed.rfind('\n', closed.size() - 2) + 1), c.line + "\n");
  }
  EXPECT_EQ(short_answer(""), "");
  // A newline at the end adds no trailing space.
  EXPECT_EQ(short_answer("a\nb\n"), "a b");
}

TEST(AttentionPageStep, HandClosedPagesMoveUncountedUnderFreeNames) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  const std::string open = s.io.files.at(page);
  std::string by_hand = open;
  // The page still belongs to an open question, but the operator has set its status by hand and
  // ticked nothing.
  by_hand.replace(by_hand.find("status: open"), 12, "status: answered");
  // Two names are taken beforehand, so the search must go past q-1 and q-1-2 to q-1-3.
  s.io.files[kFolder / "done" / "q-1.md"] = "older";
  s.io.files[kFolder / "done" / "q-1-2.md"] = "older";
  s.io.files[page] = by_hand;
  const PageTick t = s.run(1010);
  // `moved` counts pages the step closed itself, and this one was closed by hand.
  EXPECT_EQ(t.moved, 0u);
  EXPECT_EQ(t.created, 0u) << "a found page of the id holds back a new page, whatever its status";
  // The text is filed exactly as the operator left it, with no closing line or front matter added.
  EXPECT_EQ(s.io.files.at(kFolder / "done" / "q-1-3.md"), by_hand);
  EXPECT_TRUE(s.io.records.empty());
  EXPECT_TRUE(s.io.clears.empty());
  // Its id is now among the done ids: the still-open question gets no new page.
  const PageTick next = s.run(1020);
  // The id comes from the front matter of q-1-3.md, as the two older files have none. Without this
  // check a page filed by hand would be made anew on the next pass.
  EXPECT_EQ(next.created, 0u);
  EXPECT_FALSE(s.io.files.count(page));
}

TEST(AttentionPageStep, PagesLeftAloneAndTheirNotes) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  // A vanished question without a close row: the page stays, out of the index.
  s.items.clear();
  // No close row says how the question ended, so there is nothing to close the page with.
  PageTick t = s.run(1010);
  EXPECT_TRUE(s.io.files.count(page));
  EXPECT_NE(s.io.files.at(kFolder / "questions.md").find("## Open (0)"), std::string::npos);
  EXPECT_TRUE(s.state.empty()) << "the entry of a question no longer open is pruned";

  // Conflict markers are noted on every pass.
  s.items = {question()};
  s.io.files[page] = "<<<<<<< ours\n" + s.io.files.at(page);
  // Two runs with different times show that the note is repeated and not remembered as given.
  for (int i = 0; i < 2; ++i) {
    t = s.run(1020 + i);
    EXPECT_EQ(t.notes, (std::vector<std::string>{"skipped (conflict markers): 20261231-q-1-which-store-n-7"}));
  }
  // A page whose stem does not name its id is not the item's page.
  Step w;
  // The front matter claims q-1 but the file name does not contain it, so the question still gets
  // a page of its own.
  w.io.files[kFolder / "other.md"] = "---\nquestion_id: q-1\nkind: question\nstatus: open\n---\nbody\n";
  t = w.run(1000);
  EXPECT_EQ(t.created, 1u);
  // An unreadable page is an error note.
  w.io.unreadable.insert(kFolder / "other.md");
  t = w.run(1010);
  EXPECT_EQ(t.outcome, "error");
  EXPECT_EQ(t.notes, (std::vector<std::string>{"/vault/questions/other.md: read failed: Permission denied"}));
}

TEST(AttentionPageStep, APageEditedDuringTheCallIsNotClosed) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  s.io.files[page] = ticked(s.io.files.at(page), 1);
  s.run(1001);
  int reads = 0;
  // The second read of the page within one call is the check made before it is rewritten. The hook
  // changes the text at that moment, so it no longer equals what the step read first.
  s.io.before_read = [&](const fs::path& p) {
    if (p == page && ++reads == 2) s.io.files[page] += "operator was here\n";
  };
  const PageTick t = s.run(1200);
  EXPECT_EQ(t.outcome, "file_changed");
  EXPECT_TRUE(t.notes.empty());
  EXPECT_EQ(t.moved, 0u);
  EXPECT_NE(s.io.files.at(page).find("operator was here"), std::string::npos);
  // The record and the clear come before the page is closed, so a late edit stops the closing
  // alone and does not undo them.
  EXPECT_EQ(s.io.clears.size(), 1u) << "the question stays cleared";
}

TEST(AttentionPageStep, FailedWritesAndMovesAreNotedErrors) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  s.items.clear();
  s.closed["q-1"] = {"yes", "t", "jo", ""};
  // The page is meant to move by its close row, and the rename is the one step that fails.
  s.io.rename_fails = true;
  CapturedStderr err;
  PageTick t = s.run(1010);
  EXPECT_EQ(t.outcome, "error");
  // The note names the page, while the line on standard error gives the reason without the path.
  EXPECT_EQ(t.notes, (std::vector<std::string>{page.string() + ": move to done failed: No such file or directory"}));
  EXPECT_EQ(err.text(), "jiv-agents attention: move to done failed: No such file or directory\n");
  EXPECT_TRUE(s.io.files.count(page));

  Step w;
  // Two separate writes fail, and both appear in the notes: the first failure does not end the
  // step.
  w.io.unwritable.insert(page_of(question()));
  w.io.unwritable.insert(kFolder / "questions.base");
  t = w.run(1000);
  EXPECT_EQ(t.outcome, "error");
  EXPECT_EQ(t.notes, (std::vector<std::string>{page.string() + ": write failed: Read-only file system",
                                               "questions.base: write failed: Read-only file system"}));
}

TEST(AttentionPageStep, ARoutingFailureStopsNewPagesAndTheGeneratedFiles) {
  Step s;
  s.run(1000);
  const fs::path page = page_of(question());
  s.io.files[page] = ticked(s.io.files.at(page), 2);
  s.run(1001);
  const std::string index = s.io.files.at(kFolder / "questions.md");
  // Removed so that its absence after the run shows that the step did not write it.
  s.io.files.erase(kFolder / "questions.base");
  s.items = {question(), question("q-2"), question("q-3")};
  s.io.route_error = "attention_route: registry unreadable (boom)";
  s.io.routes = 0;
  const PageTick t = s.run(1200);
  // q-1 has its page and needs no routing, q-2 asks and fails, and q-3 is not tried.
  EXPECT_EQ(s.io.routes, 1) << "no item is routed after the first failure";
  EXPECT_EQ(t.created, 0u);
  EXPECT_EQ(t.moved, 1u) << "pages already there are still answered and closed";
  EXPECT_EQ(t.outcome, "routing_unreadable");
  EXPECT_EQ(t.notes, (std::vector<std::string>{"attention_route: registry unreadable (boom)"}));
  // With routing unreadable the index is kept as it stood, even though q-1 has since moved to
  // `done`.
  EXPECT_EQ(s.io.files.at(kFolder / "questions.md"), index);
  EXPECT_FALSE(s.io.files.count(kFolder / "questions.base"));
}

TEST(AttentionPageStep, GeneratedFilesTheOperatorOwnsAreLeftAlone) {
  Step s;
  // The text lacks the GENERATED mark, so it counts as the operator's own and is neither replaced
  // nor merged.
  s.io.files[kFolder / "questions.md"] = "my own index\n";
  PageTick t = s.run(1000);
  EXPECT_EQ(s.io.files.at(kFolder / "questions.md"), "my own index\n");
  EXPECT_EQ(s.io.files.at(kFolder / "questions.base"), kQuestionsBase);
  EXPECT_EQ(t.notes, (std::vector<std::string>{"questions.md is hand-authored; left alone"}));
  // Leaving the operator's file alone is worth a note on each pass but is no error.
  EXPECT_FALSE(t.outcome);
  t = s.run(1010);
  EXPECT_EQ(t.notes, (std::vector<std::string>{"questions.md is hand-authored; left alone"}));
  // A generated file is replaced when its text is stale, and a read failure is an error.
  s.io.files[kFolder / "questions.base"] = "# GENERATED old\n";
  s.io.unreadable.insert(kFolder / "questions.md");
  t = s.run(1020);
  // The trouble with the index does not keep the view file from being renewed in the same pass.
  EXPECT_EQ(s.io.files.at(kFolder / "questions.base"), kQuestionsBase);
  EXPECT_EQ(t.outcome, "error");
  // The index is listed among the pages too, so its read failure is noted twice.
  EXPECT_EQ(t.notes, (std::vector<std::string>{"/vault/questions/questions.md: read failed: Permission denied",
                                               "questions.md: read failed: Permission denied"}));
}

TEST(AttentionPageStep, DoneEntriesComeNewestAnsweredFirst) {
  Step s;
  s.items.clear();
  auto done = [&](const std::string& id, const std::string& at) {
    // The title is stored escaped, as "T &lt;a&gt;", and the index must show it as "T <a>".
    std::string front = "---\nquestion_id: " + id + "\nkind: question\nstatus: answered\ntitle: T &lt;" + id + "&gt;\n";
    if (!at.empty()) front += "answered_at: " + at + "\n";
    s.io.files[kFolder / "done" / (id + ".md")] = front + "answer: ok\n---\nbody\n";
  };
  done("a", "");
  done("b", "2026-12-30T10:00:00Z");
  done("c", "2026-12-31T10:00:00Z");
  // This time lacks the closing Z of c's and is expected right after c. The two without a time
  // come last, in the order of their names.
  done("d", "2026-12-31T10:00:00");
  done("e", "");
  s.run(1000);
  const std::string index = s.io.files.at(kFolder / "questions.md");
  std::vector<std::size_t> at;
  for (const char* stem : {"[[c|T <c>]]", "[[d|T <d>]]", "[[b|T <b>]]", "[[a|T <a>]]", "[[e|T <e>]]"})
    at.push_back(index.find(stem));
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << index;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << index;
}

TEST(AttentionPageStep, ARestoredItemsPageIsReadOnlyOnceChangedSinceTheRecovery) {
  const std::string batch(64, 'b');
  const auto store = event_store::try_store_path(provider_cap::questions_path(paths::AgentsHome::from_env().path()));
  ASSERT_TRUE(store);
  // The recovery data sits two levels above the event store's file, so the root is taken from the
  // store path and not written out.
  const fs::path root = store->parent_path().parent_path();
  const fs::path snapshot = "/saved/page.md";
  struct Case {
    const char* name;
    std::string batch;
    bool upper_digest;
    bool changed;
    bool recorded;
  } cases[] = {
      {"a batch id that is not 64 hex digits", "bbb", false, true, false},
      {"unchanged since the recovery", batch, false, false, false},
      {"changed since the recovery", batch, false, true, true},
      {"an upper-case digest", batch, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    s.run(1000);
    const fs::path page = page_of(question());
    // The saved text has option 1 ticked. The changed page has option 2 ticked instead, so either
    // way there is an answer to read, and what decides is whether the page differs from the
    // snapshot.
    const std::string saved = ticked(s.io.files.at(page), 1);
    s.io.files[page] = c.changed ? ticked(s.io.files.at(page), 2) : saved;
    s.io.files[snapshot] = saved;
    std::string sha = digest::hex(digest::sha256(saved));
    if (c.upper_digest)
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The list and the snapshot are put into the in-memory folder because the step reads them
    // through its io. The first entry has no source and must be passed over to reach the one whose
    // source is this page.
    s.io.files[root / "backups" / "state-recovery" / c.batch / "snapshots.json"] =
        R"([{"snapshot":"/x"},{"source":")" + page.string() + R"(","snapshot":")" + snapshot.string() +
        R"(","sha256":")" + sha + R"("}])";
    s.items[0].recovery_batch = c.batch;
    // Forgets the sighting at 1000, so the restored page is first met at 1001 and is 199 s old at
    // 1200, past the settle period.
    s.state.clear();
    s.run(1001);
    s.run(1200);
    // In the first and last case the page did change, so the batch id or the upper-case digest
    // alone is what holds the answer back.
    EXPECT_EQ(s.io.records.size(), c.recorded ? 1u : 0u);
    // A page left alone gets no block state; a read one records, closes and drops its entry.
    EXPECT_EQ(s.state.count("q-1"), 0u);
    EXPECT_EQ(s.io.files.count(page), c.recorded ? 0u : 1u);
  }
  // A restored item never gets a new page.
  Step fresh;
  fresh.items[0].recovery_batch = batch;
  EXPECT_EQ(fresh.run(1000).created, 0u);
}

TEST(AttentionPageStep, TheFileRulesHoldOnARealFolder) {
  const fs::path folder = jiv::testing::tree() / "vault" / "questions";
  RealIo io(jiv::testing::tree());
  // Replaces the routing alone with an empty one, so the case needs no team registry while the
  // reads, writes and renames stay real.
  struct Routed : RealIo {
    using RealIo::RealIo;
    Result<attention_route::Routing, std::string> route(const AttentionItem&) override {
      return attention_route::Routing{};
    }
  } routed(jiv::testing::tree());
  std::map<std::string, BlockState> state;
  std::vector<AttentionItem> items{question(), question("q-2")};
  PageTick t = tick_pages(items, {}, folder, state, 1000, kSettleSecs, routed);
  EXPECT_EQ(t.created, 2u);
  EXPECT_FALSE(t.outcome) << t.notes.size();
  const fs::path page = folder / *page_file_name(question());
  EXPECT_EQ(jiv::testing::read_file(folder / "questions.base"), kQuestionsBase);
  // Create-only: an operator's file under the page's name is kept.
  fs::remove(page);
  jiv::testing::write_file(page, "my notes\n");
  // The file has no front matter and is not the question's page, but it holds the name the page
  // would get, so nothing is created.
  t = tick_pages(items, {}, folder, state, 1010, kSettleSecs, routed);
  EXPECT_EQ(t.created, 0u);
  EXPECT_EQ(jiv::testing::read_file(page), "my notes\n");
  // A close row moves the other page into done by rename.
  const fs::path second = folder / *page_file_name(question("q-2"));
  const std::map<std::string, attention::Closed> closed{{"q-2", {"yes", "t", "jo", ""}}};
  // q-2 is missing from the open items and has a close row, which together send its page to
  // `done`.
  t = tick_pages({question()}, closed, folder, state, 1020, kSettleSecs, routed);
  EXPECT_EQ(t.moved, 1u);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_NE(jiv::testing::read_file(folder / "done" / "q-2.md").find("Recorded: yes (jo)"), std::string::npos);
  auto missing = io.read(folder / "nothing.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  auto dir = io.read(folder / "done");
  ASSERT_FALSE(dir);
  // A directory is there but cannot be read as a file, so it must not look like a missing page.
  EXPECT_FALSE(dir.error().not_found);
}

}  // namespace
}  // namespace jiv::attention_arm::pass
