/*
 * Drives the slot walk end to end: JSON requests go in, and the decision's chain, reason, refusal
 * and candidate are compared with expected text. Lane cases start from a small request whose extra
 * fields replace its defaults, supply their own capacity reading and call the walk directly. The
 * payload tests go one level higher, where the effort pin, fingerprint and capacity summary are
 * added. A frozen clock is needed where reset times are compared. Because many checks compare
 * whole lines or compact JSON, a change of wording or key order in the walk shows up here.
 */
#include "routing/route_slot/walk.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "routing/route_slot/route_node_pin.h"
#include "routing/route_slot/route_slot.h"

namespace jiv::route_slot {
namespace {

namespace t = jiv::testing;

constexpr int64_t kWalkNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// Starts each call with an empty slot and copies it out even when it stayed empty, so a caller
// that reuses its variable does not see the reading of an earlier walk.
Json walk(const Json& request, std::optional<Json>* slot_out = nullptr) {
  Json answer;
  std::optional<Json> slot;
  resolve_slot_walk(answer, request, slot);
  if (slot_out) *slot_out = slot;
  return answer;
}

/// A request of the rung agents.profiles.target over `rows` and `lanes`, with a
/// capacity reading given so nothing is read from files.
Json lanes_request(const char* rows, const char* lanes, const char* capacity = "{}", const char* extra = "{}") {
  Json r = Json{{"rung_base", "agents.profiles.target"},
                {"declared_rows", Json::parse(rows)},
                {"lanes_raw", Json::parse(lanes)},
                {"capacity", Json::parse(capacity)},
                {"vendor_caps", Json::object()}};
  // Extra fields are laid over the defaults by top-level key, and each replaces the whole value:
  // an extra "vendor_caps" takes the place of the empty object and is not merged into it.
  const Json more = Json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) r[it.key()] = *it;
  return r;
}

std::vector<std::string> chain_of(const Json& d) {
  std::vector<std::string> out;
  for (const auto& l : d["chain"]) out.push_back(l.is_string() ? l.get<std::string>() : l.dump());
  return out;
}

std::string last_line(const Json& d) { return d["chain"].empty() ? "" : d["chain"].back().get<std::string>(); }

constexpr const char* kFast = R"j({"fast":{"harness":"claude","model":"m1"}})j";
// Two lanes share one harness but not the account. A single claude reading can therefore give them
// different states, such as a low and b exhausted.
constexpr const char* kTwo = R"j({"a1":{"harness":"claude","model":"m1","account":"a"},"b1":{"harness":"claude","model":"m2","account":"b"}})j";

// Both accounts are exhausted while their identity evidence is "ok", so a lane is dropped for its
// capacity and not for a mismatched account. The resets are epoch seconds, one per account.
std::string exhausted_ab(double reset_a, double reset_b) {
  return Json{{"claude",
               Json{{"state", "exhausted"},
                    {"window", "window"},
                    {"accounts", Json{{"a", "exhausted"}, {"b", "exhausted"}}},
                    {"sources", Json{{"a", "window"}, {"b", "window"}}},
                    {"evidence", Json{{"a", "ok"}, {"b", "ok"}}},
                    {"resets", Json{{"a", reset_a}, {"b", reset_b}}}}}}
      .dump();
}

// Covers what becomes of low, exhausted and unknown lanes, and which ending the walk writes when
// no lane is left. Only the tail of the chain is compared, so a case need not list the lines
// before it.
TEST(SlotWalk, CapacityVerdictsAndTheEndOfTheWalk) {
  // The queue cases place resets around kWalkNow, so the clock must stand still at that second;
  // with real time the same reset would be past or future depending on the day.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kWalkNow))};
  struct Case {
    const char* what;
    Json request;
    std::vector<std::string> tail;  // the chain's last lines, in order
    const char* reason_kind;        // "" when the answer has none
    const char* lane;               // the picked lane, "" for no pick
  };
  // Account a is low and b exhausted. In the first case a1 is set aside as low, b1 is skipped, and
  // only then does the walk return to a1, because prefer_healthy takes a low lane once no healthy
  // one is left.
  const std::string low_then_out =
      R"j({"claude":{"state":"low","accounts":{"a":"low","b":"exhausted"},"sources":{"a":"window","b":"window"},"evidence":{"a":"ok","b":"ok"}}})j";
  // `ex` resets a at 1800000100 and b at 1800000050; the queue names the nearer, 1800000050.
  // `past` puts both resets before the clock, which leaves no time to name, so the line ends at
  // "queue".
  const std::string ex = exhausted_ab(kWalkNow + 100, kWalkNow + 50), past = exhausted_ab(kWalkNow - 100, kWalkNow - 50);
  // The policy words are trimmed and lowered before use: " Skip " skips and "Degrade" degrades.
  // The gate bypass wins over on_exhausted queue, and both it and an explicit lane degrade without
  // a reason_kind. An identity mismatch on both lanes likewise beats the queue. With an hours
  // window the unknown lane is kept even under on_unknown skip, which otherwise drops it.
  const std::vector<Case> cases = {
      {"a low lane is picked in the end under prefer_healthy", lanes_request(kTwo, R"(["a1","b1"])", low_then_out.c_str()),
       {"slot demote agents.profiles.target.lanes[0] a1 capacity=low (on_low=prefer_healthy)",
        "slot note agents.profiles.target.lanes[1] b1 uncapped (no vendor declared)",
        "slot skip agents.profiles.target.lanes[1] b1 capacity=exhausted source=window",
        "slot agents.profiles.target.lanes[0] a1 capacity=low window=window (no healthy lane; on_low=prefer_healthy)"},
       "", "a1"},
      {"on_low skip skips it", lanes_request(kTwo, R"(["a1"])", low_then_out.c_str(), R"({"profile":{"on_low":" Skip "}})"),
       {"slot skip agents.profiles.target.lanes[0] a1 capacity=low (on_low=skip) source=window", "slot=exhausted refuse"},
       "capacity-exhausted", ""},
      {"on_low allow takes it", lanes_request(kTwo, R"(["a1"])", low_then_out.c_str(), R"({"profile":{"on_low":"allow"}})"),
       {"slot agents.profiles.target.lanes[0] a1 capacity=low window=window"}, "", "a1"},
      {"the queue retries at the nearer reset", lanes_request(kTwo, R"(["a1","b1"])", ex.c_str(), R"({"profile":{"on_exhausted":"queue"}})"),
       {"slot skip agents.profiles.target.lanes[1] b1 capacity=exhausted source=window",
        "slot=exhausted queue retry_at=" + std::to_string(kWalkNow + 50)},
       "capacity-queue", ""},
      {"resets in the past queue without a time", lanes_request(kTwo, R"(["a1","b1"])", past.c_str(), R"({"profile":{"on_exhausted":"queue"}})"),
       {"slot=exhausted queue"}, "capacity-queue", ""},
      {"degrade is reported as such", lanes_request(kTwo, R"(["a1"])", ex.c_str(), R"({"profile":{"on_exhausted":"Degrade"}})"),
       {"slot=exhausted degrade"}, "capacity-exhausted", ""},
      {"the gate bypass degrades", lanes_request(kTwo, R"(["a1","b1"])", ex.c_str(), R"({"gate_bypassed":true,"profile":{"on_exhausted":"queue"}})"),
       {"slot=exhausted degrade (JIV_SPAWN_GATE=0)"}, "", ""},
      {"an explicit lane degrades", lanes_request(kTwo, R"(["a1"])", ex.c_str(), R"({"explicit_lane":true})"),
       {"slot=exhausted degrade (the command line already names the lane)"}, "", ""},
      {"every identity mismatch needs a manual switch, even with a queue",
       lanes_request(kTwo, R"(["a1","b1"])", R"j({"claude":{"state":"ok","evidence":{"a":"mismatch","b":"mismatch"}}})j",
                     R"({"profile":{"on_exhausted":"queue"}})"),
       {"slot skip agents.profiles.target.lanes[1] b1 account_identity_mismatch", "slot=manual_account_switch_required"},
       "", ""},
      {"unknown capacity skipped everywhere refuses as unknown",
       lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"stale"}})j", R"({"profile":{"on_unknown":"skip"}})"),
       {"slot skip agents.profiles.target.lanes[0] fast capacity=stale (on_unknown=skip)", "slot=unknown refuse"},
       "capacity-unknown", ""},
      {"with a queue the unknown lanes queue",
       lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"stale"}})j", R"({"profile":{"on_unknown":"skip","on_exhausted":"queue"}})"),
       {"slot=exhausted queue"}, "capacity-queue", ""},
      {"unknown capacity is permitted by default", lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"stale"}})j"),
       {"slot agents.profiles.target.lanes[0] fast capacity=unknown-permitted"}, "", "fast"},
      {"an hours window keeps an unknown lane", lanes_request(R"j({"fast":{"harness":"claude","model":"m1","utc_hours":"6-10"}})j", R"(["fast"])",
                                                              "{}", R"({"profile":{"on_unknown":"skip"}})"),
       {"slot agents.profiles.target.lanes[0] fast capacity=unknown-permitted"}, "", "fast"},
      {"available is picked like ok", lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"Available"}})j"),
       {"slot agents.profiles.target.lanes[0] fast capacity=available"}, "", "fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json d = walk(c.request);
    const auto chain = chain_of(d);
    // Must stop the test here: with a chain shorter than the expected tail, the subtraction below
    // would give an iterator before the beginning.
    ASSERT_GE(chain.size(), c.tail.size()) << d.dump();
    EXPECT_EQ(std::vector<std::string>(chain.end() - static_cast<std::ptrdiff_t>(c.tail.size()), chain.end()), c.tail)
        << d.dump();
    EXPECT_EQ(d.value("reason_kind", ""), c.reason_kind) << d.dump();
    EXPECT_EQ(d["candidate"].is_object() ? d["candidate"]["lane"].get<std::string>() : "", c.lane) << d.dump();
  }
}

// When on_exhausted is queue and both lanes are used up, the decision carries a payload with the
// skipped lanes in walk order and the time to try again: 1800000000 + 50, the nearer reset.
TEST(SlotWalk, TheQueueCarriesTheExhaustedPayload) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kWalkNow))};
  Json r = lanes_request(kTwo, R"(["a1","b1"])", exhausted_ab(kWalkNow + 100, kWalkNow + 50).c_str(),
                         R"({"profile":{"on_exhausted":"queue"}})");
  const Json d = walk(r);
  EXPECT_EQ(json_text::compact_dumps(d["exhausted_payload"]),
            R"j({"status":"refused","reason":"slot_exhausted","verb":"target","lanes":[{"name":"a1","reason":"capacity=exhausted source=window"},{"name":"b1","reason":"capacity=exhausted source=window"}],"retry_at":1800000050})j");
  EXPECT_FALSE(d.contains("refusal_terminal"));
  // The verb comes from the request's own rung, not one strict routing chose.
  r["rung_base"] = "profiles.x";
  EXPECT_EQ(walk(r)["exhausted_payload"]["verb"], "");
}

// Each gate is checked by its own line and by how the chain ends. A skip lets the walk go on, and
// with no other lane left it ends in a refusal or a request for a manual switch. A configuration
// or count error ends the walk at once, so the same text is both the gate's line and the last one.
TEST(SlotWalk, LaneGates) {
  struct Case {
    const char* what;
    Json request;
    std::string line;  // the gate's line, found anywhere in the chain
    const char* last;  // the chain's last line
  };
  const char* capped = R"j({"fast":{"harness":"claude","model":"m1","route":"acme/x, other/y"}})j";
  // From 22 up to but not including 2: hours 22, 23, 0 and 1 are inside, 2 and 12 are outside.
  const char* hours = R"j({"fast":{"harness":"claude","model":"m1","utc_hours":"22-2"}})j";
  const std::string cap_skip =
      "slot skip agents.profiles.target.lanes[0] fast provider acme at 2 of 2 source=gate-probe; holders: jiv agents "
      "provider-cap status; free one: jiv agents stop <name>; queue: jiv agents provider-cap decide <lane> --answer wait";
  // The request's reading is {} by default, so the harness has no state and the lane passes as
  // unknown-permitted, since on_unknown allows it unless set otherwise.
  const std::string picked = "slot agents.profiles.target.lanes[0] fast capacity=unknown-permitted";
  // A missing count acts as 0, and a lane is skipped when the count reaches the cap: 2 of 2 skips,
  // 0 of 0 skips, 0 of 1 passes. A count that could not be read is different and ends the walk,
  // unless the gate bypass keeps the lane. Hours are taken modulo 24, so 49 gives 1, which lies
  // inside 22-2. In the unknown-row case the inline lane {"provider":"claude"} is itself listed as
  // a row, under its rung label, and sorts ahead of fast and zz.
  const std::vector<Case> cases = {
      {"a vendor at its cap", lanes_request(capped, R"(["fast"])", "{}", R"({"vendor_caps":{"acme":2},"vendor_counts":{"acme":2}})"),
       cap_skip, "slot=exhausted refuse"},
      {"a cap of 0 always skips", lanes_request(capped, R"(["fast"])", "{}", R"({"vendor_caps":{"acme":0}})"),
       "slot skip agents.profiles.target.lanes[0] fast provider acme at 0 of 0 source=gate-probe; holders: jiv agents "
       "provider-cap status; free one: jiv agents stop <name>; queue: jiv agents provider-cap decide <lane> --answer wait",
       "slot=exhausted refuse"},
      {"a cap without a count passes", lanes_request(capped, R"(["fast"])", "{}", R"({"vendor_caps":{"acme":1}})"), picked, picked.c_str()},
      {"no cap is noted", lanes_request(capped, R"(["fast"])"), "slot note agents.profiles.target.lanes[0] fast uncapped (acme)", picked.c_str()},
      {"an unavailable count ends the walk",
       lanes_request(capped, R"(["fast"])", "{}", R"({"vendor_caps":{"acme":1},"vendor_count_errors":{"acme":"registry unreadable"}})"),
       "slot=provider-count-unavailable agents.profiles.target.lanes[0] acme: registry unreadable",
       "slot=provider-count-unavailable agents.profiles.target.lanes[0] acme: registry unreadable"},
      {"the gate bypass keeps a lane whose count is unavailable",
       lanes_request(capped, R"(["fast"])", "{}", R"({"gate_bypassed":true,"vendor_caps":{"acme":1},"vendor_count_errors":{"acme":"gone"}})"),
       "slot note agents.profiles.target.lanes[0] fast acme count unavailable (gone); JIV_SPAWN_GATE=0 keeps the lane", picked.c_str()},
      {"an account recorded under another vendor",
       lanes_request(R"j({"fast":{"harness":"claude","model":"m1","route":"acme/x","account":"a"}})j", R"(["fast"])", "{}",
                     R"({"account_record_vendors":{"a":"zai"}})"),
       "slot=config agents.profiles.target.lanes[0] account 'a' resolves vendor 'zai', contradicting the lane route 'acme/x'",
       "slot=config agents.profiles.target.lanes[0] account 'a' resolves vendor 'zai', contradicting the lane route 'acme/x'"},
      {"outside the hour window", lanes_request(hours, R"(["fast"])", "{}", R"({"utc_now_hour":12})"),
       "slot skip agents.profiles.target.lanes[0] fast outside utc_hours(22-2) now=12z", "slot=exhausted refuse"},
      {"the window wraps midnight and ends before its end hour", lanes_request(hours, R"(["fast"])", "{}", R"({"utc_now_hour":2})"),
       "slot skip agents.profiles.target.lanes[0] fast outside utc_hours(22-2) now=2z", "slot=exhausted refuse"},
      {"an hour of 49 is hour 1", lanes_request(hours, R"(["fast"])", "{}", R"({"utc_now_hour":49})"), picked, picked.c_str()},
      {"a malformed declared window ends the walk",
       lanes_request(R"j({"fast":{"harness":"claude","model":"m1","utc_hours":"9-9"}})j", R"(["fast"])"),
       R"(slot=config agents.profiles.target.lanes[0] utc_hours "9-9" is not H-H with 0 <= H <= 23 and start != end)",
       R"(slot=config agents.profiles.target.lanes[0] utc_hours "9-9" is not H-H with 0 <= H <= 23 and start != end)"},
      {"an unknown row lists the known ones, sorted",
       lanes_request(R"j({"zz":{"harness":"claude"},"fast":{"harness":"claude"}})j", R"(["nope",{"provider":"claude"}])"),
       "slot=config agents.profiles.target.lanes[0] names no [[routing.models]] row 'nope'; declared rows: agents.profiles.target.lanes[1], fast, zz; see jiv config route inventory",
       "slot=config agents.profiles.target.lanes[0] names no [[routing.models]] row 'nope'; declared rows: agents.profiles.target.lanes[1], fast, zz; see jiv config route inventory"},
      {"a harness that cannot seat a thread", lanes_request(kFast, R"(["fast"])", "{}", R"({"substrate":"thread","thread_seatable":{"claude":false}})"),
       R"(slot skip agents.profiles.target.lanes[0] fast harness "claude" cannot carry substrate(thread) permission(-))",
       "slot=exhausted refuse"},
      {"a pinned harness", lanes_request(kFast, R"(["fast"])", "{}", R"({"constrain_harness":"codex "})"),
       R"(slot skip agents.profiles.target.lanes[0] fast harness "claude" is not the pinned "codex ")", "slot=exhausted refuse"},
      {"an unknown identity under on_unknown skip",
       lanes_request(R"j({"fast":{"harness":"claude","model":"m1","account":"a"}})j", R"(["fast"])", "{}", R"({"profile":{"on_unknown":"skip"}})"),
       "slot skip agents.profiles.target.lanes[0] fast account_identity_unknown (on_unknown=skip)",
       "slot=manual_account_switch_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json d = walk(c.request);
    const auto chain = chain_of(d);
    EXPECT_NE(std::find(chain.begin(), chain.end(), c.line), chain.end()) << d.dump();
    EXPECT_EQ(last_line(d), c.last) << d.dump();
  }
}

// Strict routing is switched on by enforce_inventory: lanes then come from the slot of the
// request's verb, and operator_access decides whether a lane must have a native operator view. The
// later cases check the frame around the lanes: by_difficulty, the shape of the lane list, the
// mode word and a level's own settings. Configuration errors outside the policy carry no refusal
// word.
TEST(SlotWalk, StrictRoutingAndTheFrame) {
  struct Case {
    const char* what;
    Json request;
    const char* last;
    const char* refusal;  // "" when the decision carries none
  };
  // Row c has a native view and g has none. Remote and unknown access both demand the view, so g
  // is passed over; local access takes it.
  const char* native = R"j({"c":{"harness":"claude","model":"m1","operator_view":"claude-native"},"g":{"harness":"gemini","model":"m2"}})j";
  // The request's own lanes stay empty, so a pick proves that the lanes came from slot_by_verb.
  // The policy is written after `extra` has been applied and would replace one given there. The
  // doubled prefix in rung_base must still resolve to a single one, as the expected lines show.
  auto strict = [](const char* access, const char* rows, const char* lanes, const char* extra = "{}") {
    Json r = lanes_request(rows, "[]", "{}", extra);
    r["policy"] = Json{{"enforce_inventory", true}, {"operator_access", access}};
    r["rung_base"] = "agents.profiles.agents.profiles.review";
    r["slot_by_verb"] = Json{{"review", Json{{"lanes_raw", Json::parse(lanes)}}}};
    return r;
  };
  const std::vector<Case> cases = {
      {"upper-case access with blanks is accepted", strict(" REMOTE ", native, R"(["c"])"),
       "slot agents.profiles.review.lanes[0] c capacity=unknown-permitted", ""},
      {"remote access skips lanes without a native view", strict("remote", native, R"(["g","c"])"),
       "slot agents.profiles.review.lanes[1] c capacity=unknown-permitted", ""},
      {"no lane with the view refuses", strict("unknown", native, R"(["g"])"),
       "slot=strict-refusal every lane in agents.profiles.review lacked the required operator view (operator_access=unknown)",
       "policy-no-qualified-lane"},
      {"local access passes rows without a view", strict("local", native, R"(["g"])"),
       "slot agents.profiles.review.lanes[0] g capacity=unknown-permitted", ""},
      {"a view that contradicts the row", strict("local", R"j({"c":{"harness":"claude","route":"acme/x","operator_view":"claude-native"}})j", R"(["c"])"),
       R"(slot=config agents.profiles.review.lanes[0] row 'c' labels operator_view="claude-native" but its coordinate (harness "claude", route "acme/x") is not that native view)",
       "policy-view-contradiction"},
      {"an access word outside the three", strict("both", native, R"(["c"])"),
       R"(slot=config routing.operator_access "both" is not local|remote|unknown)", "policy-config-invalid"},
      {"a verb without a slot refuses whatever the lanes", [&] {
         Json r = strict("local", native, R"(["c"])");
         // The typed work_verb, trimmed and lowered to target, outranks the verb in rung_base.
         // Only another verb has a slot, so the walk refuses although lanes_raw names a lane that
         // exists.
         r["work_verb"] = " Target ";
         r["lanes_raw"] = Json::array({"c"});
         return r;
       }(),
       "slot=strict-refusal slot agents.profiles.target declares no lanes; strict routing refuses the harness default; "
       "declare agents.profiles.target.lanes or type --model, -P or --route to pin",
       "policy-no-declared-slot"},
      {"the slot's own rung and profile", [&] {
         Json r = strict("local", native, "[]");
         // The slot may bring its own rung and profile, and errors are then reported under them:
         // x.y.on_low, not the request's rung. The whole slot is replaced here, so the empty lanes
         // passed to strict are gone.
         r["slot_by_verb"]["review"] = Json{{"rung_base", "x.y"}, {"profile", Json{{"on_low", "nope"}}}, {"lanes_raw", Json::array({"c"})}};
         return r;
       }(),
       R"(slot=config x.y.on_low "nope" is not one of allow|prefer_healthy|skip)", ""},
      {"without strict routing the access word is never examined",
       lanes_request(kFast, R"(["fast"])", "{}", R"({"policy":{"operator_access":"both"}})"),
       "slot agents.profiles.target.lanes[0] fast capacity=unknown-permitted", ""},
      {"by_difficulty must be a table", lanes_request(kFast, R"(["fast"])", "{}", R"({"profile":{"by_difficulty":3}})"),
       "slot=config agents.profiles.target.by_difficulty must be a table", ""},
      {"max is no difficulty key", lanes_request(kFast, R"(["fast"])", "{}", R"({"profile":{"by_difficulty":{"max":{}}}})"),
       R"(slot=config agents.profiles.target.by_difficulty key "max" is not low|medium|high)", ""},
      {"a level entry with another field", lanes_request(kFast, R"(["fast"])", "{}", R"({"node":{"difficulty":"Low"},"profile":{"by_difficulty":{"low":{"model":"x"}}}})"),
       R"(slot=config agents.profiles.target.by_difficulty.low has unknown field "model")", ""},
      {"a level's lanes must not be empty", lanes_request(kFast, R"(["fast"])", "{}", R"({"profile":{"by_difficulty":{"high":{"lanes":[]}}}})"),
       "slot=config agents.profiles.target.by_difficulty.high.lanes must be a non-empty list when declared", ""},
      {"lanes that are no list", lanes_request(kFast, "7"), "slot=config agents.profiles.target.lanes must be a list; got 7", ""},
      {"an occupied model axis stops the grid", lanes_request(kFast, "[]", "{}", R"({"model_occupied":true})"), "grid=model-axis-occupied", ""},
      {"Tier with a capital runs the lane mode", lanes_request(kFast, R"(["fast"])", "{}", R"({"mode":"Tier"})"),
       "slot agents.profiles.target.lanes[0] fast capacity=unknown-permitted", ""},
      {"a level's settings win over the profile's, blank means the default",
       lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"low"}})j",
                     R"({"node":{"difficulty":"high"},"profile":{"on_low":"allow","by_difficulty":{"high":{"on_low":" "}}}})"),
       "slot agents.profiles.target.lanes[0] fast capacity=low (no healthy lane; on_low=prefer_healthy)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json d = walk(c.request);
    EXPECT_EQ(last_line(d), c.last) << d.dump();
    EXPECT_EQ(d.value("refusal", ""), c.refusal) << d.dump();
  }
}

TEST(SlotWalk, DifficultyLanesAndNotes) {
  // A node without a difficulty rounds up to high and takes that level's lanes; the
  // note stands after the configuration checks, before the lanes.
  Json r = lanes_request(R"j({"fast":{"harness":"claude","model":"m1"},"slow":{"harness":"claude","model":"m2"}})j",
                         R"(["fast"])", "{}", R"({"profile":{"by_difficulty":{"high":{"lanes":["slow"]}}}})");
  // The level's lanes replace the profile's: lanes_raw names fast, yet slow is the lane walked,
  // since high has a list of its own.
  Json d = walk(r);
  EXPECT_EQ(chain_of(d), (std::vector<std::string>{
                             "slot note agents.profiles.target difficulty missing; rounds up to high",
                             "slot agents.profiles.target lanes walked in declared order",
                             "slot note agents.profiles.target.lanes[0] slow uncapped (no vendor declared)",
                             "slot agents.profiles.target.lanes[0] slow capacity=unknown-permitted"}));
  // The note is written also when the level has no entry.
  r["profile"] = Json::parse(R"({"by_difficulty":{"low":{"lanes":["slow"]}}})");
  // "huge" also rounds up to high, but the table now has only low, so the walk falls back to
  // lanes_raw and takes fast.
  r["node"] = Json{{"difficulty", "huge"}};
  d = walk(r);
  EXPECT_EQ(chain_of(d).front(), "slot note agents.profiles.target difficulty 'huge' is not low|medium|high; rounds up to high");
  EXPECT_EQ(d["candidate"]["lane"], "fast");
}

// The capacity copy is handed out only for lanes that folded. A caller may therefore read an empty
// slot as a walk that ended before its lanes were judged, which states_leg depends on when it
// falls back to its own reading.
TEST(SlotWalk, TheCapacitySlotIsFilledOnlyOnceTheLanesFold) {
  std::optional<Json> slot;
  walk(lanes_request(kFast, R"(["fast"])", R"j({"claude":{"state":"ok"}})j"), &slot);
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, Json::parse(R"j({"claude":{"state":"ok"}})j"));
  // Three ways to have no folded lanes: an empty list, a list whose entry is neither a name nor a
  // table, and a value that is no list. The walk above left `slot` filled, so the first check also
  // shows that it was cleared.
  for (const char* lanes : {"[]", "[3]", "7"}) {
    walk(lanes_request(kFast, lanes, R"j({"claude":{"state":"ok"}})j"), &slot);
    EXPECT_FALSE(slot) << lanes;
  }
}

// A typed model or a node's pinned model is settled before the lanes. If the matching rows agree
// on one harness, the pin picks a row; if they name several, it refuses and lists them. If no row
// matches, a typed pin ends the walk without a candidate, while a node pin is kept as a note and
// the walk goes on.
TEST(SlotPins, OperatorAndNodePins) {
  struct Case {
    const char* what;
    const char* rows;
    const char* extra;
    std::vector<std::string> chain;  // the whole chain
    const char* candidate;           // compact JSON, or nullptr for none
    const char* refusal;
  };
  // Model " m " in r2 matches "m" because blanks are trimmed, while "M" in r4 does not because
  // case counts. Three rows thus match on two harnesses; the rows are listed as declared, the -H
  // choices once each and sorted, a before b.
  const char* split = R"j({"r1":{"harness":"b","model":"m"},"r2":{"harness":"a","model":" m "},"r3":{"harness":"b","model":"m"},"r4":{"harness":"c","model":"M"}})j";
  // Row p names no harness, but q and s both say claude, so the pin resolves to claude. They also
  // share account acc, which is carried over, and differ in route, x/1 against y/2, so the
  // candidate has no route. The pin_row is p, the first match.
  const char* shared = R"j({"p":{"model":"m"},"q":{"harness":"claude","model":"m","route":"x/1","account":"acc"},"s":{"harness":"claude","model":"m","route":"y/2","account":"acc"}})j";
  const std::string override_line = "slot=operator-pin-override (a typed model/vendor/route outranks the lanes)";
  // An explicit lane or a typed route skips the row lookup and ends with the override line. The
  // effort is added only where effort_ok allows it for that harness: the typed pin has an entry
  // for claude high and keeps it, the node pin has none and gets a note that it was omitted. On an
  // ambiguous model the typed pin's advice names the possible harnesses, the node pin's only a
  // general -H.
  const std::vector<Case> cases = {
      {"a typed model over three harness rows", split, R"({"explicit_model_value":" m "})",
       {override_line,
        "slot=strict-refusal --model m matches routing.models rows r1 (harness b) and r2 (harness a) and r3 (harness b); pass -H a or -H b"},
       nullptr, "pin-model-ambiguous-harness"},
      {"an explicit lane is not looked up", split, R"({"explicit_model_value":"m","explicit_lane":true})", {override_line}, nullptr, ""},
      {"a typed route alone", split, R"({"explicit_route_value":"x/y"})", {override_line}, nullptr, ""},
      {"a typed model no row names", split, R"({"explicit_model_value":"other"})", {override_line}, nullptr, ""},
      {"a typed model on one harness", shared, R"({"explicit_model_value":"m","effort":"high","effort_ok":{"claude":{"high":true}}})",
       {"pin effort(high)", "slot=operator-pin-override row=p harness=claude (the typed model's declared row names its harness)"},
       R"j({"harness":"claude","model":"m","pin_row":"p","account":"acc","effort":"high"})j", ""},
      {"a node model on one harness with two routes", shared, R"({"node":{"model":"m","effort":"max"}})",
       {"node-pin effort omitted (no surface on claude)",
        "slot=node-pin row=p harness=claude (the node's pinned model's declared row names its harness)"},
       R"j({"harness":"claude","model":"m","pin_row":"p","account":"acc"})j", ""},
      {"a node model over two harnesses", split, R"({"node":{"model":"m"}})",
       {"slot=node-pin (a node pin outranks the lanes, one rung below a typed flag)",
        "slot=strict-refusal --model m matches routing.models rows r1 (harness b) and r2 (harness a) and r3 (harness b); pass -H <harness> to disambiguate"},
       nullptr, "pin-model-ambiguous-harness"},
      {"a node model in another case is no match", split, R"({"node":{"model":"mm","provider":"codex"}})",
       {"slot=node-pin model=mm kept (no routing.models row names it; lanes decide the harness)",
        "slot=node-pin harness=codex kept (the spawn seam rides the pin; lanes still decide capacity)",
        "slot agents.profiles.target has no lanes; grid over inventory", "grid difficulty(high) priority(p2)",
        "grid=no-inventory-declared"},
       nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lane list is empty and no inventory is declared, so a candidate can only come from a
    // pin. The whole chain is compared, which would expose any further step.
    const Json d = walk(lanes_request(c.rows, "[]", "{}", c.extra));
    EXPECT_EQ(chain_of(d), c.chain) << d.dump();
    if (c.candidate) {
      EXPECT_EQ(d["status"], "pick");
      // A lane pick comes with a verdict; a pin's pick carries none.
      EXPECT_FALSE(d.contains("verdict"));
      EXPECT_EQ(json_text::compact_dumps(d["candidate"]), c.candidate);
    } else {
      EXPECT_TRUE(d["candidate"].is_null()) << d.dump();
    }
    EXPECT_EQ(d.value("refusal", ""), c.refusal);
  }
  // A node pin wins even under strict routing with no lanes.
  Json r = lanes_request(shared, "[]", "{}", R"({"node":{"model":"m"},"policy":{"enforce_inventory":true}})");
  EXPECT_EQ(walk(r)["candidate"]["pin_row"], "p");
}

TEST(SlotPayload, FingerprintSummaryAndEffortPin) {
  // Nothing declared hashes {"policy":{},"rows":{},"slots":{}}.
  EXPECT_EQ(config_fingerprint(Json::object()), "a1d68295edbb");
  const Json a = Json::parse(R"j({"declared_rows":{"x":{"b":1,"a":[1,2]},"y":{}}})j");
  const Json b = Json::parse(R"j({"declared_rows":{"y":{},"x":{"a":[1,2],"b":1}}})j");
  const Json c = Json::parse(R"j({"declared_rows":{"y":{},"x":{"a":[2,1],"b":1}}})j");
  // a and b differ only in the order of their object keys, which must not change the fingerprint.
  // c swaps the elements of an array, where order has meaning, so its fingerprint must differ. A
  // declared_rows that is no object is hashed too and not treated as absent.
  EXPECT_EQ(config_fingerprint(a), config_fingerprint(b));
  EXPECT_NE(config_fingerprint(a), config_fingerprint(c));
  EXPECT_NE(config_fingerprint(Json{{"declared_rows", "x"}}), config_fingerprint(Json::object()));

  Json request = lanes_request(R"j({"fast":{"harness":"codex","model":"gpt-5"}})j", R"(["fast"])",
                               R"j({"codex":{"state":"ok"},"claude":{}})j",
                               R"({"node":{"effort":" high "},"effort_ok":{"codex":{"high":true}}})");
  Json answer = resolve_slot_payload(request);
  EXPECT_EQ(answer["candidate"]["effort"], "high");
  // The node's " high " is trimmed before it is looked up in effort_ok, and the pin's line comes
  // last because it is applied to a finished decision.
  EXPECT_EQ(answer["chain"].back(), "node-pin effort(high)");
  EXPECT_EQ(answer["fingerprint"], config_fingerprint(request));
  EXPECT_EQ(json_text::compact_dumps(answer["capacity"]), R"j({"codex":"ok","claude":"unknown"})j");
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "verdict", "candidate", "chain", "fingerprint", "capacity"}));
  // Only the JSON value true lets the pin through; a refusal is never pinned.
  request["effort_ok"]["codex"]["high"] = "yes";
  answer = resolve_slot_payload(request);
  EXPECT_FALSE(answer["candidate"].contains("effort"));
  request["effort_ok"]["codex"]["high"] = true;
  // Pinning the harness to claude rules out the one codex lane. The effort is allowed again, so a
  // missing pin line can only be due to the missing candidate.
  request["constrain_harness"] = "claude";
  answer = resolve_slot_payload(request);
  EXPECT_TRUE(answer["candidate"].is_null());
  EXPECT_NE(answer["chain"].back(), "node-pin effort(high)");
}

TEST(SlotPayload, FamilyNotesLeadTheChainOrAreDropped) {
  // A Codex row with no readable model catalog leaves one family note.
  t::EnvScope env({{"CODEX_HOME", (t::tree() / "no-codex-home").string()}});
  Json request = lanes_request(R"j({"fast":{"harness":"codex","model":"codex"}})j", R"(["fast"])",
                               R"j({"codex":{"state":"ok"}})j");
  Json answer = resolve_slot_payload(request);
  // Has to be an ASSERT, since the checks below index the first two lines. Of the family note only
  // the prefix is compared, so the rest of its wording is left open.
  ASSERT_GE(answer["chain"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["chain"][0].get<std::string>().rfind("slot family ", 0), 0u) << answer.dump();
  EXPECT_EQ(answer["chain"][1], "slot agents.profiles.target lanes walked in declared order");
  // The inventory leg's answer has no chain: the notes are dropped, the fingerprint still comes.
  request["mode"] = "inventory";
  request["known_harnesses"] = Json::array();
  answer = resolve_slot_payload(request);
  EXPECT_FALSE(answer.contains("chain")) << answer.dump();
  EXPECT_EQ(answer["fingerprint"], config_fingerprint(request));
  EXPECT_FALSE(answer.contains("capacity"));
}

TEST(SlotTier, PicksByBand) {
  struct Case {
    const char* what;
    const char* request;
    const char* answer;
  };
  // Neither low nor medium reaches high, and medium ranks above low, so m wins. Percentile 0.5
  // against 0 compares 0.5 with -1 and keeps the earlier row a. Without percentiles both rows
  // score -1 and the later one, b, wins. In the last case row a fails the provider test, and b and
  // c have no ranked band, so both lists stay empty and nothing is picked.
  const Case cases[] = {
      {"a spaced capital tier", R"j({"tier":" MAX ","inventory":{"rows":[{"name":"a","harness":"claude","model":"ma","band":"max"}]}})j",
       R"j({"status":"pick","model":"ma","chain":["tier(max)","inventory band(>=max) -> a"]})j"},
      {"no tier word", R"j({"tier":"ultra","provider":" codex "})j",
       R"j({"status":"none","model":null,"chain":["tier(ultra)","provider(codex)","unknown-tier -> provider default"]})j"},
      {"empty rows", R"j({"tier":"low","inventory":{"rows":[]}})j",
       R"j({"status":"none","model":null,"chain":["tier(low)","no declared inventory -> provider default"]})j"},
      {"high over low and medium degrades to medium",
       R"j({"tier":"high","inventory":{"rows":[{"name":"l","harness":"h","model":"ml","band":"low"},{"name":"m","harness":"h","model":"mm","band":"medium"}]}})j",
       R"j({"status":"pick","model":"mm","chain":["tier(high)","inventory band(>=high) empty -> degrade -> m"]})j"},
      {"a zero percentile counts below any other",
       R"j({"tier":"high","inventory":{"rows":[{"name":"a","harness":"h","model":"ma","band":"medium","percentile":0.5},{"name":"b","harness":"h","model":"mb","band":"medium","percentile":0}]}})j",
       R"j({"status":"pick","model":"ma","chain":["tier(high)","inventory band(>=high) empty -> degrade -> a"]})j"},
      {"equal scores take the later row",
       R"j({"tier":"high","inventory":{"rows":[{"name":"a","harness":"h","model":"ma","band":"medium"},{"name":"b","harness":"h","model":"mb","band":"medium"}]}})j",
       R"j({"status":"pick","model":"mb","chain":["tier(high)","inventory band(>=high) empty -> degrade -> b"]})j"},
      {"another harness is never picked, nor an unknown band",
       R"j({"tier":"low","provider":"h","inventory":{"rows":[{"name":"a","harness":"g","model":"ma","band":"max"},{"name":"b","harness":"h","model":"mb","band":"huge"},{"name":"c","harness":"h","model":"mc"}]}})j",
       R"j({"status":"none","model":null,"chain":["tier(low)","provider(h)","inventory has no reachable model -> provider default"]})j"},
  };
  for (const auto& c : cases) {
    Json r = Json::parse(c.request);
    r["mode"] = "tier";
    EXPECT_EQ(json_text::compact_dumps(walk(r)), c.answer) << c.what;
  }
}

TEST(SlotStates, ReportsTheRung) {
  struct Case {
    const char* what;
    Json request;
    const char* answer;
  };
  // In the long case strict routing walks the slot's three lanes while the report lists the four
  // of lanes_raw; that is why nope appears as no-such-row and yet no error ends the walk. Lanes c
  // and a are exhausted, so would_take names lanes[2], b. on_low is reported as "Skip", the
  // spelling of the request's own profile. In the last case the missing difficulty rounds up to
  // high, whose one lane is exhausted, so routing is capacity-held.
  const std::vector<Case> cases = {
      {"no lanes and no inventory", Json::parse(R"j({"capacity":{}})j"),
       R"j({"status":"states","lane_states":[],"chain":[],"would_take":"no lanes; no inventory; harness default","routing":"unarmed"})j"},
      {"no lanes over a declared inventory",
       Json::parse(R"j({"capacity":{},"inventory":{"declared":true,"rows":[{},{},{}]},"profile":{"on_exhausted":" Queue "}})j"),
       R"j({"status":"states","lane_states":[],"chain":[],"would_take":"no lanes; grid over 3 rows","routing":"unarmed"})j"},
      {"lanes that are a number",
       Json::parse(R"j({"capacity":{},"lanes_raw":5,"profile":{"on_exhausted":"skip"}})j"),
       R"j({"status":"states","lane_states":[],"chain":["slot=config agents.profiles.lanes must be a list; got 5"],"on_exhausted":"skip (invalid)","on_low":"prefer_healthy","on_unknown":"allow","would_take":"slot=config agents.profiles.lanes must be a list; got 5","routing":"unarmed"})j"},
      {"every lane state, the would-take of an armed rung and the policy facts",
       lanes_request(R"j({"a":{"harness":"claude","model":"m1","account":"x"},"b":{"harness":"claude","model":"m2","account":"y","route":"r/1"},"c":{"harness":"codex","model":"m3"}})j",
                     R"(["c","a","b","nope"])",
                     R"j({"claude":{"state":"ok","window":"window","accounts":{"x":"exhausted","y":"ok"},"sources":{"x":"window","y":"window"}},"codex":{"state":"exhausted"}})j",
                     R"({"mode":"states","profile":{"on_exhausted":" Queue ","on_low":"Skip"},"policy":{"operator_access":"local","enforce_inventory":true},"slot_by_verb":{"target":{"lanes_raw":["c","a","b"],"profile":{"on_low":"skip"}}}})"),
       R"j({"status":"states","lane_states":[{"rung":"agents.profiles.target.lanes[0]","name":"c","state":"exhausted","window":""},{"rung":"agents.profiles.target.lanes[1]","name":"a","state":"exhausted","window":"window","identity":"unknown","source":"window"},{"rung":"agents.profiles.target.lanes[2]","name":"b","state":"ok","window":"window","source":"window"},{"rung":"agents.profiles.target.lanes[3]","name":"nope","state":"no-such-row","window":""}],"chain":[],"on_exhausted":"queue","on_low":"Skip","on_unknown":"allow","would_take":"agents.profiles.target.lanes[2] b","routing":"armed","work_kind":"target","operator_access":"local","policy_source":"config routing.enforce_inventory","skipped":["slot skip agents.profiles.target.lanes[0] c capacity=exhausted","slot skip agents.profiles.target.lanes[1] a capacity=exhausted source=window"]})j"},
      {"a level's lanes with the round-up note",
       lanes_request(kFast, "[]", R"j({"claude":{"state":"exhausted"}})j",
                     R"({"profile":{"by_difficulty":{"high":{"lanes":["fast"]}}}})"),
       R"j({"status":"states","lane_states":[{"rung":"agents.profiles.target.lanes[0]","name":"fast","state":"exhausted","window":""}],"chain":["slot note agents.profiles.target difficulty missing; rounds up to high"],"on_exhausted":"refuse","on_low":"prefer_healthy","on_unknown":"allow","would_take":"slot=exhausted refuse","routing":"capacity-held","skipped":["slot skip agents.profiles.target.lanes[0] fast capacity=exhausted"]})j"},
  };
  for (const auto& c : cases) {
    Json r = c.request;
    r["mode"] = "states";
    EXPECT_EQ(json_text::compact_dumps(walk(r)), c.answer) << c.what;
  }
}

}  // namespace
}  // namespace jiv::route_slot
