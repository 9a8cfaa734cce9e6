/*
 * Exercises the gathering of routing facts from configuration, a benchmark snapshot and a request
 * payload, then the run modes built on those facts. Most cases write config.toml under the state
 * root, call the function with project() as the working directory, and compare compact JSON text.
 * Comparing text pins key order as well as values, because Json keeps the order in which keys were
 * added. Steps inside one test share the files written so far, so their order matters. The run
 * modes get a Recorder in place of the real resolver, which lets a case check what was asked as
 * well as what was answered.
 */
#include "routing/route_gather/route_gather.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::route_gather {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Makes the directory on every call, so a test can pass the path on before any project file
// exists. The directory holds no configuration until project_config writes one.
fs::path project() {
  fs::create_directories(t::tree() / "proj");
  return t::tree() / "proj";
}
// Global configuration and benchmark snapshots both live under this directory. It is a sibling of
// proj, so the global and the project layer stay two separate files.
fs::path state_root() { return t::tree() / "home/.jiv"; }
// Callers count on a second call replacing the text of the first: PolicyTable writes a different
// [routing] table for each case.
void global_config(const std::string& text) { t::write_file(state_root() / "config.toml", text); }
// Writes the layer that wins over the global one key by key.
void project_config(const std::string& text) { t::write_file(project() / ".jiv/config.toml", text); }

// Keeps the order of the rows, so comparing the result with a literal list checks order and values
// together. Each row must hold the key as a string, since get throws on any other type.
std::vector<std::string> column(const Json& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

// Lists keys in the object's own order, which is the order of insertion. That is how the tests see
// where fill puts its additions.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A resolver standing in for the route slot's, recording what it was asked.
struct Recorder {
  // Requests in the order they arrived; an empty list proves that the resolver was not called.
  std::vector<Json> asked;
  Json answer = Json::object();
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive it. The
  // answer is read at call time, so a test may change it between calls.
  Resolver fn() {
    return [this](const Json& r) {
      asked.push_back(r);
      return answer;
    };
  }
};

// ---- profiles and policy ----

TEST(RouteGatherProfiles, ProfileFieldsAndLanesFollowTheirTypes) {
  // Each value probes one type rule. The integer on_exhausted reads as an empty string, on_low
  // keeps its trailing space, and on_unknown is absent and still gets a key. The lanes of "single"
  // are a string rather than a list, and "text" is not a table at all.
  global_config(R"(
[agents.profiles.review]
on_low = "fallback "
on_exhausted = 3
by_difficulty = { hard = "opus", easy = "haiku" }
lanes = ["claude", { provider = "codex", model = "sol" }]
[agents.profiles.single]
lanes = "claude"
[agents.profiles]
text = "not a table"
)");
  auto [fields, lanes] = slot_entry(project(), "review");
  // Tables come out in key order whatever order the file used, so easy precedes hard and model
  // precedes provider. The list of lanes keeps its own order.
  EXPECT_EQ(json_text::compact_dumps(fields),
            R"({"on_exhausted":"","on_low":"fallback ","on_unknown":"","by_difficulty":{"easy":"haiku","hard":"opus"}})");
  EXPECT_EQ(json_text::compact_dumps(lanes), R"(["claude",{"model":"sol","provider":"codex"}])");
  const Json defaults = profile_fields(nullptr);
  // Three ways to end with null lanes: a lanes value that is no list, a profile that is no table,
  // and a profile that does not exist.
  for (const char* name : {"single", "text", "missing"}) {
    auto [f, l] = slot_entry(project(), std::string(name));
    EXPECT_TRUE(l.is_null()) << name;
    if (std::string(name) != "single") {
      EXPECT_EQ(f, defaults) << name;
    }
  }
  // No slot name at all gives the same answer as an unknown one.
  auto [f, l] = slot_entry(project(), std::nullopt);
  EXPECT_EQ(f, defaults);
  EXPECT_TRUE(l.is_null());
}

// operator_access is trimmed and lowercased, so " Remote " becomes remote, while a blank or
// non-string value becomes unknown. enforce_inventory is on only for a real boolean: the string
// "true" leaves it off.
TEST(RouteGatherProfiles, PolicyTable) {
  struct Case {
    const char* toml;
    const char* policy;
  } cases[] = {
      {"", R"({"enforce_inventory":false,"operator_access":"unknown"})"},
      {"[routing]\noperator_access = \" Remote \"\nenforce_inventory = \"true\"\n",
       R"({"enforce_inventory":false,"operator_access":"remote"})"},
      {"[routing]\noperator_access = \"  \"\nenforce_inventory = true\n",
       R"({"enforce_inventory":true,"operator_access":"unknown"})"},
      {"[routing]\noperator_access = true\n", R"({"enforce_inventory":false,"operator_access":"unknown"})"},
      {"[routing]\noperator_access = \"LOCAL\"\n", R"({"enforce_inventory":false,"operator_access":"local"})"},
  };
  for (const auto& c : cases) {
    global_config(c.toml);
    EXPECT_EQ(json_text::compact_dumps(policy(project())), c.policy) << c.toml;
  }
}

TEST(RouteGatherProfiles, TomlStrTrim) {
  // The integer needs its exact type to select a ConfigValue constructor. The last value has a
  // no-break space at each end, which shows that trimming follows Unicode blanks and not just
  // ASCII ones.
  const agents_config::ConfigValue i(int64_t{3}), blank(" \t "), s("  x y "), nbsp("\u00a0x\u00a0");
  EXPECT_EQ(toml_str_trim(&i), "");
  EXPECT_EQ(toml_str_trim(&blank), "");
  EXPECT_EQ(toml_str_trim(&s), "x y");
  EXPECT_EQ(toml_str_trim(&nbsp), "x");
  // A null pointer stands for a key that was not found, and reads as empty text.
  EXPECT_EQ(toml_str_trim(nullptr), "");
}

// ---- inventory ----

TEST(RouteGatherInventory, BuiltInRowsWithNothingConfigured) {
  // With no routing.models the inventory is not "declared", yet it still lists nine built-in rows
  // in name order.
  const Json inv = inventory(project());
  EXPECT_EQ(inv["declared"], false);
  EXPECT_EQ(inv["objective"], "cheapest-that-clears");
  EXPECT_EQ(inv["prefer_harness"], "");
  EXPECT_EQ(column(inv["rows"], "name"),
            (std::vector<std::string>{"claude-fable", "claude-haiku", "claude-opus", "claude-sonnet", "codex-luna",
                                      "codex-sol", "codex-terra", "glm-4.7", "glm-5.3[1m]"}));
  // The bands line up with the names above by position: claude-haiku is low, codex-sol is max.
  EXPECT_EQ(column(inv["rows"], "band"), (std::vector<std::string>{"max", "low", "high", "medium", "low", "max",
                                                                    "medium", "low", "medium"}));
  // An absent number is null while an absent text is an empty string, so a reader can tell an
  // unmeasured percentile from a measured zero.
  EXPECT_EQ(json_text::compact_dumps(inv["rows"][0]),
            R"({"name":"claude-fable","harness":"claude","model":"fable","route":"","account":"","band":"max","percentile":null,"effort":"","cost_per_mtok_in":null,"operator_view":""})");
  // No snapshot exists here, so the built-in bands cannot have come from percentiles.
  for (const auto& r : inv["rows"]) EXPECT_TRUE(r["percentile"].is_null());
}

// The models text is pasted in as raw JSON, which lets a case supply elements of the wrong type or
// extreme nesting. Leaving out the source makes a snapshot that is refused as a whole.
std::string snapshot(const std::string& models, bool with_source = true) {
  return std::string(R"({"fetched_at":"2026-01-01")") + (with_source ? R"(,"source":"bench")" : "") +
         R"(,"models":)" + models + "}";
}

// Returns a copy of the first match, so the result outlives a temporary inventory. With no match
// it is null, which is why callers may first assert that it is an object.
Json row_named(const Json& inv, const std::string& name) {
  for (const auto& r : inv["rows"])
    if (r["name"] == name) return r;
  return nullptr;
}

TEST(RouteGatherInventory, DeclaredModelsBandFromThePercentile) {
  global_config("[[routing.models]]\nname = \"new-model\"\nharness = \"codex\"\nmodel = \"nm\"\n");
  // The lower bound of each band belongs to it: 90 is high and 89.9 medium, 70 is medium, 50 is
  // low. Below 50, as with no measurement, the band stays empty.
  struct Case {
    const char* percentile;  // nullptr: no snapshot
    const char* band;
  } cases[] = {{"90", "high"}, {"89.9", "medium"}, {"70", "medium"}, {"50", "low"}, {"49.99", ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    // Clears the file left by the previous case, so that the nullptr case really has no snapshot.
    // Removing a file that is not there is no error.
    fs::remove(state_root() / "benchmarks.json");
    if (c.percentile)
      t::write_file(state_root() / "benchmarks.json",
                    snapshot(std::string(R"([{"name":"new-model","coding_percentile":)") + c.percentile + "}]"));
    const Json inv = inventory(project());
    EXPECT_EQ(inv["declared"], true);
    const Json row = row_named(inv, "new-model");
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["band"], c.band) << (c.percentile ? c.percentile : "none");
    // A declared model with a new name follows the built-in rows.
    EXPECT_EQ(inv["rows"].back()["name"], "new-model");
  }
}

TEST(RouteGatherInventory, DeclaredElementOverridesABuiltInRowInPlace) {
  // The first element reuses a built-in name, the second has a blank name and is dropped, and the
  // third is new but carries a band of the wrong type. The objective given here is not taken, so
  // the default stands, while prefer_harness is taken after trimming.
  global_config(R"(
[routing]
objective = "Best-Available"
prefer_harness = " codex "
[[routing.models]]
name = "claude-opus"
band = "MAX"
cost_per_mtok_in = 15
[[routing.models]]
name = "   "
[[routing.models]]
name = "odd"
band = 2
harness = ""
)");
  t::write_file(state_root() / "benchmarks.json",
                snapshot(R"([{"name":"claude-opus","coding_percentile":55},{"name":"odd","coding_percentile":71}])"));
  const Json inv = inventory(project());
  EXPECT_EQ(inv["objective"], "cheapest-that-clears");
  EXPECT_EQ(inv["prefer_harness"], "codex");
  // The overridden row keeps the built-in position, third in the list.
  EXPECT_EQ(inv["rows"][2]["name"], "claude-opus");
  // harness and model come from the built-in row because the element does not set them. A
  // percentile of 55 alone would band as low, but the declared MAX wins and is lowercased. The
  // percentile is held as a floating number and prints as 55.0; the cost keeps its integer form.
  EXPECT_EQ(json_text::compact_dumps(inv["rows"][2]),
            R"({"name":"claude-opus","harness":"claude","model":"opus","route":"","account":"","band":"max","percentile":55.0,"effort":"","cost_per_mtok_in":15,"operator_view":""})");
  const Json odd = row_named(inv, "odd");
  EXPECT_EQ(odd["band"], "medium");  // an integer band is no band: the percentile bands it
  EXPECT_EQ(odd["harness"], "");
  // Nine built-in rows plus "odd": the override adds no row and the blank name adds none.
  EXPECT_EQ(inv["rows"].size(), 10u);
}

TEST(RouteGatherInventory, SnapshotChoiceAndRefusals) {
  // Besides the repeated name, this holds an element with an empty name and one whose percentile
  // is a string. Neither spoils the snapshot, since claude-opus still reads 62.5.
  const std::string good = snapshot(R"([{"name":"claude-opus","coding_percentile":61},{"name":"claude-opus","coding_percentile":62.5},{"name":"","coding_percentile":1},{"name":"x","coding_percentile":"90"}])");
  // Gathers the inventory afresh on each call, so every change to the files below is seen.
  auto opus = [&] { return row_named(inventory(project()), "claude-opus")["percentile"]; };
  t::write_file(state_root() / "benchmarks.json", good);
  EXPECT_EQ(opus(), 62.5);  // the later element counts
  fs::create_directories(state_root() / "cache");
  EXPECT_EQ(opus(), 62.5);  // a cache directory without the file: the state root's file
  // The state root's file stays in place from here on. A fallback to it would show as 62.5, so a
  // null below means that the cache entry was chosen and then refused.
  t::write_file(state_root() / "cache/benchmarks.json", snapshot(R"([{"name":"claude-opus","coding_percentile":80}])"));
  EXPECT_EQ(opus(), 80);
  t::write_file(state_root() / "cache/benchmarks.json",
                snapshot(R"([{"name":"claude-opus","coding_percentile":80}])", false));
  EXPECT_TRUE(opus().is_null());  // no source: ignored whole, the state root's file is not consulted
  fs::remove(state_root() / "cache/benchmarks.json");
  // The regular file had to go first, because a directory cannot be created over it. The plain
  // remove after the check works because the directory is empty.
  fs::create_directories(state_root() / "cache/benchmarks.json");
  EXPECT_TRUE(opus().is_null());  // a directory reads as no snapshot
  fs::remove(state_root() / "cache/benchmarks.json");
  // Asserted rather than expected: if nothing were created, the path would be absent and the state
  // root's file would answer instead.
  ASSERT_TRUE(t::make_device_like(state_root() / "cache/benchmarks.json"));
  EXPECT_TRUE(opus().is_null());  // a FIFO or device is never opened for reading
  fs::remove(state_root() / "cache/benchmarks.json");
  // The file is 4194305 bytes long, one more than 4 MiB.
  t::write_file(state_root() / "cache/benchmarks.json", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_TRUE(opus().is_null());  // past the cap
  // The 200 nested lists sit under a key of their own beside a valid percentile of 80, so only the
  // depth limit can turn the answer into null.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  t::write_file(state_root() / "cache/benchmarks.json",
                snapshot(R"([{"name":"claude-opus","coding_percentile":80,"x":)" + deep + "}]"));
  EXPECT_TRUE(opus().is_null());  // nested past the depth limit
}

// ---- fill ----

TEST(RouteGatherFill, NonObjectsAndFullPayloadsComeBackUnchanged) {
  // A payload that is not an object has no place for added keys and passes straight through.
  for (const char* p : {"[1,2]", "null", "3", "\"x\"", "true"}) EXPECT_EQ(fill(Json::parse(p), project()), Json::parse(p));
  // Every key that fill could add is already there, mostly with a value of the wrong type. fill
  // neither replaces nor checks what it is given, and the text comparison shows that the order is
  // kept too.
  const Json full = Json::parse(R"({"a":1,"declared_rows":[],"profile":1,"lanes_raw":2,"policy":3,
    "account_record_vendors":4,"inventory":5,"slot_by_verb":6,"thread_seatable":7,"harness_installed":8,"effort_ok":9})");
  EXPECT_EQ(json_text::compact_dumps(fill(full, project())), json_text::compact_dumps(full));
}

TEST(RouteGatherFill, AddsTheKeysInOrderAfterTheGivenOnes) {
  // The caller's keys stay in front in their own order. The given policy keeps both its value and
  // its place, and is not added a second time.
  const Json out = fill(Json{{"zeta", 1}, {"policy", "mine"}}, project());
  EXPECT_EQ(keys(out), (std::vector<std::string>{"zeta", "policy", "declared_rows", "profile", "lanes_raw",
                                                 "account_record_vendors", "inventory", "slot_by_verb",
                                                 "thread_seatable", "harness_installed", "effort_ok"}));
  EXPECT_EQ(out["policy"], "mine");
  // Without a rung_base no profile is selected, so there are no lanes.
  EXPECT_TRUE(out["lanes_raw"].is_null());
  // These five verbs are listed even when no profile is configured for them.
  EXPECT_EQ(keys(out["slot_by_verb"]), (std::vector<std::string>{"think", "blueprint", "target", "review", "role"}));
  EXPECT_EQ(json_text::compact_dumps(out["slot_by_verb"]["review"]),
            R"({"rung_base":"agents.profiles.review","profile":{"on_exhausted":"","on_low":"","on_unknown":"","by_difficulty":{}},"lanes_raw":null,"has_overlay":false})");
}

TEST(RouteGatherFill, DeclaredRowsMergeByTrimmedName) {
  // "fast" and " fast " are the same name once trimmed. The later element changes the model to
  // sonnet, but its blank harness does not erase claude. The element with a blank name is dropped,
  // and "bare" is kept with empty fields.
  global_config(R"(
[[routing.models]]
name = "fast"
harness = "claude"
model = "opus"
[[routing.models]]
name = " fast "
model = "sonnet"
harness = "  "
[[routing.models]]
name = "  "
harness = "codex"
[[routing.models]]
name = "bare"
)");
  const Json out = fill(Json::object(), project());
  EXPECT_EQ(json_text::compact_dumps(out["declared_rows"]),
            R"({"fast":{"name":"fast","harness":"claude","model":"sonnet","route":"","account":"","band":"","effort":"","operator_view":""},"bare":{"name":"bare","harness":"","model":"","route":"","account":"","band":"","effort":"","operator_view":""}})");
  // The row without a harness brings the empty name into the per-harness facts.
  EXPECT_EQ(out["thread_seatable"][""], true);
  EXPECT_EQ(out["harness_installed"][""], false);
  EXPECT_EQ(out["harness_installed"]["claude"], true);
}

TEST(RouteGatherFill, AccountVendors) {
  // The vendor is the trimmed part of the route before its first slash or comma: "acme/model-a"
  // gives acme, " beta , model-b" gives beta, and "/x" gives an empty vendor that is still
  // recorded. A record with an empty id or a blank route is left out.
  global_config(R"(
[[accounts.records]]
id = "a1"
route = "acme/model-a"
[[accounts.records]]
id = "a2"
route = " beta , model-b"
[[accounts.records]]
id = "a3"
route = "/x"
[[accounts.records]]
id = ""
route = "skip/me"
[[accounts.records]]
id = "a4"
route = "  "
[[providers.records]]
id = "p1"
route = "never/read"
)");
  EXPECT_EQ(json_text::compact_dumps(fill(Json::object(), project())["account_record_vendors"]),
            R"({"a1":"acme","a2":"beta","a3":""})");
  // accounts.records is present but is a table instead of a list. That yields no vendors, and
  // providers.records is not used in its place.
  global_config("[accounts]\nrecords = { id = \"x\" }\n[[providers.records]]\nid = \"p1\"\nroute = \"prov/x\"\n");
  EXPECT_EQ(fill(Json::object(), project())["account_record_vendors"], Json::object());
  // Only when there is no accounts.records at all do the provider records count.
  global_config("[[providers.records]]\nid = \"p1\"\nroute = \"prov,x\"\n");
  EXPECT_EQ(json_text::compact_dumps(fill(Json::object(), project())["account_record_vendors"]), R"({"p1":"prov"})");
}

TEST(RouteGatherFill, ProfileFromRungBaseAndSlotVerbsFromProfiles) {
  // The verbs review and think have tables of their own, alpha is an empty table, and the last
  // profile has the empty string as its name.
  global_config(R"(
[agents.profiles.review]
on_low = "prefer_healthy"
lanes = [{ provider = "gemini" }]
by_difficulty = { hard = "x" }
[agents.profiles.think]
on_unknown = "skip"
[agents.profiles.alpha]
[agents.profiles.""]
on_low = "empty"
)");
  // The part of rung_base after "agents.profiles." names the slot whose fields and lanes are
  // returned.
  Json out = fill(Json{{"rung_base", "agents.profiles.review"}}, project());
  EXPECT_EQ(out["profile"]["on_low"], "prefer_healthy");
  EXPECT_EQ(json_text::compact_dumps(out["lanes_raw"]), R"([{"provider":"gemini"}])");
  // The five fixed verbs come first, then the other profiles by name, where the empty name sorts
  // before alpha. The configured review and think are not listed twice.
  EXPECT_EQ(keys(out["slot_by_verb"]),
            (std::vector<std::string>{"think", "blueprint", "target", "review", "role", "", "alpha"}));
  EXPECT_EQ(out["slot_by_verb"]["think"]["profile"]["on_unknown"], "skip");
  // With this review table the flag is true; with none configured it is false.
  EXPECT_EQ(out["slot_by_verb"]["review"]["has_overlay"], true);
  EXPECT_EQ(out["slot_by_verb"][""]["rung_base"], "agents.profiles.");
  EXPECT_EQ(out["slot_by_verb"][""]["profile"]["on_low"], "empty");
  EXPECT_EQ(out["harness_installed"]["gemini"], true);  // a lane's provider is a harness of the facts
  EXPECT_EQ(out["thread_seatable"]["gemini"], false);   // the contract declares its spawn absent
  EXPECT_EQ(out["thread_seatable"]["claude"], true);    // and the built-in rows' harnesses native
  // None of these names a slot. The first has nothing after the prefix, and although a profile
  // with an empty name exists and sets on_low, the defaults are returned.
  for (const char* rb : {"agents.profiles.", "agents.review", ""}) {
    out = fill(Json{{"rung_base", rb}}, project());
    EXPECT_EQ(out["profile"], profile_fields(nullptr)) << rb;
    EXPECT_TRUE(out["lanes_raw"].is_null()) << rb;
  }
}

TEST(RouteGatherFill, PerHarnessFactsFromGivenInventory) {
  // The given rows and lanes replace the configured ones as the source of harness names. A row
  // with a blank effort or a blank harness adds nothing to effort_ok, though the blank harness
  // still counts for harness_installed. Among the lanes only a table with a provider adds a name:
  // the plain string "claude" does not, nor does the table that has just a model.
  const Json given = Json::parse(R"({"inventory":{"rows":[
    {"harness":"codex","effort":"high"},{"harness":"codex","effort":"xhigh"},{"harness":"codex","effort":" "},
    {"harness":"","effort":"high"},{"harness":"mystery","effort":"high"}]},
    "lanes_raw":["claude",{"provider":"Codex"},{"model":"x"}]})");
  const Json out = fill(given, project());
  EXPECT_EQ(keys(out["effort_ok"]), (std::vector<std::string>{"codex", "mystery"}));
  EXPECT_EQ(keys(out["effort_ok"]["codex"]), (std::vector<std::string>{"high", "xhigh"}));
  EXPECT_EQ(out["effort_ok"]["mystery"]["high"], false);  // no surface on an unknown harness
  // Names appear in order of first sight, the rows before the lanes, and repeats are folded.
  EXPECT_EQ(keys(out["harness_installed"]), (std::vector<std::string>{"codex", "", "mystery", "Codex"}));
  EXPECT_EQ(out["harness_installed"]["mystery"], false);
  EXPECT_EQ(out["harness_installed"]["Codex"], false);  // exact, case-sensitive
  EXPECT_EQ(out["thread_seatable"]["mystery"], true);   // a harness the contract does not declare is seatable
  // An inventory that is plain text is kept as given. It has no rows to read, and the empty
  // declared_rows name no harness either, so the facts come out empty.
  const Json text_inventory = fill(Json{{"inventory", "text"}, {"declared_rows", Json::array()}}, project());
  EXPECT_EQ(text_inventory["inventory"], "text");
  EXPECT_EQ(text_inventory["effort_ok"], Json::object());
  EXPECT_EQ(text_inventory["harness_installed"], Json::object());
}

TEST(RouteGatherFill, AProjectConfigThatDoesNotParseIsPassedOver) {
  // The project file below is broken TOML, yet the global profile and the nine built-in rows must
  // still be there.
  global_config("[agents.profiles.globalone]\non_low = \"g\"\n");
  project_config("this is [not toml\n");
  const Json out = fill(Json::object(), project());
  EXPECT_TRUE(out["slot_by_verb"].contains("globalone"));
  EXPECT_EQ(out["inventory"]["rows"].size(), 9u);
}

TEST(RouteGatherFill, ProjectConfigOverridesGlobalKeyByKey) {
  // The project file sets only operator_access. enforce_inventory must still come through from the
  // global file, which would fail if the project's whole [routing] table replaced the global one.
  global_config("[routing]\noperator_access = \"remote\"\nenforce_inventory = true\n");
  project_config("[routing]\noperator_access = \"local\"\n");
  EXPECT_EQ(json_text::compact_dumps(fill(Json::object(), project())["policy"]),
            R"({"enforce_inventory":true,"operator_access":"local"})");
}

TEST(RouteGather, DedupAndCanonical) {
  // The first occurrence keeps its place and the comparison is exact, so Codex stays beside codex.
  EXPECT_EQ(dedup_first_seen({"codex", "claude", "codex", "Codex"}),
            (std::vector<std::string>{"codex", "claude", "Codex"}));
  EXPECT_EQ(dedup_first_seen({}), std::vector<std::string>{});
  // Keys are sorted at every depth, also inside objects held by lists, while list elements keep
  // their order.
  const Json c = canonical(Json::parse(R"({"b":[{"d":1,"c":2},3],"a":{"z":0,"y":[{"q":1,"p":2}]}})"));
  EXPECT_EQ(json_text::compact_dumps(c), R"({"a":{"y":[{"p":2,"q":1}],"z":0},"b":[{"c":2,"d":1},3]})");
  EXPECT_EQ(canonical(Json("x")), Json("x"));
}

TEST(RouteGather, CanonicalTextIsTheCanonicalCopysCompactText) {
  // The direct writer must give the same bytes as sorting a copy and dumping it. The cases cover
  // non-ASCII keys, escapes, a control character, empty containers, fractions, a large exponent
  // and the greatest unsigned 64-bit number.
  const char* cases[] = {
      R"({"b":[{"d":1,"c":2},3],"a":{"z":0,"y":[{"q":1,"p":2}]}})",
      R"({"é":"ü\n\"q\"","e":"\u0001","Z":null,"a":[true,false,[],{}],"ab":-0.5,"aa":1e300,"big":18446744073709551615})",
      R"([{"b":{"d":{"f":1,"e":2}},"a":"x"},"s",2.25])",
      R"({})",
      R"("plain")",
      R"(42)",
  };
  for (const char* c : cases) {
    const Json v = Json::parse(c);
    // A fresh string for each case, since the function appends to what is there.
    std::string text;
    append_canonical_compact(text, v);
    EXPECT_EQ(text, json_text::compact_dumps(canonical(v))) << c;
  }
  // Text that is not UTF-8, in a key and in a value, is written the same way.
  const Json bad = Json{{std::string("k\xff"), std::string("\xfe")}, {"a", 1}};
  std::string text;
  append_canonical_compact(text, bad);
  EXPECT_EQ(text, json_text::compact_dumps(canonical(bad)));
}

// ---- run modes ----

TEST(RouteGatherRunMode, ModesAreExact) {
  // One recorder serves all the calls, so the last line proves that none of these modes reaches
  // the resolver.
  Recorder r;
  for (const char* m : {"Policy", "inventory ", "tier", ""})
    EXPECT_EQ(run_mode(Json{{"mode", m}}, project(), r.fn()), Json::object()) << m;
  // A mode that is not a string, a missing mode and a payload that is no object are all answered
  // with an empty object instead of an error.
  EXPECT_EQ(run_mode(Json{{"mode", 3}}, project(), r.fn()), Json::object());
  EXPECT_EQ(run_mode(Json::object(), project(), r.fn()), Json::object());
  EXPECT_EQ(run_mode(Json::array(), project(), r.fn()), Json::object());
  EXPECT_EQ(run_mode(Json{{"mode", "policy"}}, project(), r.fn()), policy(project()));
  EXPECT_TRUE(r.asked.empty());
}

TEST(RouteGatherRunMode, InventoryListsTheVerbs) {
  // The profile with the empty name does not become a verb here, although slot_by_verb does list
  // such a profile. think is already one of the fixed verbs and is not repeated.
  global_config("[agents.profiles.fast]\n[agents.profiles.think]\n[agents.profiles.\"\"]\n");
  Recorder r;
  const Json a = run_mode(Json{{"mode", "inventory"}}, project(), r.fn());
  EXPECT_EQ(keys(a), (std::vector<std::string>{"declared", "objective", "prefer_harness", "rows", "verbs"}));
  EXPECT_EQ(json_text::compact_dumps(a["verbs"]), R"(["think","blueprint","target","review","role","fast"])");
  EXPECT_EQ(a["rows"].size(), 9u);
}

TEST(RouteGatherRunMode, DispatchModelLadder) {
  // The cases step down the ladder: an explicit model beats the task's model, and the task's
  // difficulty beats the plan's model. Blank or non-string values are passed over, and with
  // nothing left the model is null. Answers that contain a closing bracket followed by a quote
  // need the J delimiter, because that pair would end a plain raw string.
  struct Case {
    const char* request;
    const char* answer;  // with the resolver answering model "tiered" and chain ["t"]
    const char* tier;    // the tier the resolver was asked, or nullptr when not asked
  } cases[] = {
      {R"({"explicit":" opus ","task_model":"x"})", R"({"model":"opus","source":"explicit","chain":["explicit"]})", nullptr},
      {R"({"explicit":"  ","task_model":"opus"})", R"({"model":"opus","source":"task-pin","chain":["task-pin"]})", nullptr},
      {R"({"task_difficulty":" High ","plan_model":"x"})",
       R"J({"model":"tiered","source":"task-difficulty(high)","chain":["t"]})J", "High"},
      {R"({"task_difficulty":3,"plan_model":"sonnet"})",
       R"({"model":"sonnet","source":"plan-default","chain":["plan-default"]})", nullptr},
      {R"({"plan_difficulty":"LOW","explicit":null})",
       R"J({"model":"tiered","source":"plan-difficulty(low)","chain":["t"]})J", "LOW"},
      {R"({"plan_model":" ","plan_difficulty":""})",
       R"J({"model":null,"source":"provider-default(no-difficulty)","chain":["provider-default(no-difficulty)"]})J",
       nullptr},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.answer = Json{{"model", "tiered"}, {"chain", Json::array({"t"})}};
    Json req = Json::parse(c.request);
    // Added here so that the cases list only the fields of the ladder.
    req["mode"] = "dispatch_model";
    EXPECT_EQ(json_text::compact_dumps(run_mode(req, project(), r.fn())), c.answer) << c.request;
    if (c.tier) {
      // Must hold before asked[0] is read, hence the assertion.
      ASSERT_EQ(r.asked.size(), 1u) << c.request;
      EXPECT_EQ(keys(r.asked[0]), (std::vector<std::string>{"mode", "tier", "provider", "inventory"}));
      // The resolver gets the tier trimmed but in its original case, " High " as High, while the
      // source text in the answer uses the lowercased form.
      EXPECT_EQ(r.asked[0]["tier"], c.tier);
      // The request names no provider, and the key is still sent, as null.
      EXPECT_TRUE(r.asked[0]["provider"].is_null());
      EXPECT_EQ(r.asked[0]["inventory"]["rows"].size(), 9u);
    } else {
      EXPECT_TRUE(r.asked.empty()) << c.request;
    }
  }
}

TEST(RouteGatherRunMode, TierLegTakesWhateverTheResolutionAnswers) {
  Recorder r;
  // A chain that is no list becomes an empty list, and a missing model becomes null.
  r.answer = Json{{"chain", "not a list"}};
  auto [model, chain] = tier_leg("max", Json{{"provider", " codex "}}, project(), r.fn());
  EXPECT_TRUE(model.is_null());
  EXPECT_EQ(chain, Json::array());
  // The provider goes through untrimmed.
  EXPECT_EQ(r.asked.at(0)["provider"], " codex ");
  // Neither the model's type nor the list's elements are checked: the number 7 and the mixed list
  // come back as they are.
  r.answer = Json{{"model", 7}, {"chain", Json::array({"a", 1})}};
  std::tie(model, chain) = tier_leg("max", Json::object(), project(), r.fn());
  EXPECT_EQ(model, 7);
  EXPECT_EQ(chain, Json::array({"a", 1}));
}

}  // namespace
}  // namespace jiv::route_gather
