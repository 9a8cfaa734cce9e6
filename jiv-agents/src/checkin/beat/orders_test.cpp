// The order and selection of every list a beat reports, one rule per row:
// what the rule is given and what it must give back, shown as text.
#include "checkin/beat/orders.h"

#include <gtest/gtest.h>

namespace jiv::lead_checkin::orders {
namespace {

Json j(const char* text) { return Json::parse(text); }

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// Shows a list as one string so that order and selection are checked together. The "|" is added
// once there is text before it, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : "|") + i;
  return out;
}

// Sorts parsed rows with the given function and shows one identifying member of each. Values are
// dumped as JSON, so strings keep their quotes in the expected text. Each row needs that member,
// because at() throws when it is absent.
std::string rows_after(void (*sort)(std::vector<Json>&), const char* rows, const char* key) {
  std::vector<Json> list;
  for (const auto& r : j(rows)) list.push_back(r);
  sort(list);
  std::string out;
  for (const auto& r : list) out += (out.empty() ? "" : "|") + compact(r.at(key));
  return out;
}

// Shows each parsed notification as id=count, in the order the parser returns them.
std::string tokens(std::string_view text) {
  std::string out;
  for (const auto& t : parse_task_tokens(text))
    out += (out.empty() ? "" : "|") + t.task_id + "=" + std::to_string(t.tokens);
  return out;
}

// The two entries at time 30 are listed c before d and must stay so, giving "abcd"; a sort that is
// not stable could swap them.
std::string faq_order() {
  std::vector<FaqEntry> entries = {{30, "c"}, {10, "a"}, {30, "d"}, {20, "b"}};
  sort_faq_entries(entries);
  std::string out;
  for (const auto& e : entries) out += e.text;
  return out;
}

// Each page's second value records its input place, so the result shows how the pages moved. By
// bytes "Q" comes before "q", which puts page 2 first; the two "q-a" pages keep their order as 3
// and 4, and "q-b" comes last, giving "2341".
std::string pages_order() {
  std::vector<std::pair<std::string, std::string>> pages = {{"q-b", "1"}, {"Q-z", "2"}, {"q-a", "3"}, {"q-a", "4"}};
  sort_pages_by_stem(pages);
  std::string out;
  for (const auto& p : pages) out += p.second;
  return out;
}

// The result is a std::map, so the pairs are shown sorted by key.
std::string owned(const char* owned_scopes, std::string_view own) {
  std::string out;
  for (const auto& [k, v] : other_owned_scopes(j(owned_scopes), own)) out += (out.empty() ? "" : "|") + k + "=" + v;
  return out;
}

// Covers three cases in one line: "org" failed twice and must show the first error, "board" has a
// reading but it succeeded, and "drain" has no reading. The last two keep their names with empty
// parentheses.
std::string failed_line() {
  const std::vector<Reading> readings = {Reading::of_value("board", Json::object()),
                                         Reading::failed("org", "fold unreadable"), Reading::failed("org", "second")};
  return failed_readers_line({"org", "board", "drain"}, readings);
}

std::string families(const std::vector<std::string>& held) {
  std::string out;
  for (auto f : free_families(held)) out += (out.empty() ? "" : "|") + std::string(f);
  return out;
}

// Each row holds a function rather than a finished string, so the rules run in the loop at the
// end, one by one, and a mismatch is reported under the row's own text.
TEST(CheckinOrders, EachListKeepsItsOrderAndSelection) {
  const struct {
    const char* rule;
    std::function<std::string()> got;
    std::string want;
  } cases[] = {
      // held and answered questions
      {"page time of an RFC 3339 stamp", [] { return std::to_string(page_epoch("1970-01-01T00:01:40Z")); }, "100"},
      {"page time with an offset", [] { return std::to_string(page_epoch("1970-01-01T01:01:40+01:00")); }, "100"},
      {"a stamp that does not parse is 0", [] { return std::to_string(page_epoch("yesterday")); }, "0"},
      {"a stamp before 1970 is 0", [] { return std::to_string(page_epoch("1969-12-31T23:59:00Z")); }, "0"},
      {"pages by stem, bytes, ties kept", pages_order, "2341"},
      {"rows oldest first, equal times keep stem order, no epoch as 0",
       [] {
         // "bad" has epoch 0 and "none" has no epoch; both count as 0, so they come first in input
         // order. "a" at 1 follows, then "b" and "c", which tie at 5.
         return rows_after(sort_by_epoch,
                           R"([{"s":"b","epoch":5},{"s":"c","epoch":5},{"s":"bad","epoch":0},{"s":"a","epoch":1},)"
                           R"({"s":"none"}])",
                           "s");
       },
       R"("bad"|"none"|"a"|"b"|"c")"},
      // idle subagents
      {"idle row keys in order, a missing name null",
       [] { return compact(idle_row(j(R"("t1")"), std::nullopt, j(R"("completed")"), 60)); },
       R"({"id":"t1","name":null,"status":"completed","idle_secs":60})"},
      {"longest idle first, ties in discovery order",
       [] {
         // Descending by idle time: "b" at 900 seconds leads, and "a" and "c", both at 60, stay in
         // input order.
         return rows_after(sort_idle,
                           R"([{"id":"a","idle_secs":60},{"id":"b","idle_secs":900},{"id":"c","idle_secs":60}])", "id");
       },
       R"("b"|"a"|"c")"},
      {"TaskStop ids in block order, only tool_use TaskStop with a string id",
       [] {
         // The four blocks between t1 and t2 each break one condition: another tool's name, a type
         // other than tool_use, a numeric task_id and no input at all.
         return joined(taskstop_ids(j(R"([{"type":"tool_use","name":"TaskStop","input":{"task_id":"t1"}},)"
                                      R"({"type":"tool_use","name":"Bash","input":{"task_id":"x"}},)"
                                      R"({"type":"text","name":"TaskStop","input":{"task_id":"y"}},)"
                                      R"({"type":"tool_use","name":"TaskStop","input":{"task_id":5}},)"
                                      R"({"type":"tool_use","name":"TaskStop"},)"
                                      R"({"type":"tool_use","name":"TaskStop","input":{"task_id":"t2"}}])")));
       },
       "t1|t2"},
      {"stop hints by name, else the id by the dash rule",
       [] {
         // Walks down the fallbacks: a non-empty name, then the id when the name is empty, then a
         // numeric id shown as text, and a dash when there is neither.
         std::vector<Json> held = {j(R"({"id":"t1","name":"lint"})"), j(R"({"id":"t2","name":""})"),
                                   j(R"({"id":7})"), j(R"({"name":null})")};
         return joined(stop_hints(held));
       },
       "TaskStop lint|TaskStop t2|TaskStop 7|TaskStop -"},
      // quiet workers
      {"report texts of the JSON lines with a string text",
       [] { return joined(report_texts("{\"text\":\"a\"}\nnot json\n{\"text\":3}\n[1]\n{\"text\":\"b\"}")); },
       "a|b"},
      // peer-blocked and other row lists
      {"peer-blocked rows by since, rows without one first",
       [] {
         // The number 5 is no timestamp text, so "num" ranks with "none" ahead of the dated rows.
         // "a" and "a2" share a time and keep their order, although "b" stood before both in the
         // input.
         return rows_after(sort_peer_blocked,
                           R"([{"h":"b","since":"2026-01-02T00:00:00Z"},{"h":"a","since":"2026-01-01T00:00:00Z"},)"
                           R"({"h":"none"},{"h":"num","since":5},{"h":"a2","since":"2026-01-01T00:00:00Z"}])",
                           "h");
       },
       R"("none"|"num"|"a"|"a2"|"b")"},
      {"row lines: string lines only, in order",
       [] { return joined(row_lines(j(R"([{"line":"one"},{"line":2},{},{"line":"two"}])"))); }, "one|two"},
      {"row lines of a non-array", [] { return joined(row_lines(j(R"({"line":"x"})"))); }, ""},
      // task notifications
      {"task tokens in text order; spaces around digits and a plus read",
       [] {
         // The id and count before the first task-notification tag must be ignored. Neither
         // notification is closed, so the second opening tag also ends the first, and the second
         // has its count ahead of its id to show that the parts may come in either order.
         return tokens(
             "intro <task-id>skip</task-id><subagent_tokens>1</subagent_tokens>"
             "<task-notification><task-id>a</task-id><subagent_tokens> 12 </subagent_tokens>"
             "<task-notification><subagent_tokens>+7</subagent_tokens><task-id>b</task-id>");
       },
       "a=12|b=7"},
      {"a minus, a letter, overflow or a missing part drops the notification",
       [] {
         // 99999999999999999999 is past even the unsigned 64-bit range. Task "n" has no count and
         // the next notification has a count of 4 but no id; expecting neither shows that parts
         // are not joined across two notifications. A count of 0 is valid and is kept.
         return tokens(
             "<task-notification><task-id>m</task-id><subagent_tokens>-3</subagent_tokens>"
             "<task-notification><task-id>l</task-id><subagent_tokens>12k</subagent_tokens>"
             "<task-notification><task-id>o</task-id><subagent_tokens>99999999999999999999</subagent_tokens>"
             "<task-notification><task-id>n</task-id>"
             "<task-notification><subagent_tokens>4</subagent_tokens>"
             "<task-notification><task-id>ok</task-id><subagent_tokens>0</subagent_tokens>");
       },
       "ok=0"},
      // capacity, board, blocked children, org totals
      {"capacity lines in key order",
       [] {
         // "quota_source" is left out although it has a live count, "grok" drops out for a
         // negative one and "pi" for a text. "gemini" stays because 0 is a valid count, with its
         // bad cap and quota replaced.
         return joined(capacity_lines(j(R"({"quota_source":{"live":1},"codex":{"live":2},)"
                                        R"("claude":{"live":1,"cap":4,"quota":"ok"},"grok":{"live":-1},)"
                                        R"("pi":{"live":"2"},"gemini":{"live":0,"cap":-2,"quota":5}})")));
       },
       "codex 2/- unmeasured|claude 1/4 ok|gemini 0/- unmeasured"},
      {"blocked board nodes",
       [] {
         // Mixes a text, a number and an object as blockers, then takes away the id, and last
         // gives "blocked_by" as a string, which is not read as a list of one.
         return joined(blocked_node_texts(
             j(R"([{"id":"n1","blocked_by":["a",2,{"k":1}]},{"blocked_by":[]},{"id":"n3","blocked_by":"x"}])")));
       },
       R"(n1 on a,2,{"k":1}|? on |n3 on )"},
      {"blocked child rows",
       [] {
         // The input has its members in another order plus an extra "x"; the output must have the
         // fixed order without it. The empty row still yields a child, made of four nulls.
         return compact(
             blocked_child_rows(j(R"([{"reason":"ci","id":"c1","session":"s","age_minutes":3,"x":1},{}])")));
       },
       R"([{"node":"c1","session":"s","age_minutes":3,"reason":"ci"},)"
       R"({"node":null,"session":null,"age_minutes":null,"reason":null}])"},
      {"active total of the signed 64-bit counts",
       [] {
         // Only 2, 1 and 4 count. "ready" is a text and "blocked" a fraction, while "done" and "x"
         // are not among the active keys.
         return std::to_string(
             active_total(j(R"({"in_progress":2,"in_review":1,"ready":"3","blocked":1.5,"design":4,"done":100,)"
                            R"("x":18446744073709551615})")));
       },
       "7"},
      {"a count past the signed range adds nothing",
       [] { return std::to_string(active_total(j(R"({"ready":18446744073709551615,"design":1})"))); }, "1"},
      // control plane, epics, blueprint, FAQ
      {"free families in their order", [] { return families({"spawns", "merges"}); }, "tests|loops"},
      {"the breaker sentence", [] { return breaker_sentence({"spawns", "merges"}); },
       "; the breaker holds spawns, merges; tests and loops proceed until it clears"},
      {"no sentence when nothing is free", [] { return breaker_sentence({"loops", "tests", "merges", "spawns"}); },
       ""},
      {"an epic line with a full epic under a cap",
       [] { return epic_line(j(R"({"id":"e1","open_children":3,"full":true})"), "3", true); }, "e1 3/3 full"},
      {"no full mark without a cap; an odd count is 0",
       [] { return epic_line(j(R"({"open_children":-1,"full":true})"), "-", false); }, "? 0/-"},
      {"other-owned scopes: strings other than the own canonical scope",
       [] { return owned(R"({"p1":"a,b","p2":"c","p3":7,"p4":"b,a"})", "b, a"); }, "p2=c|p4=b,a"},
      {"FAQ entries oldest first, ties in listing order", faq_order, "abcd"},
      // pieces of the check-in text
      {"vs last beat: every counter both carry, equal ones too",
       [] {
         // "undelivered" is only in the earlier document and "live_workers" only in the later one,
         // so neither appears. The later document lists "blocked" first, yet "open_prs" leads,
         // since the order comes from the compared keys.
         return vs_last_beat(j(R"({"open_prs":3,"blocked":[],"held_open":2,"undelivered":"x"})"),
                             j(R"({"blocked":[],"open_prs":4,"held_open":2,"live_workers":1})"));
       },
       "open_prs 3 -> 4, blocked [] -> [], held_open 2 -> 2"},
      {"the drift line: five string entries, then ... from six undocumented",
       [] { return drift_entries(j(R"({"entries":["a",1,"b","c","d","e","f"],"undocumented":6})")); },
       "a, b, c, d, e, ..."},
      {"the drift line under six", [] { return drift_entries(j(R"({"entries":["a"],"undocumented":5})")); }, "a"},
      {"failed readers with the first failure's text", failed_line, "org (fold unreadable), board (), drain ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.rule;
}

}  // namespace
}  // namespace jiv::lead_checkin::orders
