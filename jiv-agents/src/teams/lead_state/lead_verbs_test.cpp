// The lead verbs: the lead state joined from the registry, the project map and
// the manifest, and the shape and term rewrites of a manifest.
#include "teams/lead_state/lead_verbs.h"

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"

// A namespace of its own: the area's tests are compiled as one unit.
namespace jiv::lead_state::verbs_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

fs::path root() { return t::tree() / "space"; }
fs::path manifest(const std::string& scope) { return root() / "leads" / (scope + ".md"); }
// `front` must end in a newline, or the closing `---` would join its last line. The fixed `body`
// line lets whole-file comparisons show that a rewrite leaves the body alone.
void write_manifest(const std::string& scope, const std::string& front) {
  t::write_file(manifest(scope), "---\n" + front + "---\nbody\n");
}

// A project directory whose configuration maps the short name "al" to "alpha".
fs::path mapped_cwd() {
  const fs::path dir = t::tree() / "proj";
  // The `al` cases depend on this entry: through it a question about `al` reaches a row that holds
  // `alpha`.
  t::write_file(dir / ".jiv" / "config.toml",
                "[work.workspaces.main]\nprojects = [{ name = \"alpha\", short_name = \"al\" }]\n");
  return dir;
}
// A directory no configuration gives a project map.
fs::path unmapped_cwd() {
  const fs::path dir = t::tree() / "bare";
  fs::create_directories(dir);
  return dir;
}

// The same path is returned on each call, so a second registry replaces the first. Clearing the
// directory beforehand removes whatever an earlier case left beside the file.
fs::path registry_of(const Json& rows) {
  const fs::path registry = t::tree() / "reg" / "registry.json";
  fs::remove_all(registry.parent_path());
  t::write_file(registry, json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", rows}}));
  return registry;
}

Json row(const std::string& name, const std::string& status, std::optional<std::string> scope,
         std::optional<std::string> session, std::optional<std::uint32_t> level = std::nullopt) {
  Json r{{"name", name},        {"status", status},    {"cwd", "/w"},
         {"log_path", nullptr}, {"harness", "claude"}, {"created_at", "2026-01-01T00:00:00Z"}};
  // An absent optional leaves its key out instead of writing null, which gives a row without a
  // team or without a session.
  if (scope) r["role_scope"] = *scope;
  if (session) r["harness_session_id"] = *session;
  if (level) r["role_level"] = *level;
  return r;
}

// Passes no harness, so `find_by_session` takes its branch for Claude or none.
Json state_of(const fs::path& cwd, std::optional<std::string> scope, std::optional<std::string> session,
              const fs::path& registry) {
  return lead_state_in_repo(root(), cwd, scope, session, std::nullopt, registry).to_json();
}

// The parameters follow the field order of `LeadState`, because the aggregate below is filled by
// position; a reordered struct must be matched here. `{}` in a case stands for null. Since the
// expected text also comes from `to_json`, the cases pin values and not key order: swapping two
// keys there would change both sides alike.
Json expect(std::optional<bool> teamed, std::optional<std::string> scope, std::optional<std::string> shape,
            std::optional<std::string> manifest_session, std::optional<std::string> registry_session,
            std::optional<bool> live, std::optional<bool> split, std::optional<std::string> manifest_path,
            std::optional<bool> team_on_manifest, std::optional<std::string> reason) {
  LeadState s{teamed, scope, shape,         manifest_session, registry_session,
              live,   split, manifest_path, team_on_manifest, reason};
  return s.to_json();
}

const std::string kSid = "11111111-2222-3333-4444-555555555555";

// Asks about one scope per case, against a registry written for that case, and compares the whole
// answer, so a field that should have stayed null fails the case too.
TEST(LeadState, ScopeHeldOrNotAndWhatTheManifestSays) {
  const std::string path = paths::display_lossy(manifest("alpha"));
  // Names `kSid` and carries a `role_scope:` line, so the `alpha` cases expect an `org` shape and
  // `team_on_manifest` true. Whether `split` is true depends on the session in the registry row
  // alone.
  write_manifest("alpha", "jiv_id: t\nshape: org\nharness_session_id: " + kSid + "\nrole_scope: alpha\n");
  // Has neither a session nor a `role_scope:` line: its case expects a null `manifest_session`, a
  // null `split` and `team_on_manifest` false.
  write_manifest("beta", "jiv_id: t\nshape: team\n");
  // Lies outside the `reg` directory that `registry_of` fills, so no other case can bring this
  // file into being.
  const fs::path missing = t::tree() / "no-reg" / "registry.json";
  // In the rival case three live rows touch `alpha`. The first covers `alpha,ep-9` and merely
  // overlaps, the second has the same territory and is chosen, and the third is its rival. The
  // chosen session is `kSid`, as in the manifest, so `split` is false although the conflict is
  // reported. In the case without a map, a live row on `alpha` makes the answer for `al` null; the
  // case after it has no teamed row, and the answer is a plain false.
  struct Case {
    const char* what;
    fs::path cwd;
    std::string scope;
    Json rows;  // null: no registry file
    Json want;
  } cases[] = {
      {"no registry file", mapped_cwd(), "alpha", nullptr,
       expect(false, "alpha", {}, {}, {}, false, {}, {}, {}, "no live teamed row over alpha")},
      {"a live row and an agreeing manifest", mapped_cwd(), "alpha", Json::array({row("l", "idle", "alpha", kSid)}),
       expect(true, "alpha", "org", kSid, kSid, true, false, path, true, {})},
      {"a manifest naming another session", mapped_cwd(), "alpha",
       Json::array({row("l", "busy", "alpha", "other-session")}),
       expect(true, "alpha", "org", kSid, "other-session", true, true, path, true, {})},
      {"a manifest without a session", mapped_cwd(), "beta", Json::array({row("l", "idle", "beta", kSid)}),
       expect(true, "beta", "team", {}, kSid, true, {}, paths::display_lossy(manifest("beta")), false,
              "manifest names no session: " + paths::display_lossy(manifest("beta")))},
      {"a held scope without a manifest", mapped_cwd(), "gamma", Json::array({row("l", "idle", "gamma", kSid)}),
       expect(true, "gamma", {}, {}, kSid, true, {}, {}, {},
              "no manifest at " + paths::display_lossy(manifest("gamma")))},
      {"an alias member reaches the canonical holder", mapped_cwd(), "al",
       Json::array({row("l", "idle", "alpha", kSid)}),
       expect(true, "al", "org", kSid, kSid, true, false, path, true, {})},
      {"terminal rows hold nothing", mapped_cwd(), "alpha",
       Json::array({row("a", "exited", "alpha", "s-a"), row("b", "failed", "alpha", "s-b"),
                    row("c", "permanent_dead", "alpha", "s-c")}),
       expect(false, "alpha", {}, {}, {}, false, {}, {}, {}, "no live teamed row over alpha")},
      {"two rivals: the first same-territory row, and the conflict named", mapped_cwd(), "alpha",
       Json::array({row("wide", "idle", "alpha,ep-9", "s-wide"), row("same", "idle", "alpha", kSid),
                    row("again", "idle", "alpha", "s-again")}),
       expect(true, "alpha", "org", kSid, kSid, true, false, path, true,
              "multiple rival rows hold alpha; jiv agents org shows every team")},
      {"an unreadable project map with an alias holder", unmapped_cwd(), "al",
       Json::array({row("l", "idle", "alpha", kSid)}),
       expect({}, "al", {}, {}, {}, {}, {}, {}, {},
              "project map unreadable (no work.workspaces in any candidate config.toml), so alias members may hide a "
              "live holder; no raw-spelled holder over al")},
      {"an unreadable project map and no teamed row at all", unmapped_cwd(), "al",
       Json::array({row("l", "idle", std::nullopt, kSid)}),
       expect(false, "al", {}, {}, {}, false, {}, {}, {}, "no live teamed row over al")},
      {"a scope with a slash held by a row", mapped_cwd(), "a/b", Json::array({row("l", "idle", "a/b", kSid)}),
       expect(true, "a/b", {}, {}, kSid, true, {}, {}, {}, "unsafe scope for manifest: \"a/b\"")},
  };
  for (const auto& c : cases) {
    // Null rows select the path without a file. An empty array would be something else: a registry
    // that is read and has no agents.
    const fs::path registry = c.rows.is_null() ? missing : registry_of(c.rows);
    EXPECT_EQ(state_of(c.cwd, c.scope, std::nullopt, registry).dump(), c.want.dump()) << c.what;
  }
}

// Resolves by session with no scope given. The rows are built so that each stops at a different
// check: no match, terminal status, no team held.
TEST(LeadState, SessionRows) {
  // Without a `role_scope:` line `team_on_manifest` is false, even though the registry row holds
  // `alpha`; that field speaks for the manifest alone.
  write_manifest("alpha", "jiv_id: t\nshape: org\nharness_session_id: " + kSid + "\n");
  const fs::path registry = registry_of(
      Json::array({row("lead", "idle", "alpha", kSid), row("gone", "exited", "alpha", "s-gone"),
                   row("worker", "busy", std::nullopt, "s-worker"), row("blank", "busy", "  ", "s-blank")}));
  const std::string path = paths::display_lossy(manifest("alpha"));
  // `s-gone` expects a null `registry_session` because the terminal check returns before that
  // field is filled, while `s-worker` and `s-blank` get past it and expect theirs. A scope of two
  // spaces counts as no team. An empty session and an absent one must give the same answer.
  struct Case {
    std::optional<std::string> session;
    Json want;
  } cases[] = {
      {kSid, expect(true, "alpha", "org", kSid, kSid, true, false, path, false, {})},
      {"s-gone", expect(false, {}, {}, {}, {}, false, {}, {}, {}, "row status is terminal (Exited)")},
      {"s-worker", expect(false, {}, {}, {}, "s-worker", false, {}, {}, {}, "row holds no team")},
      {"s-blank", expect(false, {}, {}, {}, "s-blank", false, {}, {}, {}, "row holds no team")},
      {"s-none", expect(false, {}, {}, {}, {}, false, {}, {}, {}, "no registry row matches session s-none")},
      {"", expect(false, {}, {}, {}, {}, false, {}, {}, {}, "no session identity: not resolvable to a team")},
      {std::nullopt, expect(false, {}, {}, {}, {}, false, {}, {}, {}, "no session identity: not resolvable to a team")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_of(mapped_cwd(), std::nullopt, c.session, registry).dump(), c.want.dump())
        << c.session.value_or("<none>");
}

// With a registry that cannot be decoded, what depends on rows must be null and not false, while
// the manifest's side is still reported.
TEST(LeadState, AnUnreadableRegistryStillReportsTheManifest) {
  write_manifest("alpha", "jiv_id: t\nshape: org\nharness_session_id: " + kSid + "\nrole_scope: alpha\n");
  const fs::path registry = t::tree() / "reg" / "registry.json";
  // The file has to exist for this path: a missing one counts as a registry without rows and would
  // give `teamed` false.
  t::write_file(registry, "{ not a registry");
  const Json got = state_of(mapped_cwd(), "alpha", std::nullopt, registry);
  EXPECT_TRUE(got["teamed"].is_null());
  EXPECT_TRUE(got["live"].is_null());
  EXPECT_TRUE(got["split"].is_null());
  EXPECT_TRUE(got["registry_session"].is_null());
  EXPECT_EQ(got["scope"], "alpha");
  EXPECT_EQ(got["shape"], "org");
  EXPECT_EQ(got["manifest_session"], kSid);
  EXPECT_EQ(got["team_on_manifest"], true);
  EXPECT_EQ(got["manifest_path"], paths::display_lossy(manifest("alpha")));
  const std::string reason = got["unknown_reason"].get<std::string>();
  // `rfind` from position 0 is a test for a prefix. The decoder's own message after it is not
  // pinned, and the whole text is printed on failure.
  EXPECT_EQ(reason.rfind("registry unreadable: ", 0), 0u) << reason;
  // A scope that cannot name a manifest says so after the registry's reason.
  const Json unsafe = state_of(mapped_cwd(), "../x", std::nullopt, registry);
  // Built from the first answer's reason, so the check depends on the same broken file giving the
  // same message twice.
  EXPECT_EQ(unsafe["unknown_reason"], reason + "; unsafe scope \"../x\"");
  EXPECT_TRUE(unsafe["shape"].is_null());
  // Without a scope only the reason is known.
  const Json bare = state_of(mapped_cwd(), std::nullopt, kSid, registry);
  // The session passed in leaves no trace in the answer, as it could only be resolved through the
  // rows that failed to load.
  EXPECT_EQ(bare["unknown_reason"], reason);
  for (const char* key : {"teamed", "scope", "shape", "manifest_session", "live", "manifest_path"})
    EXPECT_TRUE(bare[key].is_null()) << key;
}

// Returns the exit code and leaves both streams in `r`, so one call can sit inside an expectation
// and the output can be checked after it.
int lead_state_verb(const Strings& args, t::Captured& r) {
  r = t::captured([&](std::ostream& out, std::ostream& err) { return run_lead_state(args, out, err); });
  return r.code;
}

// Covers the command line first and then one full answer, with exit code, error text and output
// checked separately.
TEST(LeadStateVerb, UsageAndTheAnswerLine) {
  const std::string usage = "jiv-agents lead-state: [--scope S | --session ID] [--root PATH] [--registry PATH]\n";
  // The ignored words alone name neither a scope nor a session, so they end in the same refusal as
  // no words at all. A lone `--scope` is reported as unknown for want of a value, whereas `--frob`
  // is not a known word in the first place.
  const std::pair<Strings, std::string> refusals[] = {
      {{}, "jiv-agents lead-state: one of --scope or --session is required\n" + usage},
      {{"--json", "-J"}, "jiv-agents lead-state: one of --scope or --session is required\n" + usage},
      {{"--scope"}, "jiv-agents lead-state: unknown flag --scope\n" + usage},
      {{"--scope", "a", "--frob"}, "jiv-agents lead-state: unknown flag --frob\n" + usage},
  };
  t::Captured r;
  for (const auto& [args, err] : refusals) {
    EXPECT_EQ(lead_state_verb(args, r), 2);
    EXPECT_EQ(r.err, err);
    // A refusal prints nothing on the output stream, so a caller that reads the JSON line gets no
    // half answer.
    EXPECT_EQ(r.out, "");
  }
  // Has no `shape:` line, so the answer below shows the default, `pass`.
  write_manifest("alpha", "jiv_id: t\nharness_session_id: " + kSid + "\n");
  const fs::path registry = registry_of(Json::array({row("l", "idle", "alpha", kSid)}));
  // The last occurrence of a flag wins.
  EXPECT_EQ(lead_state_verb({"--scope", "zeta", "-J", "--scope", "alpha", "--root", root().string(), "--cwd",
                             mapped_cwd().string(), "--registry", registry.string()},
                            r),
            0)
      << r.err;
  // The comparison includes the final newline, which pins the output to exactly one line.
  EXPECT_EQ(r.out,
            expect(true, "alpha", "pass", kSid, kSid, true, false, paths::display_lossy(manifest("alpha")), false, {})
                    .dump() +
                "\n");
}

// The journal writer the verb is handed: records each event instead of writing it.
struct Journaled {
  // Owned copies, because the arguments of `record` are references and a view whose targets may be
  // gone once the verb returns.
  std::string project, global, type;
  Json data;
};
// One list shared by the tests of this process. The term tests clear it first, since they count
// from zero.
std::vector<Journaled>& journaled() {
  static std::vector<Journaled> rows;
  return rows;
}
// `JournalBoth` is a plain function pointer, which a capturing lambda cannot convert to; the
// events therefore go to the static list.
void record(const fs::path& project, const fs::path& global, std::string_view type, const Json& data) {
  journaled().push_back({project.string(), global.string(), std::string(type), data});
}

// `--root` is appended last, so a flag left without a value would swallow it: `--term` would take
// `--root` as its spec and the path would be the unknown word. The cases about a missing value
// call the verb directly for this reason.
t::Captured shape_verb(Strings args) {
  args.push_back("--root");
  args.push_back(root().string());
  return t::captured(
      [&](std::ostream& out, std::ostream& err) { return run_lead_shape_or_term(args, record, out, err); });
}

// One successful rewrite, then a row of refusals that must leave its result as it is.
TEST(LeadShapeVerb, WritesTheShapeOrRefuses) {
  write_manifest("alpha", "jiv_id: t\nshape: pass\nharness_session_id: s-1\n");
  // Gives no `--session`, so the manifest's `s-1` is not compared with anything.
  auto ok = shape_verb({"--scope", "alpha", "--shape", "team"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "team\n");
  // The `shape` line is replaced where it stands; the lines around it and the body keep their
  // order and text.
  EXPECT_EQ(t::read_file(manifest("alpha")), "---\njiv_id: t\nshape: team\nharness_session_id: s-1\n---\nbody\n");
  // Taken after the good rewrite and compared again at the end of the test, which shows that none
  // of the refusals in between wrote to the file.
  const std::string before = t::read_file(manifest("alpha"));
  const std::string usage = "jiv-agents lead-shape: --scope S --shape pass|org [--session ID] [--root PATH]\n";
  // Exit 1 marks a request the setter turned down, exit 2 a command line that could not be used.
  // `Org` shows that the shape word is compared with its case. `--json`, which `lead-state`
  // ignores, is unknown to this verb.
  const struct {
    Strings args;
    int code;
    std::string err;
  } refusals[] = {
      {{"--scope", "alpha", "--shape", "Org"}, 1, "shape must be pass or org, got \"Org\"\n"},
      {{"--scope", "alpha", "--shape", "org", "--session", "s-2"},
       1,
       "refusing to rewrite \"alpha\": the manifest names session s-1, not s-2. Re-read with `jiv agents org` "
       "before touching anything.\n"},
      {{"--scope", "../alpha", "--shape", "org"}, 1, "unsafe lead scope for manifest path: \"../alpha\"\n"},
      {{"--scope", "alpha"}, 2, "jiv-agents lead-shape: --scope and --shape are required\n"},
      {{"--scope", "alpha", "--shape", "org", "--json"}, 2, "jiv-agents lead-shape: unknown flag --json\n" + usage},
  };
  for (const auto& c : refusals) {
    auto r = shape_verb(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A flag with no value after it is unknown, even the root's.
  auto last = t::captured([&](std::ostream& out, std::ostream& err) {
    return run_lead_shape_or_term(Strings{"--scope", "alpha", "--shape", "org", "--root"}, record, out, err);
  });
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.err, "jiv-agents lead-shape: unknown flag --root\n" + usage);
  EXPECT_EQ(t::read_file(manifest("alpha")), before);
}

// A single manifest goes through four steps in order: a first term, a replacement refused for want
// of a reason, one accepted with a reason, and one refused for a foreign session. Each step starts
// from the file the step before it left, so they cannot be reordered.
TEST(LeadTermVerb, AFirstTermADeclaredOneAndTheRefusals) {
  // Without this, events from another test in the same process would upset the counts below.
  journaled().clear();
  // Armed an hour ago: well within the default term.
  const std::string armed = time_text::rfc3339_seconds(time_text::now() - std::chrono::hours(1));
  // Just a path to pass along: `record` keeps events in memory, so this test creates no such file.
  const fs::path events = t::tree() / "events.jsonl";
  // Has no `term:` line, so the first term is not a replacement, and `created_at` is recent enough
  // for the prior state to read `within`.
  write_manifest("alpha", "jiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " + armed + "\n");
  // The verb locates this file through the agents home as well, so the test and the code must see
  // the same environment.
  const fs::path names = paths::AgentsHome::from_env().path() / "team_names.json";
  t::write_file(names, R"({"version":1,"teams":{"alpha":{"name":"Ada","generation":1}}})");
  // `--term` anywhere, even after the shape flags, is the term mode; a first term needs no reason.
  auto first = shape_verb({"--scope", "alpha", "--term", "span:4h", "--events-path", events.string()});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "span:4h\n");
  // The manifest had no `term` line to replace, so the field goes in directly after the opening
  // `---`.
  EXPECT_EQ(t::read_file(manifest("alpha")),
            "---\nterm: span:4h\njiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " + armed +
                "\n---\nbody\n");
  // The team's lead clock carries the new term.
  const Json clocks = Json::parse(t::read_file(names), nullptr, false);
  // The file was parsed without exceptions, so broken JSON fails this search, with the dump shown,
  // instead of aborting the test. Searching the dump and not the file makes the check independent
  // of the file's spacing.
  EXPECT_NE(clocks.dump().find(R"("term":"span:4h")"), std::string::npos) << clocks.dump();
  EXPECT_NE(clocks.dump().find(R"("session":"s-1")"), std::string::npos) << clocks.dump();
  // An assertion that stops the test, because the lines after it index the list.
  ASSERT_EQ(journaled().size(), 1u);
  EXPECT_EQ(journaled()[0].type, "lead_term");
  EXPECT_EQ(journaled()[0].project, events.string());
  // No `--global-events-path` was given, so the global path falls back to the project one.
  EXPECT_EQ(journaled()[0].global, events.string());
  // `session_id` is null although the manifest names `s-1`: the event carries the flag as given,
  // not the manifest's value. `reason` and `prior_term` are null for a first term, but
  // `prior_state` is still filled.
  EXPECT_EQ(
      journaled()[0].data.dump(),
      R"({"scope":"alpha","session_id":null,"term":"span:4h","reason":null,"prior_term":null,"prior_state":"within"})");

  // A declared term is replaced only with a reason that has text.
  const std::string declared = t::read_file(manifest("alpha"));
  // No reason at all and a reason of two spaces must behave alike. Both stop before the rewrite,
  // so the file stays the same here and the event count stays at 1 after the loop.
  for (const Strings& extra : {Strings{}, Strings{"--reason", "  "}}) {
    Strings args{"--term", "span:8h", "--scope", "alpha"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = shape_verb(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "refusing to replace a declared or reached term without --reason: the extension is the receipt. Hand "
              "off instead: jiv agents spawn --promote alpha --hand-off\n");
    EXPECT_EQ(t::read_file(manifest("alpha")), declared);
  }
  EXPECT_EQ(journaled().size(), 1u);
  // A clock that cannot be stamped is only a warning: the term is written and journaled.
  t::write_file(names, "{");
  // `--session` names the manifest's own session, so the rewrite is allowed. The two event paths
  // differ, which shows that each one reaches the journal function as given; the `/g` path is
  // never opened, since `record` just stores it.
  auto extended = shape_verb({"--term", "span:8h", "--scope", "alpha", "--reason", "two more nodes", "--session", "s-1",
                              "--events-path", events.string(), "--global-events-path", "/g/events.jsonl"});
  EXPECT_EQ(extended.code, 0) << extended.err;
  // The prefix alone is pinned, as the rest is the stamping function's own message.
  EXPECT_EQ(extended.err.rfind("jiv-agents lead-term: WARNING: lead clock not stamped: ", 0), 0u) << extended.err;
  EXPECT_EQ(extended.out, "span:8h\n");
  // `term` is replaced in its place, and the new `term_reason` is inserted after the opening
  // `---`, which puts the reason above the term.
  EXPECT_EQ(t::read_file(manifest("alpha")),
            "---\nterm_reason: two more nodes\nterm: span:8h\njiv_id: t\nscope: alpha\nharness_session_id: s-1\n"
            "created_at: " + armed + "\n---\nbody\n");
  ASSERT_EQ(journaled().size(), 2u);
  EXPECT_EQ(journaled()[1].global, "/g/events.jsonl");
  // `prior_term` is `span:4h`, the value before this rewrite. With one hour gone out of four, the
  // state is still `within`.
  EXPECT_EQ(
      journaled()[1].data.dump(),
      R"({"scope":"alpha","session_id":"s-1","term":"span:8h","reason":"two more nodes","prior_term":"span:4h","prior_state":"within"})");

  // A foreign session refuses the rewrite: nothing written, nothing journaled.
  const std::string now = t::read_file(manifest("alpha"));
  // A reason is given, so the guard on the declared term lets this through and the session check
  // is what refuses it.
  auto foreign = shape_verb({"--term", "span:9h", "--scope", "alpha", "--reason", "r", "--session", "s-2"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err,
            "refusing to rewrite \"alpha\": the manifest names session s-1, not s-2. Re-read with `jiv agents org` "
            "before touching anything.\n");
  EXPECT_EQ(t::read_file(manifest("alpha")), now);
  EXPECT_EQ(journaled().size(), 2u);
}

// Shows which manifests accept a compactions term, and at which step each unusable input is turned
// down.
TEST(LeadTermVerb, CompactionsOnlyOnAClaudeTeamAndTheInputRefusals) {
  journaled().clear();
  write_manifest("codex", "jiv_id: t\nharness: codex\n");
  // An empty `harness:` line is not the same as none. It counts as a harness that is not `claude`,
  // so the refusal quotes an empty name.
  write_manifest("blank", "jiv_id: t\nharness:\n");
  write_manifest("plain", "jiv_id: t\n");
  // Lacks the `jiv_id` line that the other three have; the file can be read, yet it is reported as
  // an unreadable manifest.
  write_manifest("nameless", "scope: x\n");
  const std::string usage =
      "jiv-agents lead-term: --scope S --term SPEC [--reason TEXT] [--session ID] [--root PATH] [--events-path "
      "PATH] [--global-events-path PATH]\n";
  // The messages follow the order of the checks. `span:300` has no unit and fails as a spec before
  // the manifest is opened. `a/b` has a good spec and fails on its path, `none` fails on the read,
  // and `nameless` fails on the parse. `--shape` is known to the other mode only, so beside
  // `--term` it is unknown.
  const struct {
    Strings args;
    int code;
    std::string err;
  } cases[] = {
      {{"--scope", "codex", "--term", "compactions:3"},
       1,
       "jiv-agents lead-term: compactions: terms only measure a claude transcript; this team's harness is \"codex\". "
       "Use span:<N>[smhd] instead.\n"},
      {{"--scope", "blank", "--term", "compactions:3"},
       1,
       "jiv-agents lead-term: compactions: terms only measure a claude transcript; this team's harness is \"\". Use "
       "span:<N>[smhd] instead.\n"},
      {{"--scope", "codex", "--term", "span:300"},
       1,
       "bad term spec \"span:300\"; legal forms: span:<N>[smhd], compactions:<N>\n"},
      {{"--scope", "a/b", "--term", "span:1h"}, 1, "unsafe lead scope for manifest path: \"a/b\"\n"},
      {{"--scope", "nameless", "--term", "span:1h"},
       1,
       "manifest unreadable: " + paths::display_lossy(manifest("nameless")) + "\n"},
      {{"--scope", "none", "--term", "span:1h"},
       1,
       "cannot read " + paths::display_lossy(manifest("none")) + ": No such file or directory\n"},
      {{"--term", "span:1h"}, 2, "jiv-agents lead-term: --scope and --term are required\n"},
      {{"--scope", "plain", "--term", "span:1h", "--shape", "org"},
       2,
       "jiv-agents lead-term: unknown flag --shape\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = shape_verb(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The spec flag in last place has no value: unknown.
  auto last = t::captured([&](std::ostream& out, std::ostream& err) {
    return run_lead_shape_or_term(Strings{"--scope", "plain", "--term"}, record, out, err);
  });
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.err, "jiv-agents lead-term: unknown flag --term\n" + usage);
  // Holds for the whole table and the direct call together: a refusal in any of them must not
  // reach the journal.
  EXPECT_TRUE(journaled().empty());
  // `codex` was aimed at twice above, once with a refused harness and once with a bad spec, and
  // must still have its first text.
  EXPECT_EQ(t::read_file(manifest("codex")), "---\njiv_id: t\nharness: codex\n---\nbody\n");
  // A manifest without a harness line is a Claude team's.
  auto plain =
      shape_verb({"--scope", "plain", "--term", "compactions:3", "--events-path", (t::tree() / "e.jsonl").string()});
  EXPECT_EQ(plain.code, 0) << plain.err;
  // Passing without `--reason` also shows that a manifest with neither a term nor a `created_at`
  // line does not read as reached.
  EXPECT_EQ(t::read_file(manifest("plain")), "---\nterm: compactions:3\njiv_id: t\n---\nbody\n");
  // Counted from the clearing at the top of the test, so the one event belongs to the `plain`
  // rewrite.
  EXPECT_EQ(journaled().size(), 1u);
}

}  // namespace
}  // namespace jiv::lead_state::verbs_test
