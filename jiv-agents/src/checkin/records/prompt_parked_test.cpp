// Parked-pane rows (their line, JSON form and order) and the announcement of
// workers newly parked since the previous beat.
#include "checkin/records/prompt_parked.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_checkin::testing_rows {
namespace {

using namespace jiv::lead_checkin::prompt_parked;

// Harness and rule id are fixed, so expected lines contain "claude", and "perm-menu" where the
// head is empty. Pass `std::nullopt` as the key for a prompt without a numbered menu.
ParkedRow parked(std::string holder, std::uint64_t pane, std::string head = "Allow edit?",
                 std::optional<std::string> key = std::string("1")) {
  return ParkedRow{std::move(holder), "claude", pane, "perm-menu", std::move(head), std::move(key)};
}

TEST(CheckinPromptParked, LinesQuoteTheAnswerKeyAndEscapeControlCharacters) {
  struct Case {
    ParkedRow row;
    std::string line;
  };
  const std::string w = "WAITING ON APPROVAL: ";
  const Case cases[] = {
      {parked("w1", 7), w + "w1 (claude) pane 7 Allow edit? - answer with: jiv mux pane send 7 --raw 1"},
      {parked("w1", 7, "", std::nullopt),
       w + "w1 (claude) pane 7 perm-menu - no numbered menu; focus or attach to answer"},
      {parked("w1", 7, "Run it?", "y.es_-2"), w + "w1 (claude) pane 7 Run it? - answer with: jiv mux pane send 7 --raw y.es_-2"},
      {parked("w1", 7, "Run it?", "1; rm -rf ~"),
       w + "w1 (claude) pane 7 Run it? - answer with: jiv mux pane send 7 --raw '1; rm -rf ~'"},
      {parked("w1", 7, "Run it?", "$(id)"), w + "w1 (claude) pane 7 Run it? - answer with: jiv mux pane send 7 --raw '$(id)'"},
      {parked("w1", 7, "Run it?", "it's"),
       w + "w1 (claude) pane 7 Run it? - answer with: jiv mux pane send 7 --raw 'it'\"'\"'s'"},
      {parked("w1", 7, "Run it?", "\x1b[B\r"),
       w + "w1 (claude) pane 7 Run it? - answer with: jiv mux pane send 7 --raw '\\u{1b}[B\\u{d}'"},
      {parked("w\n1", 3, "Allow\x1b]0;owned\x07 rm?\r\nnext", std::nullopt),
       w + "w\\u{a}1 (claude) pane 3 Allow\\u{1b}]0;owned\\u{7} rm?\\u{d}\\u{a}next - no numbered menu; focus or attach "
           "to answer"},
      {parked("w1", 3, "caf\xc3\xa9 \xc2\x9b", std::nullopt),
       w + "w1 (claude) pane 3 caf\xc3\xa9 \\u{9b} - no numbered menu; focus or attach to answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row.line(), c.line) << c.row.prompt_head;
}

TEST(CheckinPromptParked, JsonFormKeepsItsKeyOrder) {
  // Comparing the serialized text, not the parsed object, is what pins the key order.
  EXPECT_EQ(json_text::compact_dumps(parked("w1", 7).to_json()),
            R"({"holder":"w1","harness":"claude","pane_id":7,"rule_id":"perm-menu","prompt_head":"Allow edit?",)"
            R"("answer_key":"1","line":"WAITING ON APPROVAL: w1 (claude) pane 7 Allow edit? - answer with: jiv mux )"
            R"(pane send 7 --raw 1"})");
  // The key must be present and null; `at` would throw if it were left out.
  EXPECT_TRUE(parked("w1", 7, "", std::nullopt).to_json().at("answer_key").is_null());
}

TEST(CheckinPromptParked, RowsSortByHolderBytesThenPaneAndKeepTies) {
  // "B" is byte 0x42 and "a" is 0x61, so capitals come first. The two rows for pane 3 tie on
  // holder and pane and differ in their head alone, which shows whether the sort is stable.
  std::vector<ParkedRow> rows{parked("a", 7), parked("B", 1), parked("a", 3, "first"), parked("a", 3, "second")};
  sort_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.holder + "/" + std::to_string(r.pane_id) + "/" + r.prompt_head);
  EXPECT_EQ(order, (std::vector<std::string>{"B/1/Allow edit?", "a/3/first", "a/3/second", "a/7/Allow edit?"}));
}

TEST(CheckinPromptParked, ParkedWorkersAndLinesReadOnlyWellFormedRows) {
  // The numeric holder and line count for neither result, the row with only a line counts for
  // `lines` alone, and the bare "x" is no object and is skipped. The second "a" collapses in the
  // set.
  const auto v = Json::parse(R"({"rows":[{"holder":"a","line":"L1"},{"holder":1,"line":2},{"line":"L3"},"x",
                                         {"holder":"b"},{"holder":"a"}]})");
  EXPECT_EQ(parked_workers(&v), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(lines(v), (std::vector<std::string>{"L1", "L3"}));
  // An object under `rows` is not searched, even though it has a string holder of its own.
  const auto no_rows = Json::parse(R"({"rows":{"holder":"a"}})");
  EXPECT_TRUE(parked_workers(&no_rows).empty());
  EXPECT_TRUE(parked_workers(nullptr).empty());
  EXPECT_TRUE(lines(Json("x")).empty());
}

// The defaulted equality lets a whole list of sent notices be compared at once, order included.
struct Sent {
  std::string from, subject, body;
  bool operator==(const Sent&) const = default;
};

// The rows of one beat's data: its parked value and its listed rows.
Json beat_data(const std::vector<ParkedRow>& rows) {
  // Both keys get the same list, as `announce_entries` reads the holders from one and the lines
  // from the other. Tests that need the two to differ change `prompt_parked_rows` afterwards.
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  Json d = Json::object();
  d["scope"] = "a";
  d["prompt_parked"] = Json::object({{"rows", list}});
  d["prompt_parked_rows"] = list;
  return d;
}

TEST(CheckinPromptParked, OnlyNewlyParkedWorkersAreAnnouncedOncePerRow) {
  // Going from {a, b} to {b, c} leaves c as the only new holder: b is still parked, and a, which
  // has left, causes no notice.
  const auto before = beat_data({parked("a", 1), parked("b", 2)});
  auto now = beat_data({parked("b", 2), parked("c", 9, "Run?"), parked("c", 4, "", std::nullopt)});
  now["prompt_parked_rows"].push_back(Json::object({{"holder", "c"}}));  // no line: the holder is the body
  now["prompt_parked_rows"].push_back(Json::object({{"holder", "d"}}));  // not parked in the value: not new
  std::vector<Sent> sent;
  Announce record = [&](const std::string& f, const std::string& s, const std::string& b) -> Result<std::string, std::string> {
    sent.push_back({f, s, b});
    return std::string("m1");
  };
  std::ostringstream warn;
  announce_entries(now, &before, record, warn);
  EXPECT_EQ(warn.str(), "");
  // Pane 9 comes before pane 4 because notices follow the order of the rows; nothing sorts them on
  // the way.
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"jiv/prompt-parked", "waiting on approval: c", parked("c", 9, "Run?").line()},
                      {"jiv/prompt-parked", "waiting on approval: c", parked("c", 4, "", std::nullopt).line()},
                      {"jiv/prompt-parked", "waiting on approval: c", "c"},
                  }));

  sent.clear();
  // Now b is new as well: one row for b and three for c make four. The row for d stays out, since
  // d is missing from the parked value.
  announce_entries(now, nullptr, record, warn);
  EXPECT_EQ(sent.size(), 4u) << "without a previous beat every parked holder's rows are announced";
  sent.clear();
  // The same data on both sides leaves no fresh holder, so nothing is sent.
  announce_entries(now, &now, record, warn);
  EXPECT_TRUE(sent.empty()) << "a worker still parked is not announced again";
}

TEST(CheckinPromptParked, AnnouncementsCarryOneLineWithoutControlCharactersAndFailuresGoOn) {
  auto now = beat_data({parked("x", 1), parked("y", 2)});
  // The raw text is put in after the rows are built, because `ParkedRow::line` would have escaped
  // it already. This way the escaping in `announce_entries` itself is tested.
  now["prompt_parked_rows"][0]["line"] = "Allow\x1b[2J\nrm -rf?";
  now["prompt_parked_rows"][0]["holder"] = "x";
  std::vector<Sent> sent;
  Announce refuse_first = [&](const std::string& f, const std::string& s, const std::string& b) -> Result<std::string, std::string> {
    // The attempt is recorded before it is refused, so a size of 1 marks the first call and both
    // attempts are counted below.
    sent.push_back({f, s, b});
    if (sent.size() == 1) return Err(std::string("announce send: rate\nlimited"));
    return std::string("m2");
  };
  std::ostringstream warn;
  announce_entries(now, nullptr, refuse_first, warn);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "Allow\\u{1b}[2J\\u{a}rm -rf?");
  // The newline inside the refusal is escaped too, which keeps the warning on one line; the only
  // real newline is the one that ends it.
  EXPECT_EQ(warn.str(), "jiv-agents lead-checkin: prompt-parked announce failed: announce send: rate\\u{a}limited\n");
}

TEST(CheckinPromptParked, TheMailAnnouncementsRefusalIsReported) {
  // An agents home with no live session: the real announcement refuses.
  std::ostringstream warn;
  // Passing the stream explicitly lets the test read the warning, which the two-argument form
  // would write to standard error. Only the prefix is compared, as the rest is the mail code's own
  // wording.
  announce_entries(beat_data({parked("w1", 1)}), nullptr, announce_to_all(), warn);
  EXPECT_TRUE(warn.str().starts_with("jiv-agents lead-checkin: prompt-parked announce failed: ")) << warn.str();
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_rows
