/*
 * Pins the exact wording and shape of what the decision builders return, by feeding them
 * hand-written chains and comparing the results. A chain is a JSON array of text lines, and its
 * last line settles the terminal refusal and the verdict, while earlier lines only supply
 * evidence. The refusal and evidence searches are tested first, then the records that embed their
 * results, then the pick record and the small text pieces. Several records are compared as dumped
 * text, so Json has to keep its members in insertion order.
 */
#include "routing/route_slot/decision.h"

#include <gtest/gtest.h>

namespace jiv::route_slot {
namespace {

// The leading blank is part of the constant because it follows a finished sentence. Only the
// unknown-refuse and exhausted-refuse texts end with it.
constexpr const char* kRerun = " Run `jiv config accounts usage --refresh` to re-measure.";

// With a null cls the loop checks only that no refusal comes back, so text stays empty and is not
// compared.
struct TerminalCase {
  Json chain;
  const char* cls;  // nullptr: no terminal refusal
  std::string text;
};

// The match on the last line is strict about blanks. "slot=config " gives a config refusal with
// empty text, "slot=strict-refusal" without a sentence gives none, and "slot=exhausted refuse "
// with a trailing blank gives none. The provider-count line splits at the first blank after the
// lane path, so "claude:no cap" stays whole, and a line with no such blank gives none. A last
// element that is not a string also gives none.
TEST(RefusalTerminal, LastLineDecidesTheClassAndText) {
  // The ages compare as durations: 2h is 7200 seconds and beats 90m at 5400, although 90 is the
  // larger number. The older line stands second in its chain, so taking the first line found would
  // fail the case.
  const std::string skip2h = "slot a r capacity=unknown source=window age=2h";
  const std::string skip90m = "slot b s capacity=unknown source=probe age=90m";
  const std::vector<TerminalCase> cases = {
      {Json::array({"slot=config "}), "config", ""},
      {Json::array({"slot=config lanes must be a list"}), "config", "lanes must be a list"},
      {Json::array({"slot=strict-refusal no lane qualifies"}), "strict",
       "no lane qualifies (strict routing: config routing.enforce_inventory)"},
      {Json::array({"slot=strict-refusal"}), nullptr, ""},
      {Json::array({"slot=provider-count-unavailable agents.profiles.review.lanes[0] claude:no cap"}),
       "provider-count", "config.agents.profiles.review.lanes[0] provider count unavailable for claude:no cap"},
      {Json::array({"slot=provider-count-unavailable nospace"}), nullptr, ""},
      {Json::array({skip90m, skip2h, "slot=unknown refuse"}), "unknown-refuse",
       std::string("every configured lane reads capacity unknown (on_unknown=skip); none is exhausted; oldest "
                   "evidence 2h old (source=window).") +
           kRerun},
      {Json::array({"slot=exhausted refuse"}), "exhausted-refuse",
       std::string("every configured lane is exhausted.") + kRerun},
      {Json::array({"slot a capacity=exhausted age=1h source=x", "slot b capacity=exhausted age=60m source=y",
                    "slot=exhausted refuse"}),
       "exhausted-refuse", std::string("every configured lane is exhausted; oldest evidence 1h old (source=x).") + kRerun},
      // A bad age spoils its whole line, even when a later word would do.
      {Json::array({"slot a capacity=exhausted age=5w age=3h", "slot b capacity=exhausted age=h",
                    "slot=exhausted refuse"}),
       "exhausted-refuse", std::string("every configured lane is exhausted.") + kRerun},
      // A pick line carries no source.
      {Json::array({"slot a capacity=ok window=5h age=10s", "slot=exhausted refuse"}), "exhausted-refuse",
       std::string("every configured lane is exhausted; oldest evidence 10s old (source=).") + kRerun},
      {Json::array({"slot=exhausted refuse "}), nullptr, ""},
      {Json::array({"slot=manual_account_switch_required"}), "manual-account",
       "every lane needs a manual canonical account switch"},
      {Json::array({"slot=exhausted queue"}), nullptr, ""},
      {Json::array({"slot=exhausted degrade (x)"}), nullptr, ""},
      {Json::array({"slot skip a capacity=low"}), nullptr, ""},
      {Json::array(), nullptr, ""},
      {Json::array({"slot=exhausted refuse", 5}), nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto t = refusal_terminal(c.chain);
    if (!c.cls) {
      EXPECT_FALSE(t) << c.chain.dump();
      continue;
    }
    // ASSERT leaves the test here, because the lines below dereference the optional.
    ASSERT_TRUE(t) << c.chain.dump();
    EXPECT_EQ(t->cls, c.cls) << c.chain.dump();
    EXPECT_EQ(t->text, c.text) << c.chain.dump();
    // Comparing dumps also fixes the member order, class before text.
    EXPECT_EQ(t->to_json().dump(), Json({{"class", c.cls}, {"text", c.text}}).dump());
  }
}

// 1.5h and 90m are both 5400 seconds and 1d is 86400, so the third line wins. Its source is empty
// and must not be borrowed from another line. The 9d line is older still but has no "capacity="
// word, so it does not count.
TEST(OldestEvidence, SecondsDecideAndTheEarlierLineWinsATie) {
  const auto e = oldest_evidence(Json::array({"slot a capacity=x source=s1 age=1.5h", "slot b capacity=x age=90m source=s2",
                                              "slot c capacity=x age=1d", "no capacity here age=9d"}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->age, "1d");
  EXPECT_EQ(e->source, "");
  // Without the 1d line the two equal ages meet, and the first is returned with its age text as
  // written, not converted.
  const auto tie = oldest_evidence(Json::array({"slot a capacity=x source=s1 age=1.5h", "slot b capacity=x age=90m source=s2"}));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->age, "1.5h");
  EXPECT_EQ(tie->source, "s1");
  // An unreadable age and a number in place of a line are both passed over without an error.
  EXPECT_FALSE(oldest_evidence(Json::array({"slot a capacity=x age=never", 3})));
}

// The terminal flag says whether the record has a refusal_terminal member at all; when there is no
// refusal the key is left out, not set to null.
struct VerdictCase {
  Json chain;
  const char* verdict;
  bool terminal;
};

// Verdict and terminal refusal are decided separately, so neither can be derived from the other. A
// bare "slot=strict-refusal" is policy-held without a terminal refusal, while the manual account
// line has one and still reads unarmed. A bare "slot=config" is unarmed, but with text after it
// the verdict becomes policy-held.
TEST(SlotDecisions, NoneTakesItsVerdictFromTheLastLine) {
  const std::vector<VerdictCase> cases = {
      {Json::array(), "unarmed", false},
      {Json::array({"slot=config"}), "unarmed", false},
      {Json::array({"slot=config x"}), "policy-held", true},
      {Json::array({"slot=strict-refusal"}), "policy-held", false},
      {Json::array({"slot=exhausted degrade (m)"}), "capacity-held", false},
      {Json::array({"slot=unknown refuse"}), "capacity-held", true},
      {Json::array({"slot=manual_account_switch_required"}), "unarmed", true},
      {Json::array({"slot skip a capacity=low"}), "unarmed", false},
      {Json::array({7}), "unarmed", false},
  };
  for (const auto& c : cases) {
    const Json r = none(c.chain);
    EXPECT_EQ(r["status"], "none");
    EXPECT_EQ(r["verdict"], c.verdict) << c.chain.dump();
    EXPECT_TRUE(r["candidate"].is_null());
    EXPECT_EQ(r["chain"], c.chain);
    EXPECT_EQ(r.contains("refusal_terminal"), c.terminal) << c.chain.dump();
  }
}

// The terminal refusal comes last and only when the chain yields one, so the queue record ends at
// its chain. Tier records name a model instead of a candidate and carry no verdict.
TEST(SlotDecisions, EachRecordHasItsKeysInOrder) {
  const Json held = Json::array({"slot=exhausted refuse"});
  struct Case {
    Json record;
    std::string text;
  };
  // The j delimiter is needed because the strict text contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {refused_decision(Json::array({"slot=strict-refusal no"}), "policy-no-qualified-lane", "why"),
       R"j({"status":"none","verdict":"policy-held","candidate":null,"reason_kind":"policy-refusal","refusal":"policy-no-qualified-lane","reason":"why","chain":["slot=strict-refusal no"],"refusal_terminal":{"class":"strict","text":"no (strict routing: config routing.enforce_inventory)"}})j"},
      {exhausted_decision(held),
       R"j({"status":"none","verdict":"capacity-held","candidate":null,"reason_kind":"capacity-exhausted","chain":["slot=exhausted refuse"],"refusal_terminal":{"class":"exhausted-refuse","text":"every configured lane is exhausted. Run `jiv config accounts usage --refresh` to re-measure."}})j"},
      {queue_decision(Json::array({"slot=exhausted queue"})),
       R"j({"status":"none","verdict":"capacity-held","candidate":null,"reason_kind":"capacity-queue","chain":["slot=exhausted queue"]})j"},
      {tier_pick("opus", Json::array({"t"})), R"j({"status":"pick","model":"opus","chain":["t"]})j"},
      {tier_none(Json::array()), R"j({"status":"none","model":null,"chain":[]})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.dump(), c.text);
}

TEST(SlotDecisions, PickBuildsItsLineAndCandidate) {
  // The blanks around harness and effort in r1 must be gone from the candidate. r2 has no harness,
  // and its route decides whether an identity is reported.
  const Json rows = Json::parse(R"j({
    "r1": {"harness": " claude ", "model": "opus", "effort": " high ", "account": "a"},
    "r2": {"model": "m", "route": "x", "account": "a"}})j");
  // utc_hours is here to show that it does not reach the candidate's lane_fields.
  const Json fields = Json::parse(R"j({"L0": {"provider": "claude", "utc_hours": "9-17", "model": "opus"}})j");
  const Json readings = Json::parse(R"j({"claude": {"evidence": {"a": "proved"}}})j");

  PickArgs a{0, "L0", "r1", "ok", "5h", "3m", "", StrictPolicy{"full", "review"}};
  // Label and row name differ, so the line shows both. The identity "proved" is found in the
  // readings under claude and then account a, and the strict policy's verb comes out as work_kind.
  Json r = pick(Json::array({"before"}), rows, fields, readings, a);
  EXPECT_EQ(r["chain"], Json::array({"before", "slot L0 r1 capacity=ok window=5h age=3m"}));
  EXPECT_EQ(
      r["candidate"].dump(),
      R"j({"harness":"claude","model":"opus","lane":"r1","lane_rung":"L0","lane_index":0,"lane_fields":{"provider":"claude","model":"opus"},"policy":{"source":"config routing.enforce_inventory","work_kind":"review","operator_access":"full"},"effort":"high","evidence":{"capacity":"ok","window":"5h","identity":"proved"}})j");

  // A lane named by its own label, fields built from the row, a route: no identity.
  PickArgs b{2, "r2", "r2", "low", "", "", "no healthy lane; on_low=prefer_healthy", std::nullopt};
  // Empty window and age leave no trace in the chain line, yet the candidate still holds an empty
  // window. A missing harness becomes an empty string, and the note is put in brackets.
  r = pick(Json::array(), rows, fields, readings, b);
  EXPECT_EQ(r["chain"], Json::array({"slot r2 capacity=low (no healthy lane; on_low=prefer_healthy)"}));
  EXPECT_EQ(
      r["candidate"].dump(),
      R"j({"harness":"","model":"m","lane":"r2","lane_rung":"r2","lane_index":2,"lane_fields":{"model":"m","route":"x","account":"a"},"evidence":{"capacity":"low","window":""}})j");

  // An account without a route whose harness has no reading.
  PickArgs c{1, "L1", "r1", "ok", "", "", "", std::nullopt};
  // With no readings the identity is still written, as "unknown", because r1 has an account and no
  // route.
  r = pick(Json::array(), rows, Json::object(), Json::object(), c);
  EXPECT_EQ(r["candidate"]["evidence"]["identity"], "unknown");
  EXPECT_EQ(r["verdict"], "armed");
}

// Each suffix brings its own leading blank, so callers can append it without checking whether it
// is empty.
TEST(SlotDecisions, TextBuilders) {
  EXPECT_EQ(lane_label("a", "a"), "a");
  EXPECT_EQ(lane_label("a", "b"), "a b");
  EXPECT_EQ(evidence_suffix("", ""), "");
  EXPECT_EQ(evidence_suffix("window", ""), " source=window");
  EXPECT_EQ(evidence_suffix("", "2h"), " age=2h");
  EXPECT_EQ(evidence_suffix("w", "2h"), " source=w age=2h");
}

}  // namespace
}  // namespace jiv::route_slot
