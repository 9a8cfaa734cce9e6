/*
 * Exercises the targeted side of the fleet breaker, from a target string to its record file and on
 * to the verdict a subject gets. Most cases write record text straight into the targets directory
 * and then ask the library to list it or judge a subject against it; the last test writes through
 * the library itself. The home directory is the state they share, and within one test later steps
 * build on files that earlier steps left behind. Reordering the steps of such a test therefore
 * changes what it proves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "fleet/incident/fleet_incident.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"

namespace fi = jiv::fleet_incident;
namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

jiv::paths::AgentsHome home() { return jiv::paths::AgentsHome::from_env(); }

// Pastes its arguments into raw JSON without escaping. `holds` must be the text of a JSON array,
// and `extra` must start with its own comma because it lands between the target and the closing
// brace, as in `,"expires_at":"2020-01-01T00:00:00Z"`.
std::string stopped_for(const std::string& target, const std::string& holds = R"(["loops"])",
                        const std::string& extra = "") {
  return R"({"version":1,"state":"stopped","generation":1,"changed_at":"2026-01-01T00:00:00Z","changed_by":"ops",)"
         R"("reason":"r","holds":)" +
         holds + R"(,"target":")" + target + "\"" + extra + "}";
}

// The name and the text are not compared, which lets tests store broken records and records that
// name another target.
void put(const std::string& name, const std::string& text) { t::write_file(fi::targets_dir(home()) / name, text); }

// Flattens the variant into one comparable string. The error text is kept after the prefix, so a
// test can match it whole or only its beginning.
std::string verdict_kind(const fi::Verdict& v) {
  if (std::holds_alternative<fi::Clear>(v)) return "clear";
  if (std::holds_alternative<fi::Stopped>(v)) return "stopped";
  return "unavailable: " + std::get<fi::Unavailable>(v).error;
}

fi::Subject session(const std::string& id) {
  fi::Subject s;
  s.session_ids = {id};
  return s;
}

}  // namespace

TEST(FleetTargets, TargetsAndFileNamesConvertBothWays) {
  const fs::path dir = fi::targets_dir(home());
  const struct {
    std::string target;
    std::string file_or_error;
  } cases[] = {
      {"session:5f0c", "session-5f0c.json"},
      {"territory:Alpha,Beta", "territory-Alpha+Beta.json"},
      {"territory:E1", "territory-E1.json"},
      {"session:", R"(unsafe target value "")"},
      {"session:a b", R"(unsafe target value "a b")"},
      {"session:a:b", R"(unsafe target value "a:b")"},
      {"session:../x", R"(unsafe target value "../x")"},
      {"territory:a+b", R"(unsafe target value "a+b")"},
      {"node:E1", R"(unknown target kind "node")"},
      {"bare", R"(invalid target "bare")"},
      {"bad:x/y", R"(unsafe target value "x/y")"},  // the value is checked before the kind
  };
  for (const auto& c : cases) {
    auto p = fi::target_path(home(), c.target);
    // The expected text picks the branch: a row containing ".json" must convert, and another row
    // must fail with exactly that error. An error text containing ".json" would be taken for a
    // file name.
    if (c.file_or_error.find(".json") != std::string::npos) {
      ASSERT_TRUE(p) << c.target << ": " << p.error();
      EXPECT_EQ(*p, dir / c.file_or_error) << c.target;
      // The way back matters because a comma is stored as a plus: "territory:Alpha,Beta" becomes
      // "territory-Alpha+Beta.json". That is why a plus in the value itself is refused; "a+b"
      // would read back as "a,b".
      EXPECT_EQ(fi::target_from_path(*p), c.target) << c.target;
    } else {
      ASSERT_FALSE(p) << c.target;
      EXPECT_EQ(p.error(), c.file_or_error) << c.target;
    }
  }
  // The names fail for different reasons: no known prefix, an empty value, a blank in the value, a
  // suffix after ".json", or another extension.
  for (const char* name : {"notes.json", "session-.json", "session-a b.json", "territory-a b.json",
                           "session-x.json.lock", "session-x.txt"})
    EXPECT_EQ(fi::target_from_path(dir / name), std::nullopt) << name;
}

TEST(FleetTargets, ListsOnlyTheRecordFilesInNameOrder) {
  put("territory-Alpha+Beta.json", stopped_for("territory:Alpha,Beta"));
  put("session-b.json", stopped_for("session:b"));
  put("session-b.json.lock", "");
  put(".fleet-stop.tmp-12", "{");
  put("notes.json", "{");
  // Both names end in ".json", so a filter on the extension alone would list them. The link even
  // leads to a valid record and must still be left out.
  fs::create_directories(fi::targets_dir(home()) / "dir.json");
  fs::create_symlink(fi::targets_dir(home()) / "session-b.json", fi::targets_dir(home()) / "session-c.json");
  std::vector<std::string> names;
  for (const auto& [p, v] : fi::targeted_records(home())) names.push_back(p.filename().string());
  // notes.json is listed although its name gives no target and its content does not parse. The
  // listing reports such a file and leaves the judgement to its verdict.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.json", "session-b.json", "territory-Alpha+Beta.json"}));
  EXPECT_EQ(fi::target_from_path(fi::targets_dir(home()) / names.back()), "territory:Alpha,Beta");
}

TEST(FleetTargets, TargetedHoldsNameOnlyWhatATargetMayHold) {
  using Holds = std::optional<std::vector<std::string>>;
  const struct {
    const char* target;
    Holds given;
    std::string holds_or_error;
  } cases[] = {
      {"session:a", std::nullopt, "loops"},
      {"territory:E1", std::nullopt, "spawns,loops"},
      {"territory:E1", Holds{{"loops"}}, "loops"},
      {"session:a", Holds{{"spawns"}}, "a session halt holds its loop; hold dispatch with --territory or no target"},
      {"territory:E1", Holds{{"tests"}}, "tests and merges are machine doors; a targeted halt holds spawns or loops"},
      {"session:a", Holds{{"loops", "merges"}},
       "tests and merges are machine doors; a targeted halt holds spawns or loops"},
  };
  // An absent list asks for the defaults, which are loops for a session and spawns plus loops for
  // a territory. The last row shows that one scope outside a target's reach refuses the whole
  // list, even beside a permitted "loops".
  for (const auto& c : cases) {
    auto r = fi::target_holds(c.target, c.given);
    std::string got;
    if (r)
      for (const auto& s : *r) got += (got.empty() ? "" : ",") + s;
    EXPECT_EQ(r ? got : r.error(), c.holds_or_error) << c.target;
  }
}

TEST(FleetTargets, SubjectVerdicts) {
  const fs::path global = fi::fleet_stop_path(home());
  // Left open after the "holds" key, so each step completes it with an array and a closing brace.
  const std::string global_stop =
      R"({"version":1,"state":"stopped","generation":1,"changed_at":"2026-01-01T00:00:00Z","changed_by":"ops","reason":"r","holds":)";
  // A global stop holding loops answers at once: the broken target file is never read.
  put("session-a.json", "{");
  t::write_file(global, global_stop + R"(["loops"]})");
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))), "stopped");
  // Holding only merges it falls through to the targets, and the broken one
  // refuses only the session its name covers.
  t::write_file(global, global_stop + R"(["merges"]})");
  // rfind with position 0 is a prefix test. What follows "unparseable: " is the parser's own
  // wording and is not pinned down.
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))).rfind("unavailable: unparseable: ", 0),
            0u);
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("b"))), "clear");
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "merges", session("b"))), "stopped");

  // A record naming another target than its file name.
  put("session-a.json", stopped_for("session:b"));
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))),
            "unavailable: target record " + (fi::targets_dir(home()) / "session-a.json").string() +
                " does not match its filename");
  // The file name decides whom a record concerns: session b stays clear although the text inside
  // session-a.json names it.
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("b"))), "clear");

  // Its own target, the scope held or not, and expired.
  put("session-a.json", stopped_for("session:a"));
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))), "stopped");
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "spawns", session("a"))), "clear");
  put("session-a.json", stopped_for("session:a", R"(["loops"])", R"(,"expires_at":"2020-01-01T00:00:00Z")"));
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))), "clear");

  // A name with neither prefix is read but decides nothing.
  put("session-a.json", stopped_for("session:a", R"(["loops"])", R"(,"expires_at":"2020-01-01T00:00:00Z")"));
  // This record is a live stop naming session:a, while the session's own file has expired. A
  // "stopped" answer could therefore come only from notes.json, and "clear" proves that it has no
  // say.
  put("notes.json", stopped_for("session:a"));
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("a"))), "clear");

  // The directory as a plain file makes every subject past the global breaker unavailable.
  fs::remove_all(fi::targets_dir(home()));
  // The directory has to be removed first, since a regular file cannot be written where a
  // directory stands.
  t::write_file(fi::targets_dir(home()), "");
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "loops", session("z"))).rfind(
                "unavailable: unreadable target directory: ", 0),
            0u);
  // The global record from the earlier step still holds merges, so this question is answered
  // before the unreadable directory matters.
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "merges", session("z"))), "stopped");
}

TEST(FleetTargets, TerritoriesMatchTheirCanonicalScopeOrTheNodesTheyCompileTo) {
  t::write_file(t::tree() / "cfg" / "config.toml",
                "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"},{name=\"Beta\",path=\"/b\"}]\n");
  t::EnvScope cfg("JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string());
  jiv::graph_store::Rows rows;
  for (auto [id, type, parent, project] :
       {std::tuple{"E1", "epic", "", "Alpha"}, std::tuple{"T1", "task", "E1", "Alpha"},
        std::tuple{"B1", "task", "", "Beta"}}) {
    Json n = Json::object();
    n["id"] = id;
    n["title"] = std::string("node ") + id;
    n["type"] = type;
    // Tests the first character of the literal, so a node with an empty parent gets no "parent"
    // key rather than an empty one.
    if (*parent) n["parent"] = parent;
    n["project"] = project;
    rows.push_back(n);
  }
  jiv::graph_store::apply_defaults(rows, false);
  // The result is truthy on failure, hence the inverted assertion.
  ASSERT_FALSE(jiv::graph_bench::write(jiv::org_board::scope::graph_json_path(), rows));

  const struct {
    const char* what;
    std::string target;
    std::optional<std::string> territory, node;
    std::string matches;  // "true", "false" or the error
  } cases[] = {
      {"its own territory, in another spelling", "territory:Alpha,Beta", " Beta , Alpha", std::nullopt, "true"},
      {"no node and another territory", "territory:E1", "Alpha", std::nullopt, "false"},
      {"no node: the directory never matches", "territory:E1", std::nullopt, std::nullopt, "false"},
      {"a node under the epic", "territory:E1", std::nullopt, "T1", "true"},
      {"a node outside the epic", "territory:E1", std::nullopt, "B1", "false"},
      {"a node in one of two projects", "territory:Alpha,Beta", std::nullopt, "B1", "true"},
      {"a scope that does not compile", "territory:Nowhere", std::nullopt, "T1", "territory scope \"Nowhere\": "},
      {"a session target", "session:x", std::nullopt, "T1", "false"},
      {"an unknown kind", "node:T1", std::nullopt, "T1", "unknown target kind \"node\""},
  };
  for (const auto& c : cases) {
    fi::Subject s;
    s.territory = c.territory;
    s.node = c.node;
    s.cwd = t::tree().string();
    auto m = fi::target_matches(c.target, s);
    const std::string got = m ? (*m ? "true" : "false") : m.error();
    // Compares only the beginning, because the error for a scope that does not compile goes on
    // with the compiler's text. "true" and "false" cannot be confused this way.
    EXPECT_EQ(got.rfind(c.matches, 0), 0u) << c.what << ": " << got;
  }

  // Through the verdict: a territory stop refuses the node it covers only.
  auto written = fi::write_transition_with_metadata(*fi::target_path(home(), "territory:E1"), "stopped",
                                                    std::string("r"), std::nullopt, {"spawns", "loops"},
                                                    {std::string("territory:E1"), {}, {}, {}, {}});
  ASSERT_TRUE(written) << written.error();
  // Neither subject carries a territory, so the match has to go through the graph: E1 compiles to
  // a set of nodes that includes its child T1 but not B1.
  fi::Subject inside, outside;
  inside.node = "T1";
  outside.node = "B1";
  inside.cwd = outside.cwd = t::tree().string();
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "spawns", inside)), "stopped");
  EXPECT_EQ(verdict_kind(fi::verdict_for_subject_at(home(), "spawns", outside)), "clear");
  // The mask keeps the nine permission bits and drops set-id and sticky bits. Nothing earlier in
  // this test creates the directory, so the write above is what has to make it.
  EXPECT_EQ(fs::status(fi::targets_dir(home())).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the targets directory is made 0700";
}
