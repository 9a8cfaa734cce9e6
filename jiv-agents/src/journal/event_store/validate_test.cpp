/*
 * Pins the observable behaviour of the event validator: how JSON values print in Python style,
 * which values the small predicates accept, what the embedded schema holds, and what message a bad
 * envelope yields. The envelope tests build on the rest, since refusal messages quote values and
 * source lists through the same Python rendering. Their cases go through two helpers, one that
 * builds a well-formed event to be spoiled and one that turns the validator's result into a plain
 * string, so whole messages are compared. Names and counts from the schema are written out
 * literally, so a change to the embedded document must be matched here.
 */
#include "journal/event_store/validate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"

namespace jiv::event_store::validate {
namespace {

// The parse result is dereferenced without a check, so the text passed in must be valid JSON.
Json J(std::string_view text) { return *json_text::parse(text); }

// Floats with no fraction keep a trailing .0 only below 1e16: 1e2 gives 100.0, while 1e16 gives
// seventeen bare digits where Python itself would print 1e+16. Object members come out in their
// written order, b before a.
TEST(PyRepr, RendersValuesAsPythonLiterals) {
  struct Case {
    const char* json;
    const char* repr;
  };
  for (Case k :
       {Case{"1", "1"}, Case{"1.0", "1.0"}, Case{"-5", "-5"}, Case{"1e2", "100.0"}, Case{"0.1", "0.1"},
        Case{"1e16", "10000000000000000"}, Case{"1e-7", "0.0000001"}, Case{"-2.5", "-2.5"},
        Case{"123456789012345.0", "123456789012345.0"}, Case{"1.5e20", "150000000000000000000"}, Case{"null", "None"},
        Case{"true", "True"}, Case{"[]", "[]"}, Case{"{}", "{}"}, Case{"18446744073709551615", "18446744073709551615"},
        Case{R"({"b": [1, null], "a": true})", "{'b': [1, None], 'a': True}"},
        Case{R"(["it's", "say \"hi\"", "\u001b", "é", "\t\n\r\u007f"])",
             R"(['it\'s', 'say "hi"', '\x1b', 'é', '\t\n\r\x7f'])"}}) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(py_repr(J(k.json)), k.repr);
  }
  // NaN and infinity have no JSON spelling, so these values are built from doubles instead of
  // being parsed.
  EXPECT_EQ(py_repr(Json(-0.0)), "-0.0");
  EXPECT_EQ(py_repr(Json(std::nan(""))), "nan");
  EXPECT_EQ(py_repr(Json(-std::numeric_limits<double>::infinity())), "-inf");
  // The input is three characters, with one backslash in the middle; the rendering doubles it and
  // adds the quotes.
  EXPECT_EQ(py_repr_str("a\\b"), "'a\\\\b'");
}

TEST(PyRepr, ListsAndStrings) {
  // Sorting keeps duplicates, so b appears twice; the next line shows that the unsorted form keeps
  // the caller's order.
  EXPECT_EQ(py_sorted_strs({"b", "a", "b"}), "['a', 'b', 'b']");
  EXPECT_EQ(py_str_list({"b", "a"}), "['b', 'a']");
  EXPECT_EQ(py_value_list({Json(1), Json("x"), Json()}), "[1, 'x', None]");
  // A bare string loses its quotes here, while the string inside the list above keeps them.
  EXPECT_EQ(py_value_str(Json("plain")), "plain");
  EXPECT_EQ(py_value_str(Json(2)), "2");
}

TEST(Predicates, TruthyAndNonNegIntegral) {
  struct Case {
    const char* json;
    bool truthy, nonneg;
  };
  // For strings and arrays only emptiness counts, so "0" and [0] are truthy. The integral check
  // accepts 3.0 because it has no fraction, but never converts text, so "3" fails.
  for (Case k : {Case{"0.0", false, true}, Case{"\"\"", false, false}, Case{"[]", false, false},
                 Case{"{}", false, false}, Case{"\"0\"", true, false}, Case{"[0]", true, false}, Case{"3", true, true},
                 Case{"3.0", true, true}, Case{"3.5", true, false}, Case{"-1", true, false}, Case{"\"3\"", true, false},
                 Case{"null", false, false}, Case{"false", false, false}}) {
    SCOPED_TRACE(k.json);
    Json v = J(k.json);
    EXPECT_EQ(truthy(&v), k.truthy);
    EXPECT_EQ(is_nonneg_integral(&v), k.nonneg);
  }
  // NaN is truthy as in Python. Negative zero equals zero, so it is falsy and still passes as
  // non-negative.
  Json nan(std::nan(""));
  EXPECT_TRUE(truthy(&nan));
  Json negzero(-0.0);
  EXPECT_FALSE(truthy(&negzero));
  EXPECT_TRUE(is_nonneg_integral(&negzero));
  // A null pointer means an absent member, which both predicates answer with false.
  EXPECT_FALSE(truthy(nullptr));
  EXPECT_FALSE(is_nonneg_integral(nullptr));
}

TEST(Predicates, UtcTimestampIsStrict) {
  // Fractions of one to six digits and both spellings of zero offset are accepted. The year 2000
  // has a 29 February because it divides by 400.
  for (const char* ok : {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123456Z", "2024-02-29T23:59:59+00:00",
                         "2000-02-29T00:00:00.5+00:00"}) {
    Json v(ok);
    EXPECT_TRUE(utc_timestamp(&v).has_value()) << ok;
  }
  // Each string breaks one rule: a day the month lacks (1900 divides by 100 but not by 400), seven
  // fraction digits or none after the dot, an offset other than zero, hour 24, second 60, a
  // lowercase z, or no zone.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00.1234567Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+01:00",
        "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00z", "2024-01-01T00:00:00.123",
        "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z"}) {
    Json v(bad);
    EXPECT_FALSE(utc_timestamp(&v).has_value()) << bad;
  }
  // One fraction digit means tenths, so .5 is padded to 500000 microseconds, and 05.5 must then
  // order before 06.
  Json frac("2024-01-02T03:04:05.5Z");
  auto t = utc_timestamp(&frac);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->microsecond, 500000u);
  Json later("2024-01-02T03:04:06Z");
  EXPECT_LT(*t, *utc_timestamp(&later));
  // A number is refused outright and is not read as seconds since an epoch.
  Json num(5);
  EXPECT_FALSE(utc_timestamp(&num));
}

TEST(Predicates, ScopeLenAndBoundedLists) {
  // A scope that is a plain string counts as zero entries, the same as a missing one.
  EXPECT_EQ(scope_len(J(R"({"scope": "a"})")), 0u);
  EXPECT_EQ(scope_len(J(R"({"scope": [1, 2]})")), 2u);
  EXPECT_EQ(scope_len(J(R"({})")), 0u);
  // With limits of three items and two bytes, the full list meets both exactly and passes.
  // Lowering the item limit to two, or using one three-byte string, tips it over; an empty list
  // and an empty string fail as well.
  Json empty = J("[]"), blank = J(R"([""])"), full = J(R"(["ab", "cd", "ef"])"), over = J(R"(["abc"])");
  EXPECT_FALSE(bounded_str_list(&empty, 3, 2));
  EXPECT_FALSE(bounded_str_list(&blank, 3, 2));
  EXPECT_TRUE(bounded_str_list(&full, 3, 2));
  EXPECT_FALSE(bounded_str_list(&full, 2, 2));
  EXPECT_FALSE(bounded_str_list(&over, 3, 2));
}

// The validator reads the embedded schema in parts (the envelope rules at once, a
// type's rules when first asked); the parts must be exactly the whole document.
TEST(EventsSchema, PartwiseReadingAgreesWithTheWholeDocument) {
  const EventsSchema& whole = schema();
  const EventsSchema& head = envelope_schema();
  // Different addresses show that the envelope part was read on its own. If both names referred to
  // one object, the equalities below would prove nothing.
  EXPECT_NE(&head, &whole) << "the embedded document splits into its parts";
  EXPECT_TRUE(head.event_types.empty());
  EXPECT_EQ(head.envelope_required, whole.envelope_required);
  EXPECT_EQ(head.allowed_sources, whole.allowed_sources);
  EXPECT_EQ(head.source_patterns, whole.source_patterns);
  EXPECT_EQ(head.max_data_bytes, whole.max_data_bytes);
  EXPECT_EQ(head.gates, whole.gates);
  EXPECT_EQ(head.protocol_family.types, whole.protocol_family.types);
  EXPECT_EQ(head.protocol_family.outcome_enum, whole.protocol_family.outcome_enum);
  EXPECT_EQ(head.protocol_family.version, whole.protocol_family.version);
  for (const auto& [name, spec] : whole.event_types) {
    const TypeSpec* part = type_spec_of(name);
    // This must stop the test on failure, because the pointer is dereferenced on the next lines.
    ASSERT_NE(part, nullptr) << name;
    EXPECT_EQ(part->sources, spec.sources) << name;
    EXPECT_EQ(part->required, spec.required) << name;
    EXPECT_EQ(part->forbidden, spec.forbidden) << name;
    EXPECT_EQ(part->enums, spec.enums) << name;
    // Compares addresses, not contents: a second lookup has to hand back the very same object.
    EXPECT_EQ(type_spec_of(name), part) << "decoded once, kept";
  }
  EXPECT_EQ(type_spec_of("no_such_event"), nullptr);
}

TEST(EventsSchema, EmbeddedDocumentHoldsTheGivenRows) {
  const EventsSchema& s = schema();
  // The totals catch rows lost or added by accident; a deliberate schema change has to update
  // them.
  EXPECT_EQ(s.event_types.size(), 471u);
  EXPECT_EQ(s.allowed_sources.size(), 30u);
  EXPECT_EQ(s.gates.size(), 11u);
  EXPECT_EQ(s.max_data_bytes, 65536u);
  EXPECT_EQ(s.protocol_family.version, 1);
  EXPECT_EQ(s.protocol_family.envelope_required, (std::vector<std::string>{"v", "run"}));
  std::size_t with_enums = 0;
  for (const auto& [name, spec] : s.event_types) {
    // The parser accepts a type with no sources, as a later test shows, so this is a rule for the
    // embedded document and not for parsing.
    EXPECT_FALSE(spec.sources.empty()) << name;
    with_enums += spec.enums.empty() ? 0 : 1;
  }
  EXPECT_EQ(with_enums, 93u);
  const TypeSpec& claim = s.event_types.at("claim_acquired");
  // Sources are compared in stored order. The refusal message for this same type, tested further
  // down, lists them sorted, with hook first.
  EXPECT_EQ(claim.sources, (std::vector<std::string>{"jiv-loop", "target", "megawalk", "megatron", "hook"}));
  EXPECT_EQ(claim.required, (std::vector<std::string>{"key", "holder", "pid", "host", "acquired_at"}));
  EXPECT_EQ(s.event_types.at("lead_checkin").forbidden, (std::vector<std::string>{"role_scope", "role", "result"}));
  const TypeSpec& big = s.event_types.at("event_payload_too_large");
  EXPECT_EQ(big.sources.size(), 23u);
  EXPECT_EQ(std::count(big.sources.begin(), big.sources.end(), "legacy"), 0);
  // Enum values: numbers stay numbers, the review submit key is three characters.
  const TypeSpec& nudge = s.event_types.at("quiet_worker_nudge");
  // The enums are a sequence of field and values pairs, so taking the last one relies on the order
  // in the document.
  ASSERT_EQ(nudge.enums.back().first, "stage");
  EXPECT_TRUE(nudge.enums.back().second.at(0).is_number_integer());
  for (const auto& [field, values] : s.event_types.at("review_invocation").enums) {
    if (field == "submit_key") {
      // The C++ literal stands for two backslashes and the letter r, not for a carriage return.
      EXPECT_EQ(values.at(0).get<std::string>(), "\\\\r");
    }
  }
}

TEST(EventsSchema, DocumentWithoutRequiredKeyIsRefused) {
  // The only thing wrong here is the absent envelope_required; the document below adds it and
  // parses, although it has no source patterns, its one type is empty and it carries an unknown
  // key.
  EXPECT_FALSE(parse_schema(R"({"allowed_sources": [], "max_data_bytes": 1, "event_types": {}})"));
  auto ok = parse_schema(
      R"({"envelope_required": [], "allowed_sources": [], "max_data_bytes": 1, "event_types": {"t": {}}, "extra": 1})");
  ASSERT_OK(ok);
  EXPECT_TRUE(ok->source_patterns.empty());
  EXPECT_TRUE(ok->event_types.at("t").sources.empty());
  EXPECT_FALSE(parse_schema("not json"));
}

// Fills in all four top-level members. The data argument is JSON text, so "null" gives a null
// payload and not a string; cases that need a non-string type or source overwrite the member
// afterwards.
Json envelope(const char* type, const char* source, const char* data) {
  Json e = Json::object();
  e["ts"] = "2024-01-01T00:00:00.000Z";
  e["type"] = type;
  e["source"] = source;
  e["data"] = J(data);
  return e;
}

// Acceptance becomes a marker string, so one comparison covers both outcomes and a failure prints
// the actual message.
std::string refusal(const Json& env) {
  auto r = validate_envelope(env);
  return r ? std::string("<ok>") : r.error().message();
}

// Envelopes that break two rules fix the order of the checks: with type and source both gone, type
// is reported, and with both set to nope, the source is. A present null is not missing, so a null
// source is reported as unknown.
TEST(ValidateEnvelope, RefusalsInCheckOrder) {
  const std::string sorted_sources =
      "['active-backlog', 'agents', 'approvals', 'backlog', 'bash', 'cli', 'config', 'daemon', 'endpoint', 'finalize', "
      "'help-router', "
      "'hook', 'jiv-loop', 'legacy', 'loop', 'megatron', 'megawalk', 'migration', 'observer', 'pr-heal', 'pr-park', "
      "'provider-cap', 'python', 'rust', 'server', 'skill_diff', 'spawn-gate', 'subagent', 'target', 'test']";
  const std::string unknown_nope =
      "unknown source: 'nope' (allowed: " + sorted_sources + " or patterns ['^(worker|stream-worker|jivane):.+$'])";
  struct Case {
    Json env;
    std::string message;
  };
  Json no_ts = envelope("x", "test", "{}");
  no_ts.erase("ts");
  Json no_type_source = envelope("x", "test", "{}");
  no_type_source.erase("type");
  no_type_source.erase("source");
  Json src7 = envelope("x", "test", "{}");
  src7["source"] = 7;
  Json src_null = envelope("x", "test", "{}");
  src_null["source"] = nullptr;
  Json type_null = envelope("x", "test", "{}");
  type_null["type"] = nullptr;
  Json type5 = envelope("x", "test", "{}");
  type5["type"] = 5;
  // Null data passes the object check and fails later on a required field, while a list or string
  // is refused as a non-object. In the last case result precedes role in the data, yet role is
  // reported, following the order of the type's forbidden list. The source "worker:" fails because
  // the pattern wants at least one character after the colon.
  std::vector<Case> cases = {
      {no_ts, "event missing required field: ts"},
      {no_type_source, "event missing required field: type"},
      {envelope("nope", "nope", "{}"), unknown_nope},
      {src7, "unknown source: 7 (allowed: " + sorted_sources + " or patterns ['^(worker|stream-worker|jivane):.+$'])"},
      {src_null,
       "unknown source: None (allowed: " + sorted_sources + " or patterns ['^(worker|stream-worker|jivane):.+$'])"},
      {envelope("x", "worker:", "{}"), "unknown source: 'worker:' (allowed: " + sorted_sources +
                                           " or patterns ['^(worker|stream-worker|jivane):.+$'])"},
      {type_null, "unknown event type: None"},
      {type5, "unknown event type: 5"},
      {envelope("nope", "test", "{}"), "unknown event type: nope"},
      {envelope("", "test", "{}"), "unknown event type: "},
      {envelope("claim_acquired", "legacy", "{}"),
       "event type claim_acquired does not allow source 'legacy' (declared: ['hook', 'jiv-loop', 'megatron', "
       "'megawalk', 'target'])"},
      {envelope("failover_swapped", "daemon", "null"),
       "event type failover_swapped missing required data field: short_id"},
      {envelope("failover_swapped", "daemon", "[]"), "event data must be an object"},
      {envelope("failover_swapped", "daemon", "\"s\""), "event data must be an object"},
      {envelope("phase_rolled_back", "hook", R"({"reason": 1, "nonce": 1, "session_id": 1, "gate_bearing": true})"),
       "event type phase_rolled_back missing required data field: gate"},
      {envelope("phase_transition", "hook",
                R"({"gate_bearing": true, "phase": 1, "nonce": 1, "session_id": 1, "gate": ""})"),
       "phase_transition with gate_bearing=true must include data.gate"},
      {envelope("lead_checkin", "loop", R"({"scope": "a", "change": 1, "result": 1, "role": 1})"),
       "event type lead_checkin forbids data field: role"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.env.dump());
    EXPECT_EQ(refusal(k.env), k.message);
  }
}

TEST(ValidateEnvelope, Acceptances) {
  // An absent gate_bearing and its falsy values must all behave alike and demand no gate. Each
  // non-empty prefix ends in a comma so that the joined text stays valid JSON.
  for (const char* gb : {"", R"("gate_bearing": false,)", R"("gate_bearing": 0,)", R"("gate_bearing": "",)"}) {
    std::string data = std::string("{") + gb + R"("reason": 1, "nonce": 1, "session_id": 1})";
    EXPECT_EQ(refusal(envelope("phase_rolled_back", "hook", data.c_str())), "<ok>") << data;
  }
  // For this type a null gate is enough once gate_bearing is true, whereas the refusals above show
  // phase_transition rejecting an empty one.
  EXPECT_EQ(refusal(envelope("phase_rolled_back", "hook",
                             R"({"gate_bearing": true, "gate": null, "reason": 1, "nonce": 1, "session_id": 1})")),
            "<ok>");
  EXPECT_EQ(
      refusal(envelope("phase_transition", "hook",
                       R"({"gate_bearing": true, "phase": 1, "nonce": 1, "session_id": 1, "gate": "phase_init"})")),
      "<ok>");
  // A pattern source is accepted for every type, named or not in its list.
  EXPECT_EQ(refusal(envelope("claim_acquired", "worker:7",
                             R"({"key": 1, "holder": 1, "pid": 1, "host": 1, "acquired_at": 1})")),
            "<ok>");
  EXPECT_EQ(refusal(envelope("x", "stream-worker:a b", "null")), "<ok>");
  // A null required member counts as present (the family rule is the first to
  // object); extra top-level members are no concern here.
  Json extra = envelope("failover_swapped", "daemon", R"({"short_id": null, "redispatched": null})");
  extra["v"] = 1;
  EXPECT_EQ(refusal(extra), "failover_swapped short_id must be a non-empty string");
}

TEST(DataSize, CountsNonAsciiAsEscapes) {
  EXPECT_EQ(data_size(J(R"({"k":"é"})")), 14u);
  EXPECT_EQ(data_size(J(R"({"k":"a"})")), 9u);
  EXPECT_EQ(data_size(J("{\"k\":\"\U0001F600\"}")), 8u + 12u);
  // DEL is ASCII but still counts as a six-byte escape, whereas a newline has the two-byte short
  // form.
  EXPECT_EQ(data_size(J("{\"k\":\"\x7f\"}")), 8u + 6u);
  EXPECT_EQ(data_size(J(R"({"k":"\n"})")), 8u + 2u);
  EXPECT_EQ(data_size(J(R"({"k":"\u0001"})")), 8u + 6u);
}

TEST(DataSize, CapAtTheLimit) {
  // {"k":"...."} is 8 bytes of frame around the string.
  Json at = Json::object();
  // The padding brings the total to exactly 65536, which is still allowed; one more byte below is
  // refused.
  at["k"] = std::string(65536 - 8, 'x');
  EXPECT_TRUE(serialization_cap(at));
  Json over = Json::object();
  over["k"] = std::string(65537 - 8, 'x');
  auto r = serialization_cap(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event data exceeds max_data_bytes (got 65537, limit 65536)");
  // The cap is the validator's last check.
  Json env = envelope("x", "test", "{}");
  env["data"] = over;
  EXPECT_EQ(refusal(env), "event data exceeds max_data_bytes (got 65537, limit 65536)");
}

}  // namespace
}  // namespace jiv::event_store::validate
