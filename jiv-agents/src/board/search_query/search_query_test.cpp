// The query language read for nodes and for feed events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "board/search_query/search_query.h"
#include "base/json_text/json_text.h"

namespace jiv::search_query {
namespace {

// 2026-10-01T00:00:00Z, the clock every case parses with.
constexpr int64_t kNow = 1790812800;
// The last second of a day is 86399 past its first, since date bounds are inclusive; kSep20 + 11 *
// kDay equals kNow.
constexpr int64_t kDay = 86400;
// 2026-09-20T00:00:00Z
constexpr int64_t kSep20 = 1789862400;

// An absent bound prints as "_", which keeps an open end apart from a bound of 0, the first second
// of 1970.
std::string opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "_"; }
// The stream's default format keeps expectations short: 1e3 prints as "1000" and 2.5 as "2.5",
// where std::to_string would add six decimals. It shows six significant digits, so two numbers
// that differ only beyond those render alike.
std::string optf(const std::optional<double>& v) {
  if (!v) return "_";
  std::ostringstream s;
  s << *v;
  return s.str();
}
// The double converts to an engaged optional here, so a plain bound shares the format of an upper
// one and cannot come out as "_".
std::string num(double v) { return optf(v); }

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when Cmp grows. The return after the switch serves values outside the enumerators.
const char* cmp(Cmp c) {
  switch (c) {
    case Cmp::Gt: return ">";
    case Cmp::Ge: return ">=";
    case Cmp::Lt: return "<";
    case Cmp::Le: return "<=";
    case Cmp::Eq: return "=";
  }
  return "?";
}

// One line per parse, so a table can state the whole structure it expects.
std::string render(const Parsed& p) {
  // Groups print as "[...]" joined by " & ", terms within a group by " | ", and the alternatives
  // of one term by ",". For "a b | c d" that gives "[bare(a)] & [bare(b) | bare(c)] & [bare(d)]",
  // which shows the '|' joining only its two neighbours.
  std::string out;
  for (const auto& g : p.groups) {
    // Each finished group adds at least its brackets, so `out` is empty only before the first one.
    if (!out.empty()) out += " & ";
    std::string group;
    for (const auto& t : g) {
      if (!group.empty()) group += " | ";
      // The negation belongs to the term, not to one predicate, so "!" is written once in front of
      // the whole list. In "[!value(status=ready),value(status=idea)]" it covers both
      // alternatives.
      if (t.negated) group += "!";
      std::string preds;
      for (const auto& pr : t.preds) {
        if (!preds.empty()) preds += ",";
        // The generic lambda is compiled once for each alternative of Pred, and the visit runs the
        // one that matches the value held.
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              // The branches must be `if constexpr`, because each reads members that the other
              // predicate types lack. The last else takes whatever type is left, now NodeIdPred,
              // so a new alternative needs its own branch before it.
              if constexpr (std::is_same_v<T, ValuePred>)
                preds += "value(" + x.key + "=" + x.value + (x.exact ? ",exact" : "") + ")";
              else if constexpr (std::is_same_v<T, TextPred>)
                preds += "text(" + x.key + "=" + x.value + ")";
              else if constexpr (std::is_same_v<T, FlagPred>)
                preds += "flag(" + x.key + "=" + x.value + ")";
              else if constexpr (std::is_same_v<T, DatePred>)
                preds += "date(" + x.key + "," + opt(x.lo) + "," + opt(x.hi) + ")";
              else if constexpr (std::is_same_v<T, NumPred>)
                preds += "num(" + x.key + cmp(x.op) + num(x.bound) + "," + optf(x.upper) + ")";
              else if constexpr (std::is_same_v<T, AgePred>)
                preds += "age(" + std::string(cmp(x.op)) + num(x.bound) + "," + optf(x.upper) + ")";
              else if constexpr (std::is_same_v<T, BarePred>)
                preds += "bare(" + x.word + (x.exact ? ",exact" : "") + ")";
              else if constexpr (std::is_same_v<T, SessionIdPred>)
                preds += "sid(" + x.prefix + ")";
              else
                preds += "node(" + x.id + ")";
            },
            pr);
      }
      // Predicates are collected apart from the group so that the "," test looks at this term
      // alone and not at the terms before it.
      group += preds;
    }
    out += "[" + group + "]";
  }
  // The sort stands outside the groups and brings its own leading space. A query of sort words
  // alone therefore renders as " sort=title", with nothing before the space.
  if (p.sort) out += " sort=" + *p.sort;
  return out;
}

// Shortens the table rows, which spell date bounds as arithmetic on kNow and kSep20 instead of as
// finished numbers.
std::string d(int64_t v) { return std::to_string(v); }

// One string holds either outcome, so a query that is accepted where a refusal is expected, or the
// reverse, fails in the same comparison as a wrong structure.
struct Case {
  std::string query;
  bool events;
  std::string want;  // the rendering, or "error: ..." for the refusal line
};

// Pins the grammar through the rendered structure, without matching any rows. A change to the
// rendering format therefore touches the expectations here even when parsing stays the same.
TEST(Parse, TableOfQueries) {
  // Date rows show how operators become inclusive bounds. The day 2026-09-20 starts at 1789862400,
  // so the plain value spans 1789862400 to 1789948799, ">" starts at 1789862401 and "<" ends at
  // 1789862399. A range runs to the last second of its final day. A relative age such as "-7d"
  // without an operator sets only the lower bound, kNow - 604800, and leaves the upper one open,
  // while "=-7d" sets both to that second.
  const std::vector<Case> cases = {
      // Empty and blank queries keep every row.
      {"", false, ""},
      {" \t\n\v\f\r\u00a0\u2003", false, ""},
      // One negated term with two alternatives.
      {"-s:ready,idea", false, "[!value(status=ready),value(status=idea)]"},
      {"--s:ready", false, "[!value(status=ready)]"},
      // '|' binds tighter than the space, with or without spaces around it.
      {"a|b", false, "[bare(a) | bare(b)]"},
      {"a | b", false, "[bare(a) | bare(b)]"},
      {"a |b", false, "[bare(a) | bare(b)]"},
      {"a b | c d", false, "[bare(a)] & [bare(b) | bare(c)] & [bare(d)]"},
      {"| a", false, "error: stray '|'"},
      {"a | | b", false, "error: stray '|'"},
      {"a ||b", false, "error: stray '|'"},
      {"a |", false, "error: stray '|'"},
      // A sort word makes no group and leaves a pending '|' pending.
      {"sort:priority | a", false, "error: stray '|'"},
      {"a | sort:id", false, "error: stray '|'"},
      {"x | sort:priority a", false, "[bare(x) | bare(a)] sort=priority"},
      {"sort:id sort:votes", false, " sort=encounters"},
      {"-sort:created-desc", false, " sort=-created_at"},
      {"sort:\"title\"", false, " sort=title"},
      {"sort:\"lead-desc\"", false, " sort=-lead"},
      {"sort:", false, "error: unknown sort ''; known: created, updated, votes, priority, id, title, status, size, lead"},
      {"sort:-desc", false,
       "error: unknown sort '-desc'; known: created, updated, votes, priority, id, title, status, size, lead"},
      {"sort:Votes-desc", false,
       "error: unknown sort 'Votes-desc'; known: created, updated, votes, priority, id, title, status, size, lead"},
      {"sort:a,b", false, "error: unknown sort 'a,b'; known: created, updated, votes, priority, id, title, status, size, lead"},
      // Keys are case-sensitive; the suggestion is the nearest name, first in table order on a tie.
      {"S:ready", false, "error: unknown key 'S:'; did you mean 's:'?"},
      {"stat:x", false, "error: unknown key 'stat:'; did you mean 'status:'?"},
      {"Tag:x", false, "error: unknown key 'Tag:'; did you mean 'tag:'?"},
      {"statu:x", false, "error: unknown key 'statu:'; did you mean 'status:'?"},
      {"zz:x", false, "error: unknown key 'zz:'; did you mean 'z:'?"},
      {"Reason:x", true, "error: unknown key 'Reason:'; did you mean 'reason:'?"},
      // Domains, both ways, quoting the key as typed and its canonical name.
      {"reason:x", false, "error: 'reason:' (reason) does not apply to nodes"},
      {"k:question", false, "error: 'k:' (kind) does not apply to nodes"},
      {"sort:id", true, "error: 'sort:' (sort) does not apply to feed events"},
      {"s:ready", true, "error: 's:' (status) does not apply to feed events"},
      {"reason:Quota", true, "[text(reason=quota)]"},
      // Values.
      {"s:", false, "error: 'status:' needs a value"},
      {"s:,,", false, "error: 'status:' needs a value"},
      {"s:,Ready,,", false, "[value(status=ready)]"},
      {"k:node_shipped", true, "[value(kind=node shipped)]"},
      {"s:\"ready\"", false, "[value(status=ready,exact)]"},
      {"s:\"\"", false, "[value(status=,exact)]"},
      {"title:\"a,b\"", false, "[text(title=a,b)]"},
      {"title:\"a b\" x", false, "[text(title=a b)] & [bare(x)]"},
      {"body:\"Two Words\"", false, "[text(details=two words)]"},
      {"is:\"Open\",blocked", false, "[flag(is=open),flag(is=blocked)]"},
      {"title:ÉTÉ", false, "[text(title=été)]"},
      {"title:a:b", false, "[text(title=a:b)]"},
      {"\"x:y\"", false, "[bare(x:y,exact)]"},
      {"\"a b\" c", false, "[bare(a b,exact)] & [bare(c)]"},
      {"\"a", false, "error: unterminated quote"},
      {"title:\"a", false, "error: unterminated quote"},
      // Bare words and their shapes.
      {":x", false, "[bare(:x)]"},
      {"Hello", false, "[bare(hello)]"},
      {"-word", false, "[!bare(word)]"},
      {"a-b", false, "[bare(a-b)]"},
      {"ab-12cd", false, "[node(ab-12cd)]"},
      {"abcdefgh-12345678", false, "[node(abcdefgh-12345678)]"},
      {"AB-12CD", false, "[bare(ab-12cd)]"},
      {"abcdefghi-1234", false, "[bare(abcdefghi-1234)]"},
      {"ab-123", false, "[bare(ab-123)]"},
      {"ab-12cd-ef", false, "[bare(ab-12cd-ef)]"},
      {"\"ab-12cd\"", false, "[bare(ab-12cd,exact)]"},
      {"\"", false, "error: unterminated quote"},
      {"\"\"", false, "[bare(,exact)]"},
      {"01a0f916", false, "[sid(01a0f916)]"},
      {"01A0F916", false, "[sid(01a0f916)]"},
      {"01a0f91", false, "[bare(01a0f91)]"},
      {"01A0F916-1111-2222-3333-444455556666", false, "[sid(01a0f916-1111-2222-3333-444455556666)]"},
      {"01a0f916-1111-2222-3333-44445555666", false, "[bare(01a0f916-1111-2222-3333-44445555666)]"},
      {"\"01a0f916\"", false, "[bare(01a0f916,exact)]"},
      // Dates: whole days, inclusive bounds and relative ages.
      {"created:2026-09-20", false, "[date(created," + d(kSep20) + "," + d(kSep20 + 86399) + ")]"},
      {"created:=2026-09-20", false, "[date(created," + d(kSep20) + "," + d(kSep20 + 86399) + ")]"},
      {"created:>2026-09-20", false, "[date(created," + d(kSep20 + 1) + ",_)]"},
      {"created:>=2026-09-20", false, "[date(created," + d(kSep20) + ",_)]"},
      {"created:<2026-09-20", false, "[date(created,_," + d(kSep20 - 1) + ")]"},
      {"created:<=2026-09-20", false, "[date(created,_," + d(kSep20) + ")]"},
      {"created:2026-09-01..2026-09-30",
       false, "[date(created," + d(kSep20 - 19 * kDay) + "," + d(kSep20 + 10 * kDay + 86399) + ")]"},
      {"created:-7d..-1d", false, "[date(created," + d(kNow - 7 * kDay) + "," + d(kNow - kDay) + ")]"},
      {"created:-7d", false, "[date(created," + d(kNow - 7 * kDay) + ",_)]"},
      {"created:=-7d", false, "[date(created," + d(kNow - 7 * kDay) + "," + d(kNow - 7 * kDay) + ")]"},
      {"created:-2h,-1w", false,
       "[date(created," + d(kNow - 7200) + ",_),date(created," + d(kNow - 7 * kDay) + ",_)]"},
      {"created:-+2h", false, "[date(created," + d(kNow - 7200) + ",_)]"},
      {"created:-0d", false, "[date(created," + d(kNow) + ",_)]"},
      {"created:--3d", false, "[date(created," + d(kNow) + ",_)]"},
      {"ts:>-1h", true, "[date(ts," + d(kNow - 3600 + 1) + ",_)]"},
      {"completed:x", false, "error: bad date for 'done:': 'x'"},
      {"created:-3x", false, "error: bad date for 'created:': '-3x'"},
      {"created:-d", false, "error: bad date for 'created:': '-d'"},
      {"created:-1.5d", false, "error: bad date for 'created:': '-1.5d'"},
      {"created:-99999999999999999999d", false, "error: bad date for 'created:': '-99999999999999999999d'"},
      {"created:2026-02-30", false, "error: bad date for 'created:': '2026-02-30'"},
      {"created:2026-09-20T00", false, "error: bad date for 'created:': '2026-09-20T00'"},
      {"created:\"2026-09-20\"", false, "error: bad date for 'created:': '\"2026-09-20\"'"},
      {"created:>=2026-09-01..2026-09-30", false, "error: bad date for 'created:': '2026-09-01..2026-09-30'"},
      {"created:=2026-09-01..2026-09-30", false, "error: bad date for 'created:': '2026-09-01..2026-09-30'"},
      {"created:2026-09-01..x", false, "error: bad date for 'created:': 'x'"},
      {"created:y..2026-09-01", false, "error: bad date for 'created:': 'y'"},
      {"updated:>", false, "error: bad date for 'updated:': ''"},
      // Numbers and ages.
      {"votes:2..5", false, "[num(votes>=2,5)]"},
      {"votes:>2..5", false, "error: bad number for 'votes:': '2..5'"},
      {"votes:>=3", false, "[num(votes>=3,_)]"},
      {"votes:<=3", false, "[num(votes<=3,_)]"},
      {"votes:<3", false, "[num(votes<3,_)]"},
      {"votes:=1e3", false, "[num(votes=1000,_)]"},
      {"children:+2.5", false, "[num(children=2.5,_)]"},
      {"cost:-1", false, "[num(cost=-1,_)]"},
      {"cost:inf", false, "[num(cost=inf,_)]"},
      {"votes:x", false, "error: bad number for 'votes:': 'x'"},
      {"votes:0x10", false, "error: bad number for 'votes:': '0x10'"},
      {"votes:1..y", false, "error: bad number for 'votes:': 'y'"},
      {"votes:>", false, "error: bad number for 'votes:': ''"},
      {"age:>7", true, "[age(>7,_)]"},
      {"age:1..3", false, "[age(>=1,3)]"},
      {"age:old", false, "error: bad number for 'age:': 'old'"},
  };
  // The checks are EXPECT, not ASSERT, so one failing row does not hide the rest, and the message
  // names the query and its domain.
  for (const auto& c : cases) {
    const auto got = parse(c.query, c.events, kNow);
    // A result holds either a parse or an error line, so error() is read only when the parse
    // failed. The "error: " prefix is added here and is not part of the line parse() returns.
    const std::string shown = got ? render(*got) : "error: " + got.error();
    EXPECT_EQ(shown, c.want) << "query: " << c.query << (c.events ? " (feed events)" : " (nodes)");
    if (got) {
      // AgePred stores no clock and keeps() takes just a row, so the parse has to carry the time
      // it was made with.
      EXPECT_EQ(got->now, kNow);
    }
  }
}

// Calls date_bound directly, for values and clocks that the query table does not reach.
TEST(DateBound, CalendarDaysAndAges) {
  // The first day of the epoch is 0, a real result that must stay distinct from the nullopt of a
  // refused date.
  EXPECT_EQ(date_bound("1970-01-01", kNow), 0);
  EXPECT_EQ(date_bound("2024-02-29", kNow), 1709164800);
  // 2023 is not a leap year, so the day is refused instead of rolling over to March 1st.
  EXPECT_EQ(date_bound("2023-02-29", kNow), std::nullopt);
  EXPECT_EQ(date_bound("", kNow), std::nullopt);
  // With the clock at 0 a week back is -604800; times before the epoch are valid bounds.
  EXPECT_EQ(date_bound("-1w", 0), -604800);
  // The count fits in 64 bits but not once multiplied by the 604800 seconds of a week, so the
  // result stops at the lowest value instead of wrapping. A count that does not fit at all, as in
  // the table's "-99999999999999999999d", is refused.
  EXPECT_EQ(date_bound("-9223372036854775807w", 0), INT64_MIN);
}

// Checks the help by line position, so the order of kKeys and the fixed header lines are both part
// of what it pins.
TEST(Help, NodeAndFeedKeyLinesAndExamples) {
  // getline yields no extra empty line after a final newline, so the number of lines is exact; it
  // would also hide a missing final newline, which is why that is checked on the text itself.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  for (const bool events : {false, true}) {
    const auto text = help_text(events);
    ASSERT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    // Stops the test before the fixed indexes 0 to 4 are read from a shorter list.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "search grammar");
    EXPECT_EQ(lines[2], "  s:in prefix, \"quoted\" exact, created:>=2026-09-20, a..b range");
    EXPECT_EQ(lines[4], "keys:");
    // These are the rows of kKeys that apply to each domain: 23 have `event` set, and 36 of the 40
    // have `node` set. Adding a key changes one or both.
    const size_t key_lines = events ? 23 : 36;
    // Five header lines, the keys, the "examples:" heading and three examples make 32 lines for
    // the feed and 45 for nodes. The indexes below rely on this.
    ASSERT_EQ(lines.size(), 5 + key_lines + 1 + 3);
    // A key line starts with the alias when there is one and ends with the canonical name, so "id"
    // is shown as "n:ready id".
    EXPECT_EQ(lines[5], "  n:ready id");
    EXPECT_EQ(lines[5 + key_lines], "examples:");
    if (events) {
      // `actor` is the fifth key that applies to events, hence index 5 + 4. It has no alias, so
      // its own name appears on both sides.
      EXPECT_EQ(lines[9], "  actor:ready actor");
      EXPECT_EQ(lines[5 + key_lines - 1], "  body:word details");
      EXPECT_EQ(lines.back(), "  ar:mail l:successor -k:day_boundary");
    } else {
      // These lines are looked up anywhere in the text, so the checks cover the sample value
      // chosen for each kind and not its position.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  s:ready status"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  completed:>=2026-09-20 done"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  age:>7 age"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  is:open is"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  votes:>3 votes"), lines.end());
      // Sort is the last row of the key table and, unlike the other lines checked here, carries no
      // canonical name after its sample.
      EXPECT_EQ(lines[5 + key_lines - 1], "  sort:created-desc");
      EXPECT_EQ(lines[5 + key_lines + 1], "  h:codex is:open -t:epic");
      EXPECT_EQ(lines.back(), "  created:>=2026-09-20 sid:01a0f916");
    }
    // Every example parses in its own domain.
    for (size_t i = lines.size() - 3; i < lines.size(); ++i)
      EXPECT_TRUE(parse(lines[i], events, kNow)) << lines[i];
  }
}

TEST(KeysJson, ShapeAndOrder) {
  const auto text = keys_json();
  const auto j = json_text::parse(text);
  // Stops here with the raw text when it is not JSON, since the lines below dereference the parse.
  ASSERT_TRUE(j) << text;
  ASSERT_EQ(j->size(), 2u);
  // The order of members is part of the contract: "keys" comes first, and the dumps below compare
  // member order as well as values.
  EXPECT_EQ(j->begin().key(), "keys");
  const auto& keys = (*j)["keys"];
  ASSERT_EQ(keys.size(), 40u);
  // The index is the row's position in kKeys, so a row inserted further up shifts the numbers
  // below.
  EXPECT_EQ(keys[0].dump(), R"({"names":["id","n"],"kind":"value","node":true,"event":true})");
  // An empty alias is left out, so `names` then holds one entry and not an empty second one.
  EXPECT_EQ(keys[26].dump(), R"({"names":["reason"],"kind":"text","node":false,"event":true})");
  EXPECT_EQ(keys[29].dump(), R"({"names":["done","completed"],"kind":"date","node":true,"event":false})");
  EXPECT_EQ(keys[35].dump(), R"({"names":["age"],"kind":"age","node":true,"event":true})");
  EXPECT_EQ(keys[39].dump(), R"({"names":["sort"],"kind":"sort","node":true,"event":false})");
  // Sorts are pairs in an array, which keeps the table's order. The first of each pair is the name
  // typed in a query, the second the field it sorts by, as in votes and encounters.
  EXPECT_EQ((*j)["sort"].dump(),
            R"([["created","created_at"],["updated","updated_at"],["votes","encounters"],["priority","priority"],)"
            R"(["id","id"],["title","title"],["status","status"],["size","size"],["lead","lead"]])");
}

// Compares against the real clock, so it can only set a lower limit: a second may pass between the
// two readings.
TEST(NowSecs, ReadsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto got = now_secs();
  // Both readings drop the fraction of a second, so they are equal when taken within the same
  // second.
  EXPECT_GE(got, before);
}

}  // namespace
}  // namespace jiv::search_query
