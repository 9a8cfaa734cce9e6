/*
 * Pins the exact behaviour of task context bindings: the error texts, the order of the checks, the
 * canonical bytes and the flat bound form. Most tests take the JSON object from plain_binding(),
 * change a key or two, and send it through read_binding and then validate, advance_stage or
 * digest. The load tests stamp that object first and then disturb it, which shows where the digest
 * comparison sits between reading and validation. Expected errors are compared as whole strings,
 * so rewording a message or swapping two checks fails here even when the binding is still refused.
 */
#include "session/task_context/binding.h"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "session/task_context/testing/binding_fixture.h"

namespace jiv::task_context {
namespace {

using test_fixture::plain_binding;
using test_fixture::stamp;

// Both constants have the 64 hex digits a digest field must have, so a case that uses them fails
// only for the fault it plants.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Builds a source that passes the per-source checks unless the caller spoils an argument. The sum
// check still applies: a case meant to get past the sources must also set source_bytes to the
// total of the sizes.
Json source(const std::string& path, std::uint64_t size, const std::string& digest = kHexB) {
  return Json{{"path", path}, {"content_revision", "r1"}, {"content_digest", digest}, {"byte_size", size}};
}

// Reader faults and validation faults can both begin with "malformed_binding", so the "read: "
// prefix is what tells a caller which of the two steps refused.
std::string validation_of(const Json& plain) {
  auto b = read_binding(plain);
  if (!b) return "read: " + b.error().message();
  auto v = b->validate();
  return v ? "ok" : v.error().message();
}

// Cases with two faults fix the order: version 3 with an empty node reports the version, and a
// lone bundle digest "xyz" reports its form before the missing partner. Cases with one fault fix
// the wording.
TEST(TaskContextBinding, ValidationChecksRunInOrderAndReportTheFirstFault) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  };
  // The largest value a std::uint64_t holds, so adding any further source size to it must
  // overflow.
  const std::uint64_t kMax = 18446744073709551615ull;
  const std::vector<Case> cases = {
      {"valid, no sources and no source_bytes key", [](Json&) {}, "ok"},
      {"version 2", [](Json& j) { j["version"] = 2; }, "unsupported_version:2 != 1"},
      {"version beats a blank node", [](Json& j) { j["version"] = 3, j["node"] = ""; }, "unsupported_version:3 != 1"},
      {"node of spaces", [](Json& j) { j["node"] = "   "; }, "malformed_binding: empty node"},
      {"node of Unicode blanks", [](Json& j) { j["node"] = "\u3000\u00a0\t"; }, "malformed_binding: empty node"},
      {"attempt before harness",
       [](Json& j) { j["attempt"] = "", j["harness"] = ""; },
       "malformed_binding: empty attempt"},
      {"session", [](Json& j) { j["session"] = "\n"; }, "malformed_binding: empty session"},
      {"worktree", [](Json& j) { j["worktree"] = ""; }, "malformed_binding: empty worktree"},
      {"plan_path", [](Json& j) { j["plan_path"] = " "; }, "malformed_binding: empty plan_path"},
      {"plan digest too short", [](Json& j) { j["plan_digest"] = std::string(63, 'a'); },
       "malformed_binding: plan_digest is not sha256 hex"},
      {"plan digest not hex", [](Json& j) { j["plan_digest"] = std::string(63, 'a') + "g"; },
       "malformed_binding: plan_digest is not sha256 hex"},
      {"plan digest in upper case", [](Json& j) { j["plan_digest"] = std::string(64, 'F'); }, "ok"},
      {"bundle digest alone", [&](Json& j) { j["bundle_digest"] = kHexA; },
       "malformed_binding: bundle_reference and bundle_digest must be set together"},
      {"bundle reference alone", [](Json& j) { j["bundle_reference"] = "b.tar"; },
       "malformed_binding: bundle_reference and bundle_digest must be set together"},
      {"malformed bundle digest alone is reported as malformed first", [](Json& j) { j["bundle_digest"] = "xyz"; },
       "malformed_binding: bundle_digest is not sha256 hex"},
      {"bundle pair set", [&](Json& j) { j["bundle_reference"] = "b.tar", j["bundle_digest"] = kHexA; }, "ok"},
      {"bundle pair null", [](Json& j) { j["bundle_reference"] = nullptr, j["bundle_digest"] = nullptr; }, "ok"},
      {"source without revision",
       [](Json& j) {
         j["required_sources"] = Json::array({source("a", 1)});
         // A blank revision counts as missing, just as a blank node does. The declared total
         // matches the one source, which leaves the revision as the only fault.
         j["required_sources"][0]["content_revision"] = " ";
         j["source_bytes"] = 1;
       },
       "malformed_binding: required source needs path and revision (a)"},
      {"source with a blank path", [](Json& j) { j["required_sources"] = Json::array({source("  ", 1)}); },
       "malformed_binding: required source needs path and revision (  )"},
      {"source digest", [](Json& j) { j["required_sources"] = Json::array({source("a", 1, "nothex")}); },
       "malformed_binding: source a digest is not sha256 hex"},
      {"absolute source", [](Json& j) { j["required_sources"] = Json::array({source("/etc/passwd", 1)}); },
       "malformed_binding: source path must be worktree-relative (/etc/passwd)"},
      {"climbing in the middle", [](Json& j) { j["required_sources"] = Json::array({source("a/../b", 1)}); },
       "malformed_binding: source path must be worktree-relative (a/../b)"},
      {"climbing at the end", [](Json& j) { j["required_sources"] = Json::array({source("a/..", 1)}); },
       "malformed_binding: source path must be worktree-relative (a/..)"},
      {"dot, double-dot name and double slash pass",
       [](Json& j) {
         // Only a path component that is exactly ".." is refused. A leading "./", a name that
         // merely starts with two dots and an empty component all pass, and 1 + 2 + 3 gives the
         // declared 6.
         j["required_sources"] = Json::array({source("./a", 1), source("..a", 2), source("a//b", 3)});
         j["source_bytes"] = 6;
       },
       "ok"},
      {"sizes that do not add up",
       [](Json& j) {
         // The sources add up to 1 + 2 = 3, and the message gives that computed sum first and the
         // declared figure second.
         j["required_sources"] = Json::array({source("a", 1), source("b", 2)});
         j["source_bytes"] = 4;
       },
       "source_bytes_mismatch: 3 != declared 4"},
      {"the first bad source is the one reported",
       [](Json& j) { j["required_sources"] = Json::array({source("/x", 1), source("y", 1, "bad")}); },
       "malformed_binding: source path must be worktree-relative (/x)"},
      {"a total past 2^64-1 saturates and matches the maximum",
       [&](Json& j) {
         // Plain 64-bit addition would wrap 2^64-1 + 2 round to 1. The sum stops at the maximum
         // instead, so declaring the maximum matches.
         j["required_sources"] = Json::array({source("a", kMax), source("b", 2)});
         j["source_bytes"] = kMax;
       },
       "ok"},
      {"a saturated total is not the wrapped figure",
       [&](Json& j) {
         j["required_sources"] = Json::array({source("a", kMax), source("b", 2)});
         // 1 is the figure a wrapping sum would produce. Accepting it would let a huge source list
         // pass under a tiny declared total.
         j["source_bytes"] = 1;
       },
       "source_bytes_mismatch: 18446744073709551615 != declared 1"},
  };
  for (const auto& c : cases) {
    Json j = plain_binding();
    c.change(j);
    EXPECT_EQ(validation_of(j), c.want) << c.name;
  }
}

TEST(TaskContextBinding, ReaderFaultsNameTheKeyAndDefaultsFillTheOptionalOnes) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  };
  // The values sit just outside what each field takes: 4294967296 is 2^32, one past the largest
  // u32, 5.0 is a float although it is whole, and "Prepared" differs from a stage name only in
  // case.
  const std::vector<Case> cases = {
      {"missing node", [](Json& j) { j.erase("node"); }, "malformed_binding: missing field `node`"},
      {"missing stage", [](Json& j) { j.erase("stage"); }, "malformed_binding: missing field `stage`"},
      {"node of the wrong kind", [](Json& j) { j["node"] = 5; },
       "malformed_binding: node: invalid type: integer `5`, expected a string"},
      {"negative version", [](Json& j) { j["version"] = -1; },
       "malformed_binding: version: invalid value: integer `-1`, expected u32"},
      {"version past u32", [](Json& j) { j["version"] = 4294967296ull; },
       "malformed_binding: version: invalid value: integer `4294967296`, expected u32"},
      {"float size", [](Json& j) { j["payload_bytes"] = 5.0; },
       "malformed_binding: payload_bytes: invalid type: floating point `5.0`, expected u64"},
      {"unknown stage", [](Json& j) { j["stage"] = "Prepared"; },
       "malformed_binding: stage: unknown variant `Prepared`, expected one of `prepared`, `submitted`, `observed`, "
       "`unavailable`"},
      {"null list", [](Json& j) { j["required_constraints"] = nullptr; },
       "malformed_binding: required_constraints: invalid type: null, expected a sequence"},
      {"source missing a key",
       [](Json& j) {
         // A fault inside a list element carries the list name and the index, so the first source
         // shows as required_sources[0].
         j["required_sources"] = Json::array({source("a", 1)});
         j["required_sources"][0].erase("byte_size");
       },
       "malformed_binding: required_sources[0]: missing field `byte_size`"},
  };
  for (const auto& c : cases) {
    Json j = plain_binding();
    c.change(j);
    // The added prefix proves the refusal came from read_binding; the same text returned by
    // validate would fail the case.
    EXPECT_EQ(validation_of(j), "read: " + c.want) << c.name;
  }
  EXPECT_EQ(read_binding(Json::array()).error().message(),
            "malformed_binding: invalid type: sequence, expected struct TaskContextBinding");
  auto defaults = read_binding(plain_binding());
  ASSERT_TRUE(defaults);
  // The defaults agree with each other: no sources add up to 0, so a binding that omits both keys
  // passes the sum check.
  EXPECT_EQ(defaults->source_bytes, 0u);
  EXPECT_EQ(defaults->payload_bytes, 0u);
  EXPECT_TRUE(defaults->required_sources.empty());
  EXPECT_FALSE(defaults->bundle_reference);
}

// Tries all sixteen pairs of stages. Four are allowed; the twelve refused ones include staying in
// the same stage and any step out of observed or unavailable.
TEST(TaskContextBinding, StageMachineAllowsFourStepsAndNothingElse) {
  const Stage all[] = {Stage::prepared, Stage::submitted, Stage::observed, Stage::unavailable};
  // Restates the allowed steps apart from advance_stage, so a new stage or step has to be entered
  // here as well as there.
  auto allowed = [](Stage from, Stage to) {
    return (from == Stage::prepared && (to == Stage::submitted || to == Stage::unavailable)) ||
           (from == Stage::submitted && (to == Stage::observed || to == Stage::unavailable));
  };
  for (Stage from : all)
    for (Stage to : all) {
      Json j = plain_binding();
      j["stage"] = std::string(stage_name(from));
      auto b = read_binding(j);
      ASSERT_TRUE(b);
      auto next = b->advance_stage(to);
      const std::string pair = std::string(stage_name(from)) + " -> " + std::string(stage_name(to));
      if (allowed(from, to)) {
        ASSERT_TRUE(next) << pair;
        EXPECT_EQ(next->stage, to);
        EXPECT_EQ(b->stage, from) << "the binding it was called on is unchanged";
        // Putting the old stage back and comparing whole bindings covers each member through the
        // defaulted ==, including members added later.
        TaskContextBinding core = *next;
        core.stage = from;
        EXPECT_EQ(core, *b) << "only the stage moves";
      } else {
        ASSERT_FALSE(next) << pair;
        EXPECT_EQ(next.error().message(), "stage_transition_invalid: " + pair);
      }
    }
  // An invalid binding reports its fault, not the step.
  Json bad = plain_binding();
  // The reader accepts a blank node, so the refusal comes from the validation inside
  // advance_stage. The fixture is not in the submitted stage, so the step to observed is wrong
  // too, and the text shows which check speaks first.
  bad["node"] = " ";
  EXPECT_EQ(read_binding(bad)->advance_stage(Stage::observed).error().message(), "malformed_binding: empty node");
}

TEST(TaskContextBinding, CanonicalBytesAreThisFormatsOwn) {
  TaskContextBinding b;
  // Each character probes one escape rule. 0x01 and 0x1f have no short form and become four-digit
  // lower-case escapes; backspace, tab, line feed, form feed, return, quote and backslash get
  // short ones; the slash, 0x7f and non-ASCII text stay raw.
  b.node = "n\x01\x1f\b\t\n\f\r\"\\/\x7f\u00e9\u2028";
  b.attempt = "a1";
  b.harness = "claude";
  b.session = "s1";
  b.worktree = "/w";
  b.plan_path = "plan.md";
  // 32 pairs make the 64 digits of a SHA-256. The source digest uses a different pair, so mixing
  // up the two fields would show.
  for (int i = 0; i < 32; ++i) b.plan_digest += "ab";
  b.required_constraints = {"c1"};
  std::string cd;
  for (int i = 0; i < 32; ++i) cd += "cd";
  b.required_sources = {SourceRef{"src/a.txt", "r1", cd, 5}};
  b.source_bytes = 5;
  b.payload_bytes = 7;
  b.stage = Stage::submitted;
  // Written out by hand because the digest covers these exact bytes: a moved key, an added space
  // or a dropped null would make stamps already issued stop matching.
  const std::string want =
      "{\"version\":1,\"node\":\"n\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\u00e9\u2028\",\"attempt\":\"a1\","
      "\"harness\":\"claude\",\"session\":\"s1\",\"worktree\":\"/w\",\"plan_path\":\"plan.md\",\"plan_digest\":\"" +
      b.plan_digest +
      "\",\"bundle_reference\":null,\"bundle_digest\":null,\"required_constraints\":[\"c1\"],"
      "\"required_sources\":[{\"path\":\"src/a.txt\",\"content_revision\":\"r1\",\"content_digest\":\"" +
      cd + "\",\"byte_size\":5}],\"source_bytes\":5,\"payload_bytes\":7,\"stage\":\"submitted\"}";
  EXPECT_EQ(*b.canonical(), want);
  // SHA-256 of those bytes, computed apart from this code.
  EXPECT_EQ(*b.digest(), "9e91e9108fec793feb929c356116b748b64825197c4a9d79bff8f775f5c6c531");
  // The byte 0xff cannot occur in UTF-8. Returning an error matters here, since substituting a
  // replacement character could give two different texts the same digest.
  b.node = "bad \xff byte";
  EXPECT_EQ(b.canonical().error().message(), "serialize_failed: a text is not valid UTF-8");
}

TEST(TaskContextBinding, DigestFollowsTheValuesNotTheKeyOrder) {
  Json j = plain_binding();
  auto first = *read_binding(j)->digest();
  Json reordered = Json::object();
  // ordered_json keeps insertion order, so walking backwards really does reverse the keys. The
  // digest stays the same because it is taken from the binding's members, not from the incoming
  // JSON.
  for (auto it = j.rbegin(); it != j.rend(); ++it) reordered[it.key()] = it.value();
  reordered["some_future_key"] = "ignored";
  EXPECT_EQ(*read_binding(reordered)->digest(), first);
  // Since the stage is part of the digest, moving a binding along invalidates its old stamp;
  // stage_request therefore computes a new digest after advance_stage.
  j["stage"] = "submitted";
  EXPECT_NE(*read_binding(j)->digest(), first) << "the stage is covered by the digest";
}

TEST(BoundBindingLoad, TheStampIsCheckedBeforeValidation) {
  Json bound = stamp(plain_binding());
  auto loaded = BoundBinding::load(bound);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->binding_digest, bound["binding_digest"]);
  EXPECT_EQ(loaded->binding.node, "N1");

  Json extra = bound;
  extra["unknown"] = Json::array({1, 2});
  EXPECT_TRUE(BoundBinding::load(extra)) << "unknown keys neither break the digest nor fail the read";

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  };
  // Together these fix the order inside load: the stamp must be present, then the digest must
  // match, and only then are the validation rules applied. That is why an emptied node reports a
  // mismatch until it is stamped again.
  const std::vector<Case> cases = {
      {"a changed field", [](Json& j) { j["attempt"] = "att-2"; }, "binding_digest_mismatch"},
      {"a changed and invalid field", [](Json& j) { j["node"] = ""; }, "binding_digest_mismatch"},
      {"the stamp in upper case",
       [](Json& j) {
         std::string d = j["binding_digest"];
         // The stamp is compared letter for letter, unlike plan_digest, where validation accepts
         // upper-case hex. The cast is needed because toupper is undefined for negative char
         // values.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["binding_digest"] = d;
       },
       "binding_digest_mismatch"},
      {"no stamp, and no node either",
       [](Json& j) { j.erase("binding_digest"), j.erase("node"); },
       "malformed_binding: missing field `binding_digest`"},
      {"re-stamped after the change, so validation speaks",
       [](Json& j) {
         j.erase("binding_digest");
         j["node"] = " ";
         j = stamp(j);
       },
       "malformed_binding: empty node"},
  };
  for (const auto& c : cases) {
    Json j = bound;
    c.change(j);
    auto r = BoundBinding::load(j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The message names BoundBinding, where read_binding would name TaskContextBinding, so the text
  // tells which reader met the wrong kind of value.
  EXPECT_EQ(BoundBinding::load(Json(nullptr)).error().message(),
            "malformed_binding: invalid type: null, expected struct BoundBinding");
}

TEST(BoundBindingLoad, BoundFormIsFlatWithTheStampLast) {
  auto b = read_binding(plain_binding());
  // "d" is no digest, yet bound_json puts it in as given; checking the stamp is left to load.
  Json j = bound_json(*b, "d");
  std::vector<std::string> keys;
  // Iteration follows insertion order, so comparing the two vectors checks the order of the keys
  // as well as their presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "node", "attempt", "harness", "session", "worktree",
                                            "plan_path", "plan_digest", "bundle_reference", "bundle_digest",
                                            "required_constraints", "required_sources", "source_bytes",
                                            "payload_bytes", "stage", "binding_digest"}));
  EXPECT_TRUE(j["bundle_reference"].is_null());
  // An empty list must be written as an empty array, because the reader refuses null for a list
  // while it accepts null for the bundle pair.
  EXPECT_EQ(j["required_sources"], Json::array());
}

}  // namespace
}  // namespace jiv::task_context
