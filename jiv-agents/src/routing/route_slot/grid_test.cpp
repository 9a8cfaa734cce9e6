/*
 * Runs the grid leg on small requests and compares the whole chain it leaves behind as well as the
 * answer, so a changed note, order or early exit shows up. A builder turns a fragment of JSON
 * members into a full request with an inventory and, unless given, an empty capacity reading. One
 * table covers floors, filters and capacity states, and a separate test removes the reading to
 * make the leg compute its own.
 */
#include "routing/route_slot/grid.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::route_slot {
namespace {

namespace t = jiv::testing;

// Two claude rows, the usual inventory of the cases below.
constexpr const char* kRows =
    R"j([{"name":"r1","harness":"claude","model":"m1","band":"high"},{"name":"r0","harness":"claude","model":"m0","band":"low"}])j";

// extra holds object members without the outer braces. The inventory is set afterwards and
// replaces one given in extra, while a capacity given there is kept. The empty default matters:
// without the key the leg would measure capacity itself.
Json request(const std::string& extra, const char* rows = kRows, bool declared = true) {
  Json r = Json::parse("{" + extra + "}");
  r["inventory"] = Json{{"declared", declared}, {"rows", Json::parse(rows)}};
  if (!r.contains("capacity")) r["capacity"] = Json::object();
  return r;
}

// chain lists only the lines the leg adds; the loop puts the seed line in front.
struct Case {
  const char* what;
  Json request;
  std::vector<std::string> chain;
  const char* candidate;  // nullptr: a none answer
};

// The floor cases are built so that a wrong floor changes the outcome. With p0 the low difficulty
// becomes high, so the only row, a low one, fails. Planning brings max down to high, otherwise row
// h would not clear. A protected floor of max shuts out the high row although it costs 1 against
// 9. With "MAX" the floor stays medium and both rows clear, so taking h at cost 9 over c at cost 1
// shows the best-available objective at work.
TEST(GridLeg, Cases) {
  // The two empty results differ by where the rows went: the codex constraint leaves nothing
  // before the support filter and ends in no-band-candidate, while the gemini row is lost in that
  // filter and ends in constrained-empty. In the unbanded case the ultra row would come before u
  // if it cleared the floor, so its absence from the chain shows that it does not. That case also
  // drops the blank route and trims the account. A claude reading may be an object with a state or
  // the bare word "exhausted".
  const std::vector<Case> cases = {
      {"medium p2 picks the high row", request(R"j("node":{"difficulty":"medium","priority":"p2"})j"),
       {"grid difficulty(medium) priority(p2)", "grid candidate claude/r1 capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"m1"})j"},
      {"no node", request(""), {"grid difficulty(high) priority(p2)", "grid candidate claude/r1 capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"m1"})j"},
      {"urgent is no priority", request(R"j("node":{"priority":"urgent"})j"),
       {"grid difficulty(high) priority(urgent)", "grid=invalid-input"}, nullptr},
      {"P0 floors high over low", request(R"j("node":{"difficulty":"low","priority":" P0 "})j", R"j([{"name":"a","harness":"claude","model":"m","band":"low"}])j"),
       {"grid difficulty(low) priority(p0)", "grid=no-band-candidate"}, nullptr},
      {"p3 floors low over max", request(R"j("node":{"difficulty":"max","priority":"p3"})j", R"j([{"name":"a","harness":"claude","model":"m","band":"low"}])j"),
       {"grid difficulty(max) priority(p3)", "grid candidate claude/a capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"m"})j"},
      {"undeclared", request("", kRows, false), {"grid difficulty(high) priority(p2)", "grid=no-inventory-declared"}, nullptr},
      {"planning role lowers max to high",
       request(R"j("node":{"difficulty":"max"},"role":" PLANNING ")j", R"j([{"name":"h","harness":"claude","model":"m","band":"high"}])j"),
       {"grid difficulty(max) priority(p2)", "grid role(planning) floors band(high)",
        "grid candidate claude/h capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"m"})j"},
      {"protected role raises the floor and takes the best",
       request(R"j("node":{"difficulty":"medium"},"protected_role":" lead ","protected_role_floor":"max")j",
               R"j([{"name":"x","harness":"claude","model":"mx","band":"max","cost_per_mtok_in":9},{"name":"h","harness":"claude","model":"mh","band":"high","cost_per_mtok_in":1}])j"),
       {"grid difficulty(medium) priority(p2)", "grid protected-role(lead) floor=max",
        "grid candidate claude/x capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"mx"})j"},
      {"a floor that is no band word keeps the floor, still best-available",
       request(R"j("node":{"difficulty":"medium"},"protected_role":"lead","protected_role_floor":"MAX")j",
               R"j([{"name":"c","harness":"claude","model":"mc","band":"medium","cost_per_mtok_in":1},{"name":"h","harness":"claude","model":"mh","band":"high","cost_per_mtok_in":9}])j"),
       {"grid difficulty(medium) priority(p2)", "grid protected-role(lead) floor=MAX",
        "grid candidate claude/h capacity=unknown-permitted"},
       R"j({"harness":"claude","model":"mh"})j"},
      {"a constraint matching nothing", request(R"j("constrain_harness":" codex ","substrate":"pane")j"),
       {"grid difficulty(high) priority(p2)", "grid constrained to harness(codex)",
        "grid filtered by substrate(pane) permission(-)", "grid=no-band-candidate"},
       nullptr},
      {"permission on a thread for gemini rows",
       request(R"j("substrate":"thread","permission_mode":"bypassPermissions")j",
               R"j([{"name":"g","harness":"gemini","model":"m","band":"high"}])j"),
       {"grid difficulty(high) priority(p2)", "grid=constrained-empty"}, nullptr},
      {"unbanded rows come last; ultra never",
       request(R"j("capacity":{"claude":{"state":"exhausted","accounts":{},"sources":{}}},"harness_installed":{"pi":false,"codex":true})j",
               R"j([{"name":"u","harness":"codex","model":"mu","band":"","route":"  ","account":" acc "},{"name":"w","harness":"codex","model":"mw","band":"ultra"},
                   {"name":"h","harness":"claude","model":"mh","band":"high"},{"name":"p","harness":"pi","model":"mp","band":"high"}])j"),
       {"grid difficulty(high) priority(p2)", "grid refuses p: harness 'pi' not installed",
        "grid skip claude/h capacity=exhausted", "grid candidate codex/u capacity=unknown-permitted band=unbanded"},
       R"j({"harness":"codex","model":"mu","account":"acc"})j"},
      {"low is taken at once, with its window and effort",
       request(R"j("capacity":{"claude":{"state":"low","window":"window"}},"effort_ok":{"claude":{"high":true}})j",
               R"j([{"name":"h","harness":"claude","model":"mh","band":"high","effort":"high"}])j"),
       {"grid difficulty(high) priority(p2)", "grid candidate claude/h capacity=low window=window", "grid effort(high)"},
       R"j({"harness":"claude","model":"mh","effort":"high"})j"},
      {"every row exhausted",
       request(R"j("capacity":{"claude":"exhausted"})j",
               R"j([{"name":"a","harness":"claude","model":"m","band":"high"},{"name":"b","harness":"claude","model":"m","band":"max"}])j"),
       {"grid difficulty(high) priority(p2)", "grid skip claude/a capacity=exhausted", "grid skip claude/b capacity=exhausted",
        "grid=no-available-candidate"},
       nullptr},
  };
  for (const auto& c : cases) {
    // The seed line shows that the leg appends to the caller's chain and does not start a new one.
    Json chain = Json::array({"before"});
    const Json answer = grid_leg(c.request, chain);
    std::vector<std::string> expect = {"before"};
    expect.insert(expect.end(), c.chain.begin(), c.chain.end());
    EXPECT_EQ(chain, Json(expect)) << c.what;
    // The answer's copy must equal the caller's chain, which fails if a note is added after the
    // copy is made.
    EXPECT_EQ(answer["chain"], chain) << c.what;
    if (!c.candidate) {
      EXPECT_EQ(answer["status"], "none") << c.what;
      EXPECT_TRUE(answer["candidate"].is_null()) << c.what;
      continue;
    }
    EXPECT_EQ(answer["status"], "pick") << c.what;
    // Compared as text, so the order of the candidate's members counts too.
    EXPECT_EQ(json_text::compact_dumps(answer["candidate"]), c.candidate) << c.what;
    // A grid pick has no verdict, unlike the record built by pick, which says "armed".
    EXPECT_FALSE(answer.contains("verdict")) << c.what;
  }
}

TEST(GridLeg, ComputesTheReadingWhenTheRequestHasNone) {
  // Both state paths point into the test tree, one of them at a file named as missing.
  t::EnvScope env({{"JIV_STATE_DIR", (t::tree() / "st").string()},
                   {"JIV_RUNTIME_STATE_PATH", (t::tree() / "missing.json").string()}});
  Json r = request(R"j("node":{"difficulty":"medium","priority":"p2"})j");
  // The builder adds an empty capacity, so it has to be taken out again to reach the computing
  // branch.
  r.erase("capacity");
  Json chain = Json::array();
  const Json answer = grid_leg(r, chain);
  EXPECT_EQ(answer["status"], "pick");
  // "window=absent" can only come from a computed reading, as the empty one in the table gives no
  // window part. The rows have no effort, so the candidate note is the last line.
  EXPECT_EQ(chain.back(), "grid candidate claude/r1 capacity=unknown-permitted window=absent");
}

}  // namespace
}  // namespace jiv::route_slot
