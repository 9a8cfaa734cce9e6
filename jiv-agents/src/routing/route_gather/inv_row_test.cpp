/*
 * Checks the candidate record, its orderings, its filters and the two harness tests, mostly
 * through tables of cases. The ordering and filter tests build records directly with row and
 * compare the names that come back, so both membership and order are checked. Only the first test
 * goes through inv_row. The support and effort tests pass small JSON tables in place of real
 * harness data.
 */
#include "routing/route_gather/inv_row.h"

#include <limits>

#include <gtest/gtest.h>

namespace jiv::route_gather {
namespace {

using json_text::Json;

// Fills the record without inv_row, so the band is neither trimmed nor lower-cased and raw stays
// at its default. The default harness and the fixed model "m" make a row count as having a target
// unless a test clears one of them.
InvRow row(std::string name, std::string band, std::optional<double> pct = std::nullopt,
           std::optional<double> cost = std::nullopt, std::string harness = "claude") {
  InvRow r;
  r.name = std::move(name);
  r.harness = std::move(harness);
  r.model = "m";
  r.band = std::move(band);
  r.percentile = pct;
  r.cost_per_mtok_in = cost;
  return r;
}

// Reduces rows to their names in order, so that one vector comparison checks which rows were kept
// and how they were sorted.
std::vector<std::string> names(const std::vector<InvRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(InvRow, BuiltFromAJsonRow) {
  const InvRow r = inv_row(Json::parse(
      R"({"name":" n ","harness":" codex","model":"sol ","band":" High ","percentile":"90","cost_per_mtok_in":-3,"effort":7})"));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.harness, "codex");
  EXPECT_EQ(r.model, "sol");
  EXPECT_EQ(r.band, "high");
  EXPECT_EQ(band_rank(r.band), 2);
  EXPECT_FALSE(r.percentile);  // a number written as text is no number
  EXPECT_EQ(r.cost_per_mtok_in, -3.0);
  EXPECT_EQ(r.effort, "");
  // The numeric effort reads as empty text in the record, yet raw still holds the 7.
  EXPECT_EQ(r.raw["effort"], 7);
  // A row that is not an object must not throw: its texts are empty and raw keeps the value.
  const InvRow s = inv_row(Json("text"));
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.raw, "text");
}

// "High" has no rank because band_rank does not change case itself, and "Highest" shows that
// matching is on the whole word.
TEST(InvRow, BandRank) {
  struct Case {
    const char* band;
    std::optional<int> rank;
  } cases[] = {{"low", 0}, {"medium", 1}, {"high", 2}, {"max", 3}, {"Highest", std::nullopt}, {"", std::nullopt},
               {"High", std::nullopt}, {"ultra", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(band_rank(c.band), c.rank) << c.band;
}

TEST(InvRowOrder, Orderings) {
  // A plain double comparison with NaN is false both ways; the expected place after 1e300 comes
  // from the integer key.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the zero-percentile case, a (absent) and b (0.0) both count as -1.0 and c has 1, so c
  // leads, a precedes b by name, and z comes last for want of a rank despite its 99. In the
  // equal-cost case, the three rows cost 3.0, so rank decides: x has -1 and comes before a and b,
  // which share rank 0.
  struct Case {
    const char* what;
    std::vector<InvRow> rows;
    const char* objective;
    const char* prefer;
    std::vector<std::string> order;
  } cases[] = {
      {"best-available by band then percentile",
       {row("a", "max", 40), row("b", "high", 99), row("c", "max")},
       "best-available", "", {"a", "c", "b"}},
      {"a zero percentile counts as absent; unranked last; names break ties",
       {row("z", "", 99), row("b", "low", 0.0), row("a", "low"), row("c", "low", 1)},
       "best-available", "", {"c", "a", "b", "z"}},
      {"cheapest puts the costed row first",
       {row("p", "high", 5), row("c", "high", std::nullopt, 12.0)}, "cheapest-that-clears", "", {"c", "p"}},
      {"equal costs fall through to band rank (unranked first) then name",
       {row("b", "low", std::nullopt, 3.0), row("x", "ultra", std::nullopt, 3.0), row("a", "low", std::nullopt, 3.0)},
       "cheapest-that-clears", "", {"x", "a", "b"}},
      {"cheapest: percentile class ascending, zero ordinary, then neither",
       {row("n", "max"), row("p9", "low", 9), row("p0", "low", 0.0)}, "anything", "", {"p0", "p9", "n"}},
      {"capitals select the cheapest ordering",
       {row("a", "max", 99), row("b", "low", 1)}, "Best-Available", "", {"b", "a"}},
      {"-0.0 sorts below +0.0 in cost",
       {row("pos", "low", std::nullopt, 0.0), row("neg", "low", std::nullopt, -0.0)}, "cheapest-that-clears", "",
       {"neg", "pos"}},
      {"a NaN cost sorts above every number",
       {row("nan", "low", std::nullopt, nan), row("big", "low", std::nullopt, 1e300)}, "cheapest-that-clears", "",
       {"big", "nan"}},
      {"prefer-harness groups the preferred harness first",
       {row("c1", "high", 50, std::nullopt, "claude"), row("x1", "low", 10, std::nullopt, "codex"),
        row("x2", "max", 10, std::nullopt, "codex"), row("c2", "max", 50, std::nullopt, "claude")},
       "prefer-harness", "codex", {"x2", "x1", "c2", "c1"}},
      {"prefer-harness with no preference is best-available",
       {row("c1", "high", 50), row("c2", "max", 50)}, "prefer-harness", "", {"c2", "c1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(order_candidates(c.rows, c.objective, c.prefer)), c.order) << c.what;
}

// The rows agree on every compared key and differ only in the model, which no ordering looks at.
// Forty rows matter because library sorts commonly finish short ranges with insertion sort, which
// keeps ties in order and could hide an unstable sort.
TEST(InvRowOrder, FullTiesKeepInputOrder) {
  std::vector<InvRow> rows;
  for (int i = 0; i < 40; ++i) {
    InvRow r = row("same", "high", 50);
    r.model = std::to_string(i);
    rows.push_back(r);
  }
  for (const char* objective : {"best-available", "prefer-harness", "cheapest-that-clears"}) {
    const auto out = order_candidates(rows, objective, "claude");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i].model, std::to_string(i)) << objective;
  }
}

// Of the eight rows, nm has no model and drops out of the filters that need a target, leaving
// seven. With the floor at high (2), u and e appear neither at or above it nor below it, since
// their bands have no rank. With no floor, cleared_rows lets both through.
TEST(InvRowFilters, FloorsAndTargets) {
  std::vector<InvRow> rows = {row("l", "low"), row("m", "medium"), row("h", "high"), row("x", "max"),
                              row("u", "ultra"), row("e", "")};
  InvRow no_model = row("nm", "max");
  no_model.model = "";
  rows.push_back(no_model);
  rows.push_back(row("cx", "max", std::nullopt, std::nullopt, "codex"));
  const auto high = band_rank("high");
  EXPECT_EQ(names(at_or_above(usable_rows(rows, ""), high)), (std::vector<std::string>{"h", "x", "cx"}));
  EXPECT_EQ(names(below_floor(usable_rows(rows, ""), high)), (std::vector<std::string>{"l", "m"}));
  // The padded provider is trimmed before the match; a blank one, as on the next line, does not
  // restrict the harness.
  EXPECT_EQ(names(usable_rows(rows, " codex ")), (std::vector<std::string>{"cx"}));
  EXPECT_EQ(names(usable_rows(rows, "  ")).size(), 7u);
  EXPECT_EQ(names(cleared_rows(rows, std::nullopt)), (std::vector<std::string>{"l", "m", "h", "x", "u", "e", "cx"}));
  EXPECT_EQ(names(cleared_rows(rows, band_rank("max"))), (std::vector<std::string>{"x", "cx"}));
  EXPECT_EQ(names(unbanded_rows(rows)), (std::vector<std::string>{"e"}));
}

// The codex cases turn on the seatable table: false refuses "bg" and " thread " alike, while
// "pane" never consults it. The gemini cases use an empty table, so the result rests on the
// permission mode: refused for a thread or "docker", accepted for a pane or no substrate, and a
// blank mode counts as none.
TEST(InvRowSupport, SubstrateAndPermission) {
  const Json no = Json::parse(R"({"codex":false})"), yes = Json::parse(R"({"codex":true})");
  using O = std::optional<std::string>;
  struct Case {
    const char* harness;
    O substrate, permission;
    // Points at the local tables, which must stay alive until the loop has run.
    const Json* seatable;
    bool supported;
  };
  const Json none = Json::object();
  const Case cases[] = {
      {"codex", O("bg"), std::nullopt, &no, false},       {"codex", O(" thread "), std::nullopt, &no, false},
      {"codex", O("bg"), std::nullopt, &yes, true},       {"codex", O("pane"), std::nullopt, &no, true},
      {"gemini", O("thread"), O("bypassPermissions"), &none, false},
      {"claude", O("thread"), O("bypassPermissions"), &none, true},
      {"gemini", std::nullopt, O("bypassPermissions"), &none, true},
      {"gemini", O("pane"), O(" x "), &none, true},       {"gemini", O("docker"), O("x"), &none, false},
      {"gemini", O("docker"), O("  "), &none, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(candidate_supported(c.harness, c.substrate, c.permission, *c.seatable), c.supported)
        << c.harness << " " << c.substrate.value_or("-") << " " << c.permission.value_or("-");
}

// An effort listed as false and a harness missing from the table give the same outcome: the lane
// is unchanged and the chain says the effort was omitted. An empty effort adds no note.
TEST(InvRowSupport, ValidatedEffort) {
  const Json ok = Json::parse(R"j({"codex":{"high":true,"low":false}})j");
  struct Case {
    const char* harness;
    const char* effort;
    const char* lane_before;
    const char* lane_after;
    // The expected text can contain a closing parenthesis followed by a quote, which would end an
    // undelimited raw string; the j delimiter prevents that.
    const char* chain;
  };
  const Case cases[] = {
      // An earlier effort is replaced in its place.
      {"codex", "high", R"j({"model":"m","effort":"x","k":1})j", R"j({"model":"m","effort":"high","k":1})j",
       R"j(["grid effort(high)"])j"},
      {"codex", "high", R"j({"model":"m"})j", R"j({"model":"m","effort":"high"})j", R"j(["grid effort(high)"])j"},
      {"codex", "low", R"j({"model":"m"})j", R"j({"model":"m"})j", R"j(["grid effort omitted (no surface on codex)"])j"},
      {"gemini", "high", R"j({"model":"m"})j", R"j({"model":"m"})j",
       R"j(["grid effort omitted (no surface on gemini)"])j"},
      {"codex", "", R"j({"model":"m"})j", R"j({"model":"m"})j", "[]"},
  };
  for (const auto& c : cases) {
    Json lane = Json::parse(c.lane_before);
    Json chain = Json::array();
    validated_effort(lane, c.harness, c.effort, ok, chain, "grid");
    EXPECT_EQ(json_text::compact_dumps(chain), c.chain) << c.harness << c.effort;
    // Comparing the dumped text also checks key positions: the new effort stays between model and
    // k.
    EXPECT_EQ(json_text::compact_dumps(lane), c.lane_after) << c.harness << c.effort;
  }
}

}  // namespace
}  // namespace jiv::route_gather
