// The split and stale readings over registry rows, the join of a stale role to
// its ended row, the dead-call reading of a fixture transcript, and the lines.
#include "teams/team_split/team_split.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::team_split {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using state::AgentStatus;
using state::RegistryEntry;

// A pid this test started and reaped: the row verdict finds it gone.
std::uint32_t gone_pid() {
  // The child ends at once through _exit, without running the test process's exit handlers or
  // flushing its copied buffers. Waiting for it matters: until it is reaped, the pid still belongs
  // to a zombie and would not count as gone.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

// Despite the name, a null scope makes a row that leads nothing, which the join tests rely on. No
// pid is set here, so a test that needs a dead orphan adds one.
RegistryEntry lead(std::string name, std::optional<std::string> scope, AgentStatus status = AgentStatus::Live,
                   std::optional<std::string> session = std::nullopt) {
  auto r = RegistryEntry::make(std::move(session), {});
  r.name = std::move(name);
  r.role_scope = std::move(scope);
  r.status = status;
  return r;
}

// Flattens each split to its territory followed by its lead names, so a case can state the
// expected result as plain nested lists.
std::vector<std::vector<std::string>> split_view(const TeamSplits& s) {
  std::vector<std::vector<std::string>> out;
  for (const auto& x : s.splits) {
    std::vector<std::string> v{x.scope};
    v.insert(v.end(), x.leads.begin(), x.leads.end());
    out.push_back(v);
  }
  return out;
}

// Writes name@territory:status, and adds "=" only when a session id is present. An empty id
// therefore shows as "a@t:permanent_dead=" and a missing one as "b@t:failed".
std::vector<std::string> stale_view(const TeamSplits& s) {
  std::vector<std::string> out;
  for (const auto& x : s.stale)
    out.push_back(x.name + "@" + x.scope + ":" + x.status + (x.session_id ? "=" + *x.session_id : ""));
  return out;
}

TEST(ReadTeamSplits, SplitsAndStaleRolesByTerritory) {
  auto dead_orphan = lead("o2", "x", AgentStatus::Orphaned);
  // The dead pid is what makes this orphan stale; o1 in the table is orphaned too but has no pid,
  // and it stays among the live rows.
  dead_orphan.pid = gone_pid();
  const struct {
    const char* what;
    std::vector<RegistryEntry> rows;
    std::vector<std::vector<std::string>> splits;
    // Both lists are stated for every case, so a row sorted to the wrong side, or a failed row
    // whose scope is only a comma, cannot slip by in the other list.
    std::vector<std::string> stale;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"no role scopes", {lead("a", std::nullopt), lead("b", std::nullopt)}, {}, {}},
      {"one territory spelt two ways", {lead("l1", "a,b"), lead("l2", " b , a ")}, {{"a,b", "l1", "l2"}}, {}},
      {"one live, one exited", {lead("l1", "api"), lead("l2", "api", AgentStatus::Exited)}, {}, {"l2@api:exited"}},
      {"an orphan the verdict cannot tell is live",
       {lead("l1", "x"), lead("o1", "x", AgentStatus::Orphaned)},
       {{"x", "l1", "o1"}},
       {}},
      {"an orphan judged dead is stale", {lead("l1", "x"), dead_orphan}, {}, {"o2@x:orphaned"}},
      {"three names in byte order",
       {lead("b", "t"), lead("a", "t"), lead("C", "t", AgentStatus::Idle)},
       {{"t", "C", "a", "b"}},
       {}},
      {"a name twice", {lead("same", "t"), lead("same", "t", AgentStatus::Busy)}, {{"t", "same", "same"}}, {}},
      {"commas only", {lead("a", " , ,"), lead("b", ",", AgentStatus::Failed), lead("c", "  ")}, {}, {}},
      {"an empty session id is kept",
       {lead("a", "t", AgentStatus::PermanentDead, ""), lead("b", "t", AgentStatus::Failed)},
       {},
       {"a@t:permanent_dead=", "b@t:failed"}},
      {"stale by territory then name",
       {lead("b", "x", AgentStatus::Exited), lead("a", "y", AgentStatus::Exited), lead("c", "x", AgentStatus::Exited)},
       {},
       {"b@x:exited", "c@x:exited", "a@y:exited"}},
      {"territories in key order",
       {lead("1", "web"), lead("2", "web"), lead("3", "api"), lead("4", "api")},
       {{"api", "3", "4"}, {"web", "1", "2"}},
       {}},
  };
  // Input order is kept out of the expectations: names, territories and stale roles are given
  // unsorted in several cases and must come out sorted.
  for (const auto& c : cases) {
    const auto got = read_team_splits(c.rows);
    EXPECT_EQ(split_view(got), c.splits) << c.what;
    EXPECT_EQ(stale_view(got), c.stale) << c.what;
  }
}

TEST(TerminalJoin, BySessionOrByNameAmongEndedRowsOnly) {
  auto related = lead("r", std::nullopt, AgentStatus::Exited, "other-1");
  // The id s-9 reaches this row as a related session and the next one as a predecessor, so a
  // lookup by it has two ended candidates and must be ambiguous.
  related.related_session_id = "s-9";
  auto predecessor = lead("p", std::nullopt, AgentStatus::Failed, "other-2");
  predecessor.predecessor_session_ids = {"s-9"};
  auto aliased = lead("renamed", std::nullopt, AgentStatus::Exited, "s-3");
  // The alias equals the name of the live row below. The lookup for "old" gives one answer only
  // because live rows are not candidates.
  aliased.aliases = {"old"};
  const auto live_old = lead("old", std::nullopt, AgentStatus::Live, "s-4");
  const std::vector<RegistryEntry> rows{related, predecessor, aliased, live_old,
                                        lead("live", std::nullopt, AgentStatus::Busy, "s-5")};
  const struct {
    const char* what;
    // Cases that look up by session use the role name "x", which no row bears, so a match can come
    // only from the id.
    StaleRole role;
    Join::Kind kind;
    // Null where no row is expected.
    const char* name;
  } cases[] = {
      {"related and predecessor both match", {"x", "t", "exited", "s-9"}, Join::Kind::Ambiguous, nullptr},
      {"by session", {"x", "t", "exited", "s-3"}, Join::Kind::Found, "renamed"},
      {"an alias, the live row of that name passed over",
       {"old", "t", "exited", std::nullopt},
       Join::Kind::Found,
       "renamed"},
      {"a live row is never a candidate", {"live", "t", "exited", std::nullopt}, Join::Kind::NotFound, nullptr},
      {"a live session is never a candidate", {"x", "t", "exited", "s-5"}, Join::Kind::NotFound, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = terminal_join(rows, c.role);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    // EXPECT_EQ does not stop the test, so a wrong kind can leave the row null; the guard keeps
    // that from becoming a crash.
    if (c.name && got.row) {
      EXPECT_EQ(got.row->name, c.name) << c.what;
    }
  }
}

// Used both as the row's session id and as the transcript's file name, which must agree for the
// lookup to succeed.
const std::string kSession = "0a1b2c3d-1111-2222-3333-444455556666";

// One transcript line holding a single tool call. The arguments are pasted in unescaped, so they
// must not contain quotes or backslashes. A null time leaves the timestamp key out altogether.
std::string use_line(const char* id, const char* tool, std::optional<std::string> ts) {
  std::string stamp = ts ? "\"timestamp\":\"" + *ts + "\"," : "";
  return "{\"type\":\"assistant\"," + stamp + "\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"" + id +
         "\",\"name\":\"" + tool + "\"}]}}\n";
}
// Answers the use_line call with the same id; a call with no such line after it stays open.
std::string result_line(const char* id) {
  return std::string("{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"") + id +
         "\"}]}}\n";
}

// Only for literals that parse, since the optional is dereferenced unchecked.
std::int64_t ms(const char* stamp) {
  return static_cast<std::int64_t>(time_text::unix_ms_or_zero(*time_text::parse_rfc3339(stamp)));
}

// Turns a reading into one comparable string. The final std::get relies on the two other
// alternatives having been handled above and would throw for either of them.
std::string shown(const DeadCallReading& r) {
  if (std::holds_alternative<Quiet>(r)) return "quiet";
  if (const auto* u = std::get_if<Unreadable>(&r)) return "unreadable: " + u->reason;
  const auto& c = std::get<OpenCall>(r);
  return "open " + c.session + " " + c.tool + " at " + c.called_at + (c.before_boot ? " boot " + *c.before_boot : "");
}

TEST(DeadCallIn, ReadsTheTranscriptTailForAnOpenCall) {
  const fs::path projects = t::tree() / "projects";
  // The file sits one directory below the projects root, and the code under test is given only the
  // root.
  const fs::path transcript = projects / "-work-lead" / (kSession + ".jsonl");
  auto claude = lead("l", "t", AgentStatus::Exited, kSession);
  claude.harness = "claude";
  // Copied after the harness is set, so that each variant differs from the working row only in the
  // fields changed here.
  auto legacy = claude;
  legacy.harness = "";
  // With the harness blank, the legacy name alone has to lead to the Claude reader.
  legacy.legacy_provider = "claude";
  auto codex = claude;
  codex.harness = "codex";
  auto no_session = claude;
  no_session.harness_session_id = "";
  auto other_session = claude;
  other_session.harness_session_id = "9a1b2c3d-1111-2222-3333-444455556666";
  // The Read call is answered and the Bash call is not, so the reading must name Bash, the call
  // left open, and not the first one in the file.
  const std::string open_call = use_line("t1", "Read", "2026-01-01T00:00:00Z") + result_line("t1") +
                                use_line("t2", "Bash", "2026-01-01T00:00:00Z");
  const struct {
    const char* what;
    RegistryEntry row;
    std::optional<std::string> transcript;
    // The last two cases give a boot a day after the call yet expect no boot clause: a missing
    // stamp, or one without an offset, cannot be placed before it.
    std::optional<std::int64_t> boot;
    std::string want;
  } cases[] = {
      {"codex", codex, open_call, std::nullopt, "unreadable: no tool-call reader for harness codex"},
      {"no session id", no_session, open_call, std::nullopt, "unreadable: row carries no session id"},
      {"no transcript", other_session, open_call, std::nullopt,
       "unreadable: no transcript for session 9a1b2c3d-1111-2222-3333-444455556666"},
      {"empty transcript", claude, "", std::nullopt, "unreadable: transcript tail unreadable"},
      {"every call answered", claude, use_line("t1", "Bash", "2026-01-01T00:00:00Z") + result_line("t1"), std::nullopt,
       "quiet"},
      {"the legacy provider name", legacy, open_call, std::nullopt,
       "open " + kSession + " Bash at 2026-01-01T00:00:00Z"},
      {"before the boot, the half second dropped", claude, open_call, ms("2026-01-02T08:30:15.500Z"),
       "open " + kSession + " Bash at 2026-01-01T00:00:00Z boot 2026-01-02T08:30:15Z"},
      {"a boot before the call", claude, open_call, ms("2025-12-31T00:00:00Z"),
       "open " + kSession + " Bash at 2026-01-01T00:00:00Z"},
      {"no time stamp", claude, use_line("t9", "Edit", std::nullopt), ms("2026-01-02T08:30:15.500Z"),
       "open " + kSession + " Edit at an unrecorded time"},
      {"a stamp without an offset", claude, use_line("t9", "Edit", "2026-01-01T00:00:00"), ms("2026-01-02T08:30:15Z"),
       "open " + kSession + " Edit at 2026-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same path, so nothing carries over from the one before. The "no
    // transcript" case writes it too and misses it because its row names another session.
    if (c.transcript) t::write_file(transcript, *c.transcript);
    EXPECT_EQ(shown(dead_call_in(projects, c.row, c.boot)), c.want) << c.what;
  }
}

TEST(DeadCallIn, ReadsOnlyTheLastMebibyte) {
  const fs::path projects = t::tree() / "projects";
  auto row = lead("l", "t", AgentStatus::Exited, kSession);
  row.harness = "claude";
  // The open call lies more than a MiB before the end: out of the tail's view.
  const std::string call = use_line("far", "Bash", "2026-01-01T00:00:00Z");
  std::string padding;
  // 1024 lines of 1023 blanks and a newline are 1,048,576 bytes, exactly the tail bound.
  for (int i = 0; i < 1024; ++i) padding += std::string(1023, ' ') + "\n";  // a MiB of whole lines
  // The tail is then the padding alone: not empty, so not unreadable, but with no call in it.
  t::write_file(projects / "p" / (kSession + ".jsonl"), call + padding);
  EXPECT_EQ(shown(dead_call_in(projects, row, std::nullopt)), "quiet");
  // Cutting call.size() + 1 bytes from the padding makes the file 1,048,575 bytes, one under the
  // bound, so the call is back in view.
  t::write_file(projects / "p" / (kSession + ".jsonl"), call + padding.substr(call.size() + 1));
  EXPECT_EQ(shown(dead_call_in(projects, row, std::nullopt)), "open " + kSession + " Bash at 2026-01-01T00:00:00Z")
      << "the whole file within the bound";
}

TEST(TeamSplitFields, SplitAndStaleLinesByteForByte) {
  const fs::path projects = t::tree() / "projects";
  // dead_call_readings takes no directory, unlike dead_call_in, so the fixture tree has to be
  // supplied through the environment for the whole test.
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}});
  t::write_file(projects / "p" / (kSession + ".jsonl"), use_line("t1", "Bash", "2026-01-01T00:00:00Z"));
  auto open = lead("lead-open", "api", AgentStatus::Exited, kSession);
  open.harness = "claude";
  // The join by session succeeds for this row; it is the harness that makes the reading fail.
  auto codex = lead("lead-codex", "web", AgentStatus::Failed, "c-1");
  codex.harness = "codex";
  // Named quiet, but its reading is Unreadable: without a session id it is joined by name and then
  // refused for the missing id.
  auto quiet = lead("lead-quiet", "ops", AgentStatus::PermanentDead, std::nullopt);
  quiet.harness = "claude";
  // The scopes "q,p" and "p,q" are one territory, reported under the key "p,q".
  const std::vector<RegistryEntry> rows{
      lead("a", "db"), lead("b", "db"), lead("c", "db"), lead("x", "q,p"), lead("y", "p,q"), open, codex, quiet};
  const auto splits = read_team_splits(rows);
  const auto readings = dead_call_readings(rows, splits.stale, ms("2026-01-02T08:30:15.500Z"));
  const auto lines = team_split_fields(splits, readings);
  EXPECT_EQ(lines.splits, (std::vector<std::string>{"DOUBLE RULED db held by 3 live rows (a, b, c)",
                                                    "DOUBLE RULED p,q held by 2 live rows (x, y)"}));
  // Ordered by territory, api, ops, web, although the rows list the codex lead before the quiet
  // one.
  EXPECT_EQ(lines.stale,
            (std::vector<std::string>{
                "stale team api on lead-open (stored status exited): session " + kSession +
                    " stopped inside a Bash call made at 2026-01-01T00:00:00Z, before the last boot at "
                    "2026-01-02T08:30:15Z; jiv agents resume lead-open relaunches it, jiv agents rm lead-open drops "
                    "the row and its team",
                "stale team ops on lead-quiet (stored status permanent_dead); jiv agents rm lead-quiet (tool-call "
                "reading: row carries no session id)",
                "stale team web on lead-codex (stored status failed); jiv agents rm lead-codex (tool-call reading: no "
                "tool-call reader for harness codex)",
            }));
  // Without a boot time the clause goes; without a reading the line is the short one.
  const auto plain = team_split_fields(splits, dead_call_readings(rows, splits.stale, std::nullopt));
  // The first stale line is the api role, the only one with an open call and so the only one that
  // could carry the clause.
  EXPECT_EQ(plain.stale[0].find("before the last boot"), std::string::npos);
  // An empty map gives even that role the short line, with no mention of its session.
  EXPECT_EQ(team_split_fields(splits, {}).stale[0],
            "stale team api on lead-open (stored status exited); jiv agents rm lead-open");
}

TEST(DeadCallReadings, JoinFailuresAndTheLaterRoleOfANameWins) {
  // Two ended rows share a name and have no session id, so the name is ambiguous while the id s-0
  // matches neither.
  const std::vector<RegistryEntry> rows{lead("twin", std::nullopt, AgentStatus::Exited),
                                        lead("twin", std::nullopt, AgentStatus::Exited)};
  auto got =
      dead_call_readings(rows, {{"twin", "a", "exited", "s-0"}, {"twin", "b", "exited", std::nullopt}}, std::nullopt);
  // Fatal on failure, because at() below throws when the entry is missing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(shown(got.at("twin")), "unreadable: teamed row name ambiguous in the registry");
  // The same two roles in reverse order: the result changes from ambiguous to not found, so the
  // position in the list decides and not the kind of failure.
  got = dead_call_readings(rows, {{"twin", "b", "exited", std::nullopt}, {"twin", "a", "exited", "s-0"}}, std::nullopt);
  EXPECT_EQ(shown(got.at("twin")), "unreadable: teamed row not found in the registry");
}

}  // namespace
}  // namespace jiv::team_split
