/*
 * Pins the exact wording and the exit codes of the escalation door, stage by stage: rendering,
 * marker lookup, JSON output, decoding and argument handling. Most render cases start from one
 * small request with a fixed key and reason, and helpers cut the subject and the decision back out
 * of the finished texts so that a table can state them apart. The marker tests write rows to the
 * registry under the environment's agents home, the place render looks them up, so seeding has to
 * come before the render that should find them. Expected strings are spelled out in full, so a
 * change of wording in the renderer needs the same change here.
 */
#include "lead/termination/escalation.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "registry/state/update.h"

namespace jiv::lead_escalation {
namespace {

// The decision for a reading when live is false or absent; request() leaves it absent, so this is
// the default ending in the table.
constexpr const char* kExited =
    "It has exited, so nothing restarts it on its own - decide whether to act on this reading or team a new lead.";
constexpr const char* kExitedRows =
    "It has exited, so nothing restarts it on its own - decide whether to unblock these rows, defer them, or team a "
    "new lead.";

// Leaves every optional member absent, so a case sets only what it is about. The key "k1" and the
// reason "done" are repeated literally in the helpers and expectations below and must change
// together with them.
EscalationRequest request(std::vector<std::string> stalled) {
  EscalationRequest r;
  r.stalled = std::move(stalled);
  r.key = "k1";
  r.reason = "done";
  return r;
}

// Cuts the text between the mail's fixed opening and ". Reason given: ". The second argument of
// substr is a length, hence the subtraction of the opening's size. The answer must hold a mail, so
// refusals may not be passed in.
std::string subject_of(const EscalationAnswer& a) {
  const std::string& m = *a.mail;
  const std::string head = "A team under yours stopped on ";
  return m.substr(head.size(), m.find(". Reason given: ") - head.size());
}

// Returns everything after the reason, including the liveness and verdict suffixes. It works only
// for requests whose reason is "done", and needs an answer that holds a question.
std::string decision_of(const EscalationAnswer& a) {
  const std::string& q = *a.question;
  return q.substr(q.find(". Reason given: done. ") + std::string(". Reason given: done. ").size());
}

// Appends the rows in the order given, which matters because the lookup takes the first match.
// Names are numbered from lead-1 within one call, so a second call on the same registry would
// repeat them.
void seed_rows(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    int n = 0;
    for (const auto& [session, scope] : rows) {
      state::RegistryEntry e;
      e.name = "lead-" + std::to_string(++n);
      e.cwd = testing::tree().string();
      e.harness = "claude";
      e.harness_session_id = session;
      e.status = state::AgentStatus::Live;
      e.created_at = "2026-01-01T00:00:00Z";
      e.role_scope = scope;
      reg.agents.push_back(e);
    }
  }));
}

TEST(EscalationRender, SubjectsRefusalsAndClausesAsOneTable) {
  struct Case {
    const char* name;
    EscalationRequest req;
    std::string subject;   // empty for a refusal
    std::string decision;  // the decision with its suffixes, or the refusal message
  };
  // Filled from 25 down to 1 so that the expected ascending list proves the sort. The zero padding
  // makes byte order agree with numeric order: without it n-10 would come before n-2.
  std::vector<std::string> many;
  for (int i = 25; i >= 1; --i) many.push_back("n-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  const std::string first20 = "n-01, n-02, n-03, n-04, n-05, n-06, n-07, n-08, n-09, n-10, n-11, n-12, n-13, n-14, "
                              "n-15, n-16, n-17, n-18, n-19, n-20";
  // Takes the request by value and returns the edited copy, which lets each table entry be written
  // as a single expression.
  const auto with = [](EscalationRequest r, auto&& edit) {
    edit(r);
    return r;
  };
  // Taken from the function that produces the id, not typed by hand, so the table also checks that
  // its format fits the prefixes render looks for. The "+" goes back to ", " in the subject and to
  // "," in the promote hint.
  const std::string undelivered = reading_undelivered("a,b");
  ASSERT_EQ(undelivered, "reading:undelivered:a+b") << "a reading id never carries a comma";
  ASSERT_EQ(reading_delivery_unreadable("x,y,z"), "reading:delivery-unreadable:x+y+z");
  const std::string hint = " To hand this team to a fresh-context successor, run jiv agents spawn --promote ";
  const std::vector<Case> cases = {
      {"duplicates collapse, smaller first", request({"n-2", "n-10", "n-2"}),
       "2 board row(s) nothing is clearing: n-10, n-2", kExitedRows},
      {"twenty listed, the rest counted", request(many),
       "25 board row(s) nothing is clearing: " + first20 + ", and 5 more", kExitedRows},
      {"undelivered scope, stalled verdict", with(request({undelivered}), [](auto& r) { r.verdict = "stalled (x)"; }),
       "a quiet board: no row is actionable, but scope a, b still has undelivered nodes",
       std::string(kExited) + " Verdict stalled (x)." + hint + "a,b --hand-off."},
      {"the given scope wins the hint",
       with(request({undelivered}),
            [](auto& r) {
              // This verdict brings the hint in, and both sources of a target are present: the
              // hint must name plat while the subject still shows a, b from the reading.
              r.verdict = "degraded";
              r.scope = "plat";
            }),
       "a quiet board: no row is actionable, but scope a, b still has undelivered nodes",
       std::string(kExited) + " Verdict degraded." + hint + "plat --hand-off."},
      {"no scope and no undelivered reading",
       with(request({"reading:board-unreadable"}), [](auto& r) { r.verdict = "unknown"; }),
       "a board it could not read", std::string(kExited) + " Verdict unknown." + hint + "<scope> --hand-off."},
      {"unreadable alone", with(request({"reading:sources-unreadable"}), [](auto& r) { r.verdict = "unreadable"; }),
       "a quiet board with queues it could not read", std::string(kExited) + " verdict unreadable: read failed."},
      {"unreadable with a cause",
       with(request({"reading:questions-unreadable"}), [](auto& r) { r.verdict = "unreadable journal gone"; }),
       "a clean board whose operator-question queue it could not read",
       std::string(kExited) + " verdict unreadable: journal gone."},
      {"converging has no hint", with(request({"n-1"}), [](auto& r) { r.verdict = "converging"; }),
       "1 board row(s) nothing is clearing: n-1", std::string(kExitedRows) + " Verdict converging."},
      {"the first word matches whole", with(request({"n-1"}), [](auto& r) { r.verdict = "stalledness"; }),
       "1 board row(s) nothing is clearing: n-1", std::string(kExitedRows) + " Verdict stalledness."},
      {"live rows", with(request({"n-1"}), [](auto& r) { r.live = true; }), "1 board row(s) nothing is clearing: n-1",
       "It is still leading and holding these rows, so decide whether to unblock them, defer them, or tell it to "
       "stand down."},
      {"live reading",
       with(request({reading_delivery_unreadable("a,b")}), [](auto& r) { r.live = true; }),
       "a quiet board whose delivery count for scope a, b it could not read",
       "It is still leading, so decide whether to act on this reading or tell it to stand down."},
      {"false liveness takes no suffix",
       with(request({"n-1"}),
            [](auto& r) {
              // Here liveness is known to be false, so the reason for not knowing it must not
              // appear. The next case leaves live absent with the same reason and expects the
              // suffix.
              r.live = false;
              r.unknown_reason = "pane gone";
            }),
       "1 board row(s) nothing is clearing: n-1", kExitedRows},
      {"absent liveness with its reason", with(request({"n-1"}), [](auto& r) { r.unknown_reason = "pane gone"; }),
       "1 board row(s) nothing is clearing: n-1", std::string(kExitedRows) + " (liveness unreadable: pane gone)"},
      {"a term reading is no subject", request({reading_term_reached()}), "",
       "lead escalation refused: unknown reading id [reading:term-reached]"},
      {"the bare prefix is a reading id", request({"reading:"}), "", "lead escalation refused: unknown reading id [reading:]"},
      {"under 8 bytes is a row", request({"reading"}), "1 board row(s) nothing is clearing: reading", kExitedRows},
      {"the empty string is a row", request({""}), "1 board row(s) nothing is clearing: ", kExitedRows},
      {"mixed", request({"n-1", "reading:board-unreadable", "n-0"}), "",
       "lead escalation refused: reading id(s) [reading:board-unreadable] mixed with board row(s) [n-1, n-0]: one "
       "question states one reading of the board"},
      {"two equal readings", request({"reading:board-unreadable", "reading:board-unreadable"}), "",
       "lead escalation refused: multiple readings [reading:board-unreadable, reading:board-unreadable]: one question "
       "states one reading"},
      {"empty", request({}), "",
       "lead escalation refused: the stalled set is empty; an escalation states the reading its producer passed, and "
       "an empty set states none"},
  };
  for (const auto& c : cases) {
    const EscalationAnswer a = render(c.req);
    // A refusal row is known by its empty subject together with the refusal text in the decision
    // column; every other row is expected to be answered.
    if (c.subject.empty() && c.decision.starts_with("lead escalation refused")) {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.message.value_or(""), c.decision) << c.name;
      // A refusal must carry its message alone, so that a caller cannot ask or mail half an
      // escalation.
      EXPECT_FALSE(a.question || a.mail || a.marker) << c.name;
      continue;
    }
    // Stops the test here on a refusal, because the helpers below dereference the question and the
    // mail.
    ASSERT_TRUE(a.ok) << c.name << ": " << a.message.value_or("");
    EXPECT_EQ(subject_of(a), c.subject) << c.name;
    EXPECT_EQ(decision_of(a), c.decision) << c.name;
    // Rebuilds the whole question from its parts, which also checks the pieces the helpers cut
    // away: the bracket tag, the opening words and the reason.
    EXPECT_EQ(*a.question, "[lead-escalation:k1] The lead stopped on " + c.subject + ". Reason given: done. " + c.decision)
        << c.name;
    EXPECT_EQ(*a.mail, "A team under yours stopped on " + c.subject +
                           ". Reason given: done. It presides over territory yours contains - check on it before this "
                           "reaches the operator.")
        << c.name;
    // No case in the table sets a session_id, so the marker stays plain and the result does not
    // depend on the registry.
    EXPECT_EQ(a.marker.value_or(""), "lead-escalation") << c.name;
  }
}

TEST(EscalationRender, TheMarkerCarriesTheRoleScopeOfTheFirstMatchingRow) {
  // Stored in upper case and requested in lower case, so a match shows that the session comparison
  // ignores case.
  const std::string sid = "AAAAAAAA-1111-2222-3333-444444444444";
  auto req = request({"n-1"});
  req.session_id = "aaaaaaaa-1111-2222-3333-444444444444";
  // Must run before seed_rows, as it covers the lookup with no registry to load.
  EXPECT_EQ(*render(req).marker, "lead-escalation") << "no registry at all";
  // The first row belongs to another session and has a scope of its own; getting "x" in the marker
  // would mean the session was not compared.
  seed_rows({{"other", std::string("x")}, {sid, std::string(" plat, ops ")}});
  const auto a = render(req);
  EXPECT_EQ(*a.marker, "lead-escalation: plat, ops ") << "kept as stored, matched ignoring case";
  // rfind with position 0 can match only at the start, so this reads as "begins with". The spaces
  // around the stored scope show up inside the tag as well.
  EXPECT_EQ(a.question->rfind("[lead-escalation: plat, ops :k1] ", 0), 0u) << *a.question;
  // A session without a row and, below, a request without any session both fall back to the plain
  // marker.
  req.session_id = "nobody";
  EXPECT_EQ(*render(req).marker, "lead-escalation");
  req.session_id.reset();
  EXPECT_EQ(*render(req).marker, "lead-escalation");
}

// The registry holds one row per session, so the first match is the only one.
TEST(EscalationRender, ABlankRoleScopeGivesThePlainMarker) {
  // The first row has a usable scope under another session, so the plain marker shows that a blank
  // scope is not replaced by a neighbour's.
  seed_rows({{"s-0", std::string("plat")}, {"s-1", std::string(" \t ")}});
  auto req = request({"n-1"});
  req.session_id = "s-1";
  EXPECT_EQ(*render(req).marker, "lead-escalation");
}

TEST(EscalationAnswer, CompactJsonEscapesWhatTheRequestCarried) {
  // Quotes, a newline and a tab go in through the row id and the reason, the two free texts that
  // reach both the question and the mail.
  auto req = request({"n-\"1\"\n"});
  req.reason = "said \"no\"\t";
  const std::string line = render(req).to_json();
  // The answer is one line on the output, so a raw newline from the request would split it; it
  // must appear as an escape.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"(n-\"1\"\n)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(said \"no\"\t)"), std::string::npos) << line;
  // This prefix and the ending checked next fix the member order as well: ok and question first,
  // marker last.
  EXPECT_EQ(line.rfind(R"({"ok":true,"question":"[lead-escalation:k1] )", 0), 0u) << line;
  EXPECT_NE(line.find(R"(","marker":"lead-escalation"})"), std::string::npos) << line;
  // Compares the entire line, which shows that absent members are left out and not written as
  // null.
  EXPECT_EQ(render(request({})).to_json(),
            R"({"ok":false,"message":"lead escalation refused: the stalled set is empty; an escalation states the )"
            R"(reading its producer passed, and an empty set states none"})");
}

TEST(EscalationDecode, ObjectAndArrayFormsAndTheirFaults) {
  // Mixes an explicit null, an unknown member and left-out optionals: null and absence must both
  // decode to an empty optional.
  auto obj = decode_request(
      R"({"stalled":["a"],"key":"k","reason":"r","live":null,"verdict":"stalled","extra":[1],"session_id":"s"})");
  ASSERT_OK(obj);
  EXPECT_EQ(obj->stalled, std::vector<std::string>{"a"});
  EXPECT_FALSE(obj->live);
  EXPECT_EQ(obj->verdict, "stalled");
  EXPECT_EQ(obj->session_id, "s");
  auto ignored = decode_request(
      R"({"x":1,"x":{"a":1,"a":2},"stalled":["a"],"key":"k","reason":"r"})");
  // A member of another name is ignored whole, repeats and all.
  ASSERT_OK(ignored);
  // Seven elements, one short of the full form: the nulls hold the places of unknown_reason and
  // verdict so that "plat" lands on scope, and session_id stays absent.
  auto arr = decode_request(R"([["a","b"],"k","r",true,null,null,"plat"])");
  ASSERT_OK(arr);
  EXPECT_EQ(arr->live, true);
  EXPECT_EQ(arr->scope, "plat");
  EXPECT_FALSE(arr->session_id);

  struct Fault {
    const char* text;
    const char* error;
  };
  // Each expectation is a substring, so most leave out the position. Where it is given, a decoding
  // fault points at the closing bracket, as in column 24 of the 24-character first request, and
  // trailing text points at the first stray character: two spaces, 37 characters of object and two
  // more spaces put the comma in column 42.
  for (const auto& f : std::vector<Fault>{
           {R"({"key":"k","reason":"r"})", "missing field `stalled` at line 1 column 24"},
           {R"({"stalled":[],"reason":"r"})", "missing field `key` at line 1 column 27"},
           {R"({"stalled":[],"key":"k","key":"j","reason":"r"})", "duplicate field `key`"},
           {R"({"stalled":[],"key":"k","reason":"r","live":null,"live":true})", "duplicate field `live`"},
           {R"(  {"stalled":[],"key":"k","reason":"r"}  ,)", "trailing characters at line 1 column 42"},
           {"5 x", "trailing characters"},
           {"[[],\"k\",\"r\",true,null,null,null,null]]", "trailing characters"},
           {R"({"stalled":[5],"key":"k","reason":"r"})", "invalid type: integer `5`, expected a string"},
           {R"({"stalled":"a","key":"k","reason":"r"})", "invalid type: string \"a\", expected a sequence"},
           {R"({"stalled":[],"key":"k","reason":"r","live":"yes"})", "invalid type: string \"yes\", expected a boolean"},
           {R"([[],"k"])", "invalid length 2, expected struct EscalationRequest with 8 elements"},
           {R"([[],"k","r",null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
           {R"("x")", "invalid type: string \"x\", expected struct EscalationRequest"},
           {R"({"stalled":[],"key":"k","reason":"r"} x)", "trailing characters"},
           {R"({"stalled":[)", "unexpected end of input"},
       }) {
    auto r = decode_request(f.text);
    ASSERT_FALSE(r) << f.text;
    EXPECT_NE(r.error().find(f.error), std::string::npos) << f.text << " -> " << r.error();
    // Checked for every entry, because the faults arise in different places, in the parser or
    // after it, and each has to bring its own position.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(EscalationDoor, HelpAnywhereAndExtraArguments) {
  std::ostringstream out, err;
  // The stray "x" alone would be refused, so exit code 0 shows that help is looked for first.
  // Neither call in this test gets as far as reading stdin.
  const std::vector<std::string> help = {"x", "--help"};
  EXPECT_EQ(run_door(help, out, err), 0);
  EXPECT_EQ(out.str(), "usage: jiv-agents lead-escalation-text (one JSON request on stdin)\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream out2, err2;
  const std::vector<std::string> extra = {"x"};
  EXPECT_EQ(run_door(extra, out2, err2), 2);
  // Errors must leave the output stream empty, since a caller reads the JSON answer from there.
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "jiv-agents lead-escalation-text: unexpected arguments; the request rides stdin\n");
}

}  // namespace
}  // namespace jiv::lead_escalation
