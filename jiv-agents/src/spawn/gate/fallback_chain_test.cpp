/*
 * Checks the headroom verdict, the readers that normalise provider state, and chain resolution
 * against tables of expected answers. The headroom cases build their evidence as ages before one
 * fixed clock, while the resolve cases carry their own clock in the payload, so neither depends on
 * the real time. Readers and resolve are compared as compact JSON text, which makes member order,
 * null members and number form part of what is pinned. Resolve gets a small minting function in
 * place of the real overlay, so ids and flags stay predictable.
 */
#include "spawn/gate/fallback_chain.h"

#include <gtest/gtest.h>

namespace jiv::fallback_chain {
namespace {

// A stand-in minting: "{provider}/{model}" and the provider as the one flag.
std::pair<std::string, std::vector<std::string>> mint(const Json& link) {
  // Reads only the link it is handed, so an expected "claude/m" for a link that names just a
  // harness shows that resolve fills in the provider before minting.
  auto s = [&](const char* k) { return link.contains(k) && link[k].is_string() ? link[k].get<std::string>() : "?"; };
  return {s("provider") + "/" + s("model"), {s("provider")}};
}

// Equals the "now" in the resolve payloads, where a probed_at of 999990 is thus 10 seconds old.
constexpr double kNow = 1'000'000;

// The age is in seconds before kNow: snap(300, ...) was probed at 999700.
Snapshot snap(double age, std::vector<Window> w, bool partial = false) { return Snapshot{std::move(w), kNow - age, partial}; }

TEST(Headroom, Cases) {
  struct Case {
    const char* what;
    std::optional<ProviderHealth> health;
    std::optional<Snapshot> snap;
    Verdict verdict;
    std::string reason;
    std::optional<double> resets_at;
  };
  // The neighbours pin the edges: 90 is low but 89.9 is ok, and a probe 300 s old counts while 301
  // is stale. Of two full windows resetting in 70 and 40 seconds the earlier reset is reported. A
  // limit whose error is 600 s old loses to a probe 60 s old but beats one 1200 s old.
  const std::vector<Case> cases = {
      {"no evidence", std::nullopt, std::nullopt, Verdict::Unknown, "absent", std::nullopt},
      {"tight at exactly 90", std::nullopt, snap(10, {{90, kNow + 50}, {20, std::nullopt}}), Verdict::Low, "window", kNow + 50},
      {"below 90", std::nullopt, snap(10, {{89.9, kNow + 50}}), Verdict::Ok, "window", std::nullopt},
      {"full window", std::nullopt, snap(10, {{100, kNow + 70}, {100, kNow + 40}}), Verdict::Exhausted, "window", kNow + 40},
      {"full window already reset", std::nullopt, snap(10, {{100, kNow - 1}}), Verdict::Ok, "window", std::nullopt},
      {"partial", std::nullopt, snap(10, {{10, kNow + 9}}, true), Verdict::Low, "window", kNow + 9},
      {"probe exactly 300 s old is fresh", std::nullopt, snap(300, {{10, std::nullopt}}), Verdict::Ok, "window", std::nullopt},
      {"stale", std::nullopt, snap(301, {{10, std::nullopt}}), Verdict::Unknown, "stale", std::nullopt},
      {"empty", std::nullopt, snap(1, {}), Verdict::Unknown, "empty", std::nullopt},
      {"limit with an old error is ignored", ProviderHealth{kNow + 500, kNow - 7200}, std::nullopt, Verdict::Unknown,
       "absent", std::nullopt},
      {"limit older than the newest probe yields to the windows", ProviderHealth{kNow + 500, kNow - 600},
       snap(60, {{50, std::nullopt}}), Verdict::Ok, "window", std::nullopt},
      {"limit newer than a stale probe", ProviderHealth{kNow + 500, kNow - 600}, snap(1200, {{50, std::nullopt}}),
       Verdict::Exhausted, "lock", kNow + 500},
      {"limit after a fresh probe", ProviderHealth{kNow + 500, kNow - 5}, snap(60, {{50, std::nullopt}}),
       Verdict::Exhausted, "lock", kNow + 500},
  };
  for (const auto& c : cases) {
    const Headroom h = headroom(kNow, c.health, c.snap);
    EXPECT_EQ(verdict_text(h.verdict), std::string(verdict_text(c.verdict))) << c.what;
    EXPECT_EQ(h.reason, c.reason) << c.what;
    // An empty optional must match too, so an ok verdict that reports a reset time fails here.
    EXPECT_EQ(h.resets_at, c.resets_at) << c.what;
  }
}

TEST(FallbackChainReaders, NormaliseAndDropMalformedEntries) {
  // Account "a" is clamped from 140 to 100 and "b" is dropped whole, not trimmed to its good
  // windows. "c" has no probe time, whereas "d" stays because an empty window list is valid.
  const Json state = Json::parse(R"({
    "usage": {
      "a": {"probed_at": 5, "windows": [{"label": "5h", "used_pct": 140, "resets_at": 1800}]},
      "b": {"probed_at": 5, "windows": [{"label": "5h", "used_pct": 1}, {"used_pct": 2}]},
      "c": {"windows": []},
      "d": {"probed_at": 1.5, "partial": true, "windows": []}},
    "provider_health": {"a": {"last_error_at": 3}, "b": {"note": 1}, "c": 4}})");
  // Integers in the input come back as doubles, 5 as 5.0, and the window label is not carried
  // over.
  EXPECT_EQ(json_text::compact_dumps(parse_usage(state)),
            R"({"a":{"probed_at":5.0,"partial":false,"windows":[{"used_pct":100.0,"resets_at":1800.0}]},"d":{"probed_at":1.5,"partial":true,"windows":[]}})");
  EXPECT_EQ(json_text::compact_dumps(parse_provider_health(state)),
            R"({"a":{"rate_limited_until":null,"last_error_at":3.0}})");
  EXPECT_FALSE(Snapshot::from_refresh_row(Json::parse(R"({"probed_at":"x","windows":[]})")));
  EXPECT_FALSE(parse_windows(nullptr));
}

TEST(FallbackChainResolve, Cases) {
  // These are bare object members, not whole documents, so that they can be joined inside one
  // "usage" object below.
  const std::string fresh_ok = R"("u1":{"probed_at":999990,"windows":[{"label":"5h","used_pct":90,"resets_at":1000100}]})";
  const std::string full = R"("u2":{"probed_at":999990,"windows":[{"label":"5h","used_pct":100,"resets_at":1000100}]})";
  const std::string state = R"("state":{"usage":{)" + fresh_ok + "," + full + "}}";
  struct Case {
    const char* what;
    std::string payload;
    const char* answer;
  };
  // Account u1 at 90 percent is low to headroom yet is listed as "ok" here. An index is the
  // position in the payload, so the link after a skipped one keeps index 1. In an accounts list,
  // one exhausted account is enough to skip the link even when another is unknown.
  const std::vector<Case> cases = {
      {"no links", "[]", R"({"eligible":[]})"},
      {"no links member", R"({"now":1})", R"({"eligible":[]})"},
      {"a window at exactly 90 still lists as ok",
       R"({"now":1000000,"links":[{"harness":"claude","model":"m","account":"u1"}],)" + state + "}",
       R"({"eligible":[{"index":0,"id":"claude/m","flags":["claude"],"verdict":"ok"}]})"},
      {"an exhausted account skips its link; skipped links keep counting",
       R"({"now":1000000,"links":[{"harness":"claude","model":"x","account":"u2"},{"provider":" codex ","model":"y"}],)" +
           state + "}",
       R"({"eligible":[{"index":1,"id":"codex/y","flags":["codex"],"verdict":"unknown"}]})"},
      {"accounts list: unknown then exhausted skips",
       R"({"now":1000000,"accounts":{"claude":["zz","u2"]},"links":[{"harness":"claude","model":"m"}],)" + state + "}",
       R"({"eligible":[]})"},
      {"excluded id", R"({"now":1,"exclude":["claude/m",3],"links":[{"harness":"claude","model":"m"}]})",
       R"({"eligible":[]})"},
      {"harness null keeps the provider", R"({"now":1,"links":[{"harness":null,"provider":"codex","model":"m"}]})",
       R"({"eligible":[{"index":0,"id":"codex/m","flags":["codex"],"verdict":"unknown"}]})"},
      {"names are case-sensitive", R"({"links":[{"harness":"Claude"}]})",
       R"j({"error":"harness=\"Claude\" is not a known harness (claude|codex|agy|opencode)"})j"},
      {"member types come before the harness name", R"({"links":[{"harness":"nope","model":3}]})",
       R"j({"error":"link field \"model\" must be a string"})j"},
      {"an error in the third link discards the first two",
       R"({"now":1,"links":[{"harness":"claude"},{"harness":"codex"},7]})", R"j({"error":"link must be a table; got int"})j"},
      {"a null link", R"({"links":[null]})", R"j({"error":"link must be a table; got NoneType"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::compact_dumps(resolve(Json::parse(c.payload), mint)), c.answer) << c.what;
}

}  // namespace
}  // namespace jiv::fallback_chain
