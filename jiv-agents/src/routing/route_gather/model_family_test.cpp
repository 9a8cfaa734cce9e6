/*
 * Checks how model names are parsed, how families resolve against a catalog, which rows count as
 * drift, and how the inventory leg turns rows into verdicts, refusals and drift lines. Tests that
 * may reach the cache file create a CodexHome first, which points CODEX_HOME at a directory of the
 * test's own, so the result does not depend on the machine's real cache. The family tests call the
 * functions with literal payloads, and the inventory tests go through inventory_leg_with, whose
 * second argument holds the configured model rows.
 */
#include "routing/route_gather/model_family.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "routing/route_gather/route_inventory.h"

namespace jiv::model_family {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The source and fetch date are fixed fillers; the tests that use this helper depend only on the
// slugs and their order.
Catalog catalog(std::vector<std::string> slugs) { return Catalog{"c", "2026-01-02", std::move(slugs)}; }

// A Codex home of its own with a models cache, for one test.
struct CodexHome {
  // dir must stay declared before env, because members are initialized in declaration order and
  // env's initializer reads dir.
  fs::path dir = t::tree() / "codex-home";
  t::EnvScope env{"CODEX_HOME", dir.string()};
  void cache(const std::string& text) { t::write_file(dir / "models_cache.json", text); }
};

// Each entry has a purpose: 5.10 against 5.9 tells numeric from text order, the hidden 5.11 would
// win if it were not skipped, and the numeric slug and the entry without a slug must be dropped
// without failing the load.
constexpr const char* kCache = R"({"fetched_at":"2026-02-03","models":[
  {"slug":"gpt-5.1-codex"},{"slug":"gpt-5.10-codex"},{"slug":"gpt-5.9-codex"},
  {"slug":"gpt-5.11-codex","visibility":"hide"},{"slug":7},{"visibility":"list"},{"slug":"gpt-5-mini"}]})";

TEST(ModelFamily, Grammar) {
  using V = std::vector<std::uint32_t>;
  // The last two rows sit on both sides of the 32-bit limit, and "gpt-5.1-codex-max" shows that a
  // family cannot contain a dash.
  struct Case {
    const char* name;
    std::optional<std::pair<V, std::string>> parsed;
  } cases[] = {
      {"gpt-5.1-codex", std::make_pair(V{5, 1}, std::string("codex"))},
      {"gpt-5-mini", std::make_pair(V{5}, std::string("mini"))},
      {"gpt-5.2", std::nullopt},
      {"gpt-5.1-codex-max", std::nullopt},
      {"gpt-5..1-codex", std::nullopt},
      {"o3-codex", std::nullopt},
      {"gpt--codex", std::nullopt},
      {"gpt-5.1-", std::nullopt},
      {"gpt-4294967296-codex", std::nullopt},
      {"gpt-4294967295-codex", std::make_pair(V{4294967295u}, std::string("codex"))},
  };
  for (const auto& c : cases) EXPECT_EQ(version_and_family(c.name), c.parsed) << c.name;
}

TEST(ModelFamily, NewestAndTargets) {
  EXPECT_EQ(newest_in_family("codex", catalog({"gpt-5.1-codex", "gpt-5.10-codex", "gpt-5.9-codex"})),
            "gpt-5.10-codex");
  // 5.1 and 5.1.0 are equal versions, so the first in catalog order wins.
  EXPECT_EQ(newest_in_family("codex", catalog({"gpt-5.1-codex", "gpt-5.1.0-codex"})), "gpt-5.1-codex");
  // Family names are case-sensitive.
  EXPECT_EQ(newest_in_family("Codex", catalog({"gpt-5.1-codex"})), std::nullopt);
  const Catalog c = catalog({"gpt-5.1-codex", "gpt-5.2-codex"});
  // Blanks around the family name are trimmed before the lookup.
  EXPECT_EQ(family_target(" codex ", c), "gpt-5.2-codex");
  EXPECT_EQ(family_target("gpt-5.1-codex", c), std::nullopt);  // a concrete model is never replaced
  EXPECT_EQ(family_target("  ", c), std::nullopt);
  EXPECT_EQ(family_target("mini", c), std::nullopt);
}

TEST(ModelFamily, CacheFileSkipsHiddenAndMalformedEntries) {
  CodexHome home;
  home.cache(kCache);
  auto c = load_catalog(Json::object());
  ASSERT_TRUE(c) << c.error();
  // Slugs keep the order of the file; the hidden 5.11 and the two malformed entries are gone.
  EXPECT_EQ(c->slugs, (std::vector<std::string>{"gpt-5.1-codex", "gpt-5.10-codex", "gpt-5.9-codex", "gpt-5-mini"}));
  EXPECT_EQ(c->fetched_at, "2026-02-03");
  EXPECT_EQ(c->source, (home.dir / "models_cache.json").string());
  // "models" is present but is an object, which gives the same error as a missing list.
  home.cache(R"({"models":{}})");
  EXPECT_EQ(load_catalog(Json::object()).error(), (home.dir / "models_cache.json").string() + ": no models list");
  home.cache("not json");
  // Only the path prefix is compared, because the text after it comes from the JSON parser.
  EXPECT_EQ(load_catalog(Json::object()).error().rfind((home.dir / "models_cache.json").string() + ": ", 0), 0u);
}

TEST(ModelFamily, PayloadCatalogErrors) {
  // The null case shows that a codex_catalog which is present but unusable is refused rather than
  // replaced by the cache file.
  struct Case {
    const char* catalog;
    const char* error;
  } cases[] = {
      {"null", "<payload codex_catalog>: expected an object with fetched_at and slugs"},
      {R"({"fetched_at":"x"})", "<payload codex_catalog>: slugs must be a list"},
      {R"({"slugs":["gpt-5-codex",3]})", "<payload codex_catalog>: slugs must be strings"},
  };
  for (const auto& c : cases) {
    auto r = load_catalog(Json{{"codex_catalog", Json::parse(c.catalog)}});
    ASSERT_FALSE(r) << c.catalog;
    EXPECT_EQ(r.error(), c.error);
  }
  // A fetched_at that is not a string reads as empty, whereas a slug that is not a string is an
  // error.
  auto ok = load_catalog(Json::parse(R"({"codex_catalog":{"slugs":["gpt-5-codex"],"fetched_at":1}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, "payload codex_catalog");
  EXPECT_EQ(ok->fetched_at, "");
}

TEST(ModelFamily, ResolvePayload) {
  CodexHome home;
  home.cache(kCache);
  // "fam" has blanks around both values, "pinned" names a listed slug, "other" uses a family name
  // under another harness, and "none" names an unknown family. The first two lanes are there to
  // shift the index of the third.
  const Json payload = Json::parse(R"({
    "rung_base":"agents.profiles.review",
    "declared_rows":{"fam":{"harness":" codex ","model":" codex "},"pinned":{"harness":"codex","model":"gpt-5.1-codex"},
                     "other":{"harness":"claude","model":"codex"}},
    "inventory":{"rows":[{"name":"inv","harness":"codex","model":"codex"},{"name":"none","harness":"codex","model":"nofamily"}]},
    "lanes_raw":["claude",{"provider":"claude"},{"provider":"codex","model":"mini"}]})");
  auto [out, notes] = resolve_payload(payload);
  EXPECT_EQ(out["declared_rows"]["fam"]["model"], "gpt-5.10-codex");
  EXPECT_EQ(out["declared_rows"]["fam"]["family"], "codex");
  EXPECT_EQ(out["declared_rows"]["pinned"]["model"], "gpt-5.1-codex");
  EXPECT_FALSE(out["declared_rows"]["pinned"].contains("family"));
  EXPECT_EQ(out["declared_rows"]["other"]["model"], "codex");
  EXPECT_EQ(out["inventory"]["rows"][1]["model"], "nofamily");
  EXPECT_EQ(out["lanes_raw"][2]["model"], "gpt-5-mini");
  EXPECT_FALSE(out["lanes_raw"][2].contains("family"));
  // Notes follow the order of processing: declared rows, inventory rows, lanes. The rows left
  // unchanged add none, and lanes[2] counts the string and the other provider before it.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "slot family fam codex -> gpt-5.10-codex (codex models_cache.json fetched 2026-02-03)",
                       "slot family inv codex -> gpt-5.10-codex (codex models_cache.json fetched 2026-02-03)",
                       "slot family agents.profiles.review.lanes[2] mini -> gpt-5-mini (codex models_cache.json "
                       "fetched 2026-02-03)"}));
  EXPECT_EQ(out["codex_catalog"]["source"], (home.dir / "models_cache.json").string());
  // Resolved again, the payload's own catalog is read, not the cache file.
  fs::remove(home.dir / "models_cache.json");
  Json again = out;
  // Only this row goes back to a family name; the others already hold concrete slugs, so the
  // second pass must give exactly one note.
  again["declared_rows"]["fam"]["model"] = "codex";
  auto [out2, notes2] = resolve_payload(again);
  EXPECT_EQ(out2["declared_rows"]["fam"]["model"], "gpt-5.10-codex");
  EXPECT_EQ(out2["codex_catalog"]["source"], "payload codex_catalog");
  ASSERT_EQ(notes2.size(), 1u);
}

TEST(ModelFamily, UnreadableCatalogPassesThrough) {
  CodexHome home;  // no cache file
  const Json payload = Json::parse(R"({"lanes_raw":[1,2,3,{"provider":"codex","model":"codex"}]})");
  auto [out, notes] = resolve_payload(payload);
  // The whole payload must be equal, which also shows that no codex_catalog was added.
  EXPECT_EQ(out, payload);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("slot family catalog unreadable (" + (home.dir / "models_cache.json").string() + ": ", 0),
            0u);
  EXPECT_NE(notes[0].find("); codex model values pass through verbatim"), std::string::npos);
  // A file that exists but does not parse takes the same path as a missing one.
  home.cache("{not json");
  std::tie(out, notes) = resolve_payload(payload);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("slot family catalog unreadable (", 0), 0u);
  // Without Codex nothing is read and nothing is said.
  const Json plain = Json::parse(R"({"lanes_raw":[{"provider":" codex"}],"declared_rows":{"a":{"harness":"Codex"}}})");
  std::tie(out, notes) = resolve_payload(plain);
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(notes.empty());
  // A lane at index 3 with no rung_base is labelled under agents.profiles.
  std::tie(out, notes) = resolve_payload(
      Json::parse(R"({"lanes_raw":[1,2,3,{"provider":"codex","model":"codex"}],"codex_catalog":{"slugs":["gpt-5-codex"]}})"));
  ASSERT_EQ(notes.size(), 1u);
  // The payload's catalog has no fetched_at, which leaves nothing between "fetched " and the
  // closing bracket.
  EXPECT_EQ(notes[0], "slot family agents.profiles.lanes[3] codex -> gpt-5-codex (codex models_cache.json fetched )");
}

TEST(ModelFamily, DriftLines) {
  // Only the first and last rows drift. The null family exempts "fam", "newest" is already at 5.2,
  // "claude" has another harness, and 5.0 is missing from the catalog. The last row shows
  // trimming, and its missing name leaves two spaces after "drift".
  const Json rows = Json::parse(R"([
    {"name":"old","harness":"codex","model":"gpt-5.1-codex"},
    {"name":"fam","harness":"codex","model":"gpt-5.1-codex","family":null},
    {"name":"newest","harness":"codex","model":"gpt-5.2-codex"},
    {"name":"claude","harness":"claude","model":"gpt-5.1-codex"},
    {"name":"absent","harness":"codex","model":"gpt-5.0-codex"},
    {"harness":" codex ","model":" gpt-5.1-codex "}])");
  EXPECT_EQ(drift_lines(rows, catalog({"gpt-5.1-codex", "gpt-5.2-codex"})),
            (std::vector<std::string>{
                "drift old pins gpt-5.1-codex; newest codex in codex models_cache.json is gpt-5.2-codex",
                "drift  pins gpt-5.1-codex; newest codex in codex models_cache.json is gpt-5.2-codex"}));
}

// ---- the inventory leg ----

using route_inventory::inventory_leg_with;

TEST(InventoryLeg, RowsVerdictsAndRefusals) {
  CodexHome home;
  home.cache(R"({"fetched_at":"f","models":[{"slug":"gpt-5.1-codex"},{"slug":"gpt-5.2-codex"}]})");
  // The 3 among the known harnesses must be ignored, the rows are out of name order, and one has
  // no name.
  const Json payload = Json::parse(R"({"known_harnesses":["claude",3,"codex"],"inventory":{"rows":[
    {"name":"b","harness":"gemini","model":"g","band":"low"},
    {"name":"a","harness":"codex","model":"gpt-5.1-codex","band":"  ","percentile":87.5},
    {"harness":"claude","model":"opus","band":"high","percentile":90},
    {"name":"c","harness":"claude","percentile":"90"},
    {"name":"d","harness":"codex","model":"gpt-5.2-codex","family":"codex","band":"max"},
    {"name":"e","harness":"opencode","model":"x"}]}})");
  const Json out = inventory_leg_with(payload, {});
  std::vector<std::string> names, verdicts, models, percentiles, bands;
  for (const auto& r : out["rows"]) {
    // Json converts to std::string only when it holds a string and throws otherwise, so these
    // loops also check that all five fields are text, the percentile included.
    names.push_back(r["name"]);
    verdicts.push_back(r["verdict"]);
    models.push_back(r["model"]);
    percentiles.push_back(r["percentile"]);
    bands.push_back(r["band"]);
  }
  // Rows come back sorted by name, with the nameless one first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b", "c", "d", "e"}));
  // "a" has a blank band, "b" and "e" use harnesses outside the known list, and "c" has no model.
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{"ok", "unbanded", "not-installed", "incomplete", "ok", "not-installed"}));
  EXPECT_EQ(models[4], "codex -> gpt-5.2-codex");
  EXPECT_EQ(out["rows"][4]["model_id"], "gpt-5.2-codex");
  // The numbers 90 and 87.5 are printed as text; the string "90" of row "c" does not count as a
  // percentile and gives an empty field.
  EXPECT_EQ(percentiles, (std::vector<std::string>{"90", "87.5", "", "", "", ""}));
  EXPECT_EQ(bands[1], "unbanded");
  EXPECT_EQ(out["rows"][0]["window"], "unmeasured, default 200000");
  EXPECT_EQ(json_text::compact_dumps(out["refusals"]),
            R"J(["b: harness 'gemini' is not installed (known: claude, codex)","e: harness 'opencode' is not installed (known: claude, codex)"])J");
  // "d" gives no line: it carries a family and its model is already the newest.
  EXPECT_EQ(json_text::compact_dumps(out["drift"]),
            R"(["drift a pins gpt-5.1-codex; newest codex in codex models_cache.json is gpt-5.2-codex"])");
  // Pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = out["rows"][0].begin(); it != out["rows"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "harness", "model", "model_id", "route", "band", "percentile",
                                            "effort", "window", "verdict"}));
}

TEST(InventoryLeg, NoKnownHarnessesAndNoCatalog) {
  CodexHome home;  // no cache: no drift, nothing else changes
  const Json payload = Json::parse(R"({"inventory":{"rows":[
    {"name":"a","harness":"codex","model":"gpt-5.1-codex","band":"high"},{"name":"b","harness":"codex"}]}})");
  const Json out = inventory_leg_with(payload, {});
  // Without known_harnesses no harness counts as installed, and the refusal ends with an empty
  // list.
  EXPECT_EQ(out["rows"][0]["verdict"], "not-installed");
  // Row "b" has no model, and that verdict comes before the harness check, so it adds no refusal
  // either.
  EXPECT_EQ(out["rows"][1]["verdict"], "incomplete");
  EXPECT_EQ(json_text::compact_dumps(out["refusals"]), R"J(["a: harness 'codex' is not installed (known: )"])J");
  EXPECT_EQ(out["drift"], Json::array());
  // A payload that is not an object still gets all three members, each empty.
  EXPECT_EQ(json_text::compact_dumps(inventory_leg_with(Json::array(), {})), R"({"rows":[],"refusals":[],"drift":[]})");
}

TEST(InventoryLeg, MeasuredWindowFromTheModelRows) {
  CodexHome home;
  // One date is a quoted string and the other a TOML date; only the first row names a source.
  auto doc = agents_config::parse_document(R"(
[[routing.models]]
model = "opus"
context = 300000
context_measured_at = "2026-03-05"
context_source = "probe"
[[routing.models]]
model = "haiku"
context = 200000
context_measured_at = 2026-01-02
)");
  ASSERT_TRUE(doc);
  const auto rows = *doc->get("routing")->get("models")->as_array();
  const Json out = inventory_leg_with(Json::parse(R"({"inventory":{"rows":[
    {"name":"a","harness":"claude","model":"Opus[1m]"},{"name":"b","harness":"claude","model":"haiku"}]}})"), rows);
  // "Opus[1m]" finds the row for "opus", so neither case nor the bracketed suffix prevents the
  // match.
  EXPECT_EQ(out["rows"][0]["window"], "300000 (measured probe)");
  // With no context_source the measuring date is shown in its place.
  EXPECT_EQ(out["rows"][1]["window"], "200000 (measured 2026-01-02)");
}

}  // namespace
}  // namespace jiv::model_family
