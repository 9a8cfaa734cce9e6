#include "feed/stalls/internal/line_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text/text.h"

namespace jiv::stalls {
namespace {

using internal::read_line;
using internal::read_plain;
using internal::read_whole;

void expect_same_row(const Row& plain, const Row& whole, const std::string& line) {
  EXPECT_EQ(plain.day, whole.day) << line;
  EXPECT_EQ(plain.at, whole.at) << line;
  EXPECT_EQ(plain.type, whole.type) << line;
  EXPECT_EQ(plain.session, whole.session) << line;
  EXPECT_EQ(plain.node, whole.node) << line;
  EXPECT_EQ(plain.fields, whole.fields) << line;
}

// Each line read both ways: where the one-pass road takes a line it gives the
// canonical text and row the whole parse gives, and a line it refuses is still
// read as the whole parse reads it.
TEST(StallsLineEvent, OnePassRoadAgreesWithTheWholeParse) {
  struct Case {
    std::string line;
    bool one_pass;  // whether the one-pass road takes the line
  };
  const std::string ts = R"("ts":"2024-05-01T10:00:00.250Z")";
  for (const auto& c : std::vector<Case>{
           {"{" + ts + R"(,"v":1,"type":"termination","source":"hook","data":{"session_id":"s-1","reason":"NoProgress","message":"stalled","node_id":"n-1"}})",
            true},
           // Members out of order at every depth, arrays, literals and integers.
           {"{" + ts + R"(,"type":"loop_check","data":{"z":[{"b":1,"a":true},[],{}],"ci":"FAILURE:e2e","a":null,"n":-12}})",
            true},
           // Escapes the reader decodes: the canonical text writes them back as the tree would.
           {"{" + ts + R"(,"type":"sandbox_denial","data":{"harness":"co\"dex","class":"a\\b\nc\/d\t"}})", true},
           {R"({"type":"termin\u0061tion","data":{"reason":"NoProgress"}})", false},
           {R"({"type":"loop_check_gh_error","data":{"outcome":"timeout","waited_on":"\u00e9t\u00e9"}})", false},
           {R"({"ty\"pe":"termination"})", false},
           // Repeated keys: the whole parse decides which member counts.
           {R"({"type":"loop_check","type":"termination","data":{"reason":"NoProgress"}})", false},
           {R"({"type":"termination","data":{"reason":"Other","reason":"NoProgress"}})", false},
           // Data that is no object, or none.
           {"{" + ts + R"(,"type":"termination","session_id":"env","data":["reason","NoProgress"]})", true},
           {"{" + ts + R"(,"type":"termination","session_id":"env","data":"NoProgress"})", true},
           {"{" + ts + R"(,"type":"termination","session_id":"env","data":null})", true},
           {R"({"type":"termination"})", true},
           {"{}", true},
           // Time from `timestamp` when `ts` is null or absent; none when it is another kind or unreadable.
           {R"({"ts":null,"timestamp":"2024-04-30T23:59:59Z","type":"termination"})", true},
           {R"({"timestamp":"2024-04-30T23:59:59Z"})", true},
           {R"({"ts":5,"timestamp":"2024-04-30T23:59:59Z"})", true},
           {R"({"ts":"soon"})", true},
           // Node: a non-string envelope node_id hides the data's; graph_node_id, then a node: key.
           {R"({"node_id":7,"data":{"node_id":"n-data","graph_node_id":"g-1"}})", true},
           {R"({"data":{"key":"node:n-9"}})", true},
           {R"({"data":{"key":"pr:12"},"session_id":"s-env"})", true},
           {R"({"data":{"session_id":1},"session_id":"s-env"})", true},
           // Members of other kinds are read as none.
           {R"({"type":1,"data":{"reason":true,"ci":["FAILURE"],"harness":{"x":"codex"}}})", true},
           // Non-ASCII text, valid and not.
           {R"({"type":"sandbox_denial","data":{"harness":"cødex","class":"网络"}})", true},
           {"{\"type\":\"sandbox_denial\",\"data\":{\"harness\":\"c\xff\"}}", false},
           // Numbers the tree writes otherwise than they stand.
           {R"({"type":"termination","v":1.50})", false},
           {R"({"type":"termination","v":-0})", false},
           {R"({"type":"termination","v":1e3})", false},
           {R"({"type":"termination","v":123456789012345678})", true},
           // Lines that are no object at all.
           {R"(["type","termination"])", false},
           {R"("termination")", false},
           {"", false},
           {R"({"type":"termination")", false},
           {R"({"type":"termination"} x)", false},
       }) {
    json_text::PlainDoc doc;
    std::string plain_text, whole_text, line_text;
    Row plain_row, whole_row, line_row;
    const bool plain = read_plain(c.line, doc, false, plain_text, plain_row);
    const bool whole = read_whole(c.line, whole_text, whole_row);
    EXPECT_EQ(plain, c.one_pass) << c.line;
    EXPECT_EQ(read_line(c.line, doc, false, line_text, line_row), whole) << c.line;
    if (!whole) {
      EXPECT_FALSE(plain) << c.line;
      continue;
    }
    EXPECT_EQ(line_text, whole_text) << c.line;
    expect_same_row(line_row, whole_row, c.line);
    if (plain) {
      EXPECT_EQ(plain_text, whole_text) << c.line;
      expect_same_row(plain_row, whole_row, c.line);
    }
    // A text already known to be UTF-8 is read the same way.
    if (text::valid_utf8(c.line)) {
      std::string known_text;
      Row known_row;
      EXPECT_EQ(read_plain(c.line, doc, true, known_text, known_row), plain) << c.line;
      if (plain) {
        EXPECT_EQ(known_text, whole_text) << c.line;
      }
    }
  }
}

// Reordered members and escapes that spell the same text make one canonical
// text; a changed value does not.
TEST(StallsLineEvent, CanonicalTextTellsEventsApartByValueOnly) {
  json_text::PlainDoc doc;
  Row row;
  const auto canonical = [&](const std::string& line) {
    std::string text;
    EXPECT_TRUE(read_line(line, doc, false, text, row)) << line;
    return text;
  };
  const std::string a = canonical(R"({"type":"sandbox_denial","data":{"harness":"codex","class":"net"}})");
  EXPECT_EQ(canonical(R"({"data":{"class":"net","harness":"codex"},"type":"sandbox_denial"})"), a);
  EXPECT_EQ(canonical(R"({"data":{"class":"n\u0065t","harness":"codex"},"type":"sandbox_denial"})"), a);
  EXPECT_EQ(canonical(R"( {"type" : "sandbox_denial", "data" : {"harness" : "codex", "class" : "net"}} )"), a);
  EXPECT_NE(canonical(R"({"type":"sandbox_denial","data":{"harness":"codex","class":"fs"}})"), a);
  EXPECT_NE(canonical(R"({"type":"sandbox_denial","data":{"harness":"codex","class":"net"},"v":1})"), a);
}

// Over the span the clock holds.
TEST(StallsLineEvent, DayIsTheUtcDate) {
  namespace chr = std::chrono;
  struct Case {
    chr::year_month_day date;
    chr::milliseconds into_day;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {chr::year(2024) / 4 / 30, chr::hours(23) + chr::minutes(59) + chr::seconds(59) + chr::milliseconds(999),
            "2024-04-30"},
           {chr::year(2024) / 5 / 1, chr::milliseconds(0), "2024-05-01"},
           {chr::year(1970) / 1 / 1, chr::milliseconds(0), "1970-01-01"},
           {chr::year(1678) / 1 / 9, chr::hours(12), "1678-01-09"},
           {chr::year(2000) / 2 / 29, chr::hours(5), "2000-02-29"},
           {chr::year(2262) / 4 / 10, chr::hours(23), "2262-04-10"},
       }) {
    const time_text::Clock::time_point at{chr::duration_cast<time_text::Clock::duration>(
        chr::sys_days(c.date).time_since_epoch() + c.into_day)};
    EXPECT_EQ(internal::day_of(at), c.want);
  }
}

}  // namespace
}  // namespace jiv::stalls
