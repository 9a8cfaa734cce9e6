/*
 * Drives the release command in process and compares its exit status, stdout and stderr with exact
 * text, then looks at the claim store, the audit journal and the node's do rows to see what
 * changed. A test seeds claims into the global claims directory first, because the command runs
 * against that real store rather than a fake. The table tests put their starting state back before
 * a row that may alter it, and share one seed where nothing may change. Exit statuses are part of
 * the contract here: 0 covers a no-op too, 1 is a forced release that found nothing, 2 a refusal,
 * 3 an unreadable claim and 4 a wrong holder.
 */
#include "claims/verbs/release.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/lanes/claim_lanes_cli.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "claims/verbs/do_rows.h"
#include "claims/verbs/testing/identity_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace claim_release_test {

namespace cr = jiv::claim_cli::release;
namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace ct = jiv::claims::testing;
namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

using Run = t::Captured;

// The arguments start after the operation word, so a first element such as "node:1" is already the
// key. The result carries the exit status as code and the two streams as out and err.
Run release(const std::vector<std::string>& args) {
  return t::captured([&](std::ostream& o, std::ostream& e) { return cr::run(args, o, e); });
}

// Both the node: family and repository keys live here in the test tree (JIV_CLAIMS_ROOT is set).
fs::path dir() { return *jiv::claims_root::global_claims_dir(); }

// The claim audit lines journaled so far.
std::size_t audit_lines() {
  // The count is one newline per journaled event of these four kinds. It covers whatever the
  // journal already holds, so callers take it before and after the command and compare the two
  // numbers.
  std::string text = jiv::event_store::journal_text(
      claims::audit_journal(std::nullopt),
      {"claim_acquired", "claim_released", "claim_force_overridden", "claim_stale_reclaimed"});
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Replaces the stored claims with the given records, so a row of a table does not depend on what
// the row before it released. It returns void because a fatal gtest assertion returns from the
// function it stands in.
void reseed(const std::vector<claims::ClaimRecord>& records) {
  // The delete is skipped while no database file exists, which is the state before the first seed.
  if (fs::exists(*cs::database_path_from_directory(dir()))) ASSERT_OK(ct::store_sql(dir(), "DELETE FROM claims"));
  ASSERT_OK(ct::seed(dir(), records));
}

// The refusal text of a strict release, where want is the holder named on the command line and got
// is the one stored with the claim. The phrase appears twice because the error's category and its
// message both carry it.
std::string mismatch(const std::string& key, const std::string& want, const std::string& got) {
  return "holder mismatch: claim '" + key + "': holder mismatch (expected '" + want + "', got '" + got + "')\n";
}

TEST(ClaimRelease, RefusalsNameTheirRuleAndChangeNothing) {
  // The stored holder is "a", the same one most rows name, so a refusal that went through by
  // mistake would really remove this claim and show up in the check after the loop.
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("node:1", "a")}));
  const std::string lane =
      "validation error: --lane takes only the lane id (no KEY, and none of "
      "--force/--holder/--strict/--reason/--stamp-do/--rollback-do): a lane slot has no owner "
      "and no do window\n";
  // Both rows that use this text also break another rule: one lacks --reason and names a holder,
  // the other has a reason. The same answer for both pins that the check for owner and do-window
  // flags comes before the checks on --reason and --holder.
  const std::string drop =
      "validation error: --force is the administrative drop and takes none of "
      "--strict/--stamp-do/--rollback-do (there is no owner to check and no do window to "
      "stamp)\n";
  // Two families of message are told apart: a word the parser cannot take starts with "jiv-agents:
  // claim:", while a combination that parses but makes no sense starts with "validation error:". A
  // missing key and an empty key are different cases, so {} asks for a KEY and {"", "--holder",
  // "a"} says that it must be non-empty.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "validation error: KEY is required (or use --lane <id>)\n"},
      {{"node:1", "-R"}, "jiv-agents: claim: --reason requires a value\n"},
      {{"node:1", "--holder"}, "jiv-agents: claim: --holder requires a value\n"},
      {{"node:1", "--root"}, "jiv-agents: claim: --root requires a value\n"},
      {{"--lane"}, "jiv-agents: claim: --lane requires a value\n"},
      {{"node:1", "--holder", "a", "--bogus"}, "jiv-agents: claim: unknown flag --bogus\n"},
      {{"node:1", "--holder", "a", "--ttl", "5m"}, "jiv-agents: claim: unknown flag --ttl\n"},
      {{"node:1", "--holder", "a", "--metadata", "[1]"}, "jiv-agents: claim: unknown flag --metadata\n"},
      {{"node:1", "node:2", "--holder", "a"}, "jiv-agents: claim: unexpected extra argument node:2\n"},
      {{"node:1", "--holder", "a", "--reason", "r"},
       "validation error: --reason records the --force override and has no effect on an ordinary release\n"},
      {{"node:1", "--force", "--reason", "r", "--holder", "a"},
       "validation error: --force drops the claim regardless of owner, so --holder is meaningless with it\n"},
      {{"node:1", "-F"}, "validation error: --force requires --reason (the override is recorded in the audit trail)\n"},
      {{"node:1", "--force", "--strict", "--holder", "a"}, drop},
      {{"node:1", "--force", "--reason", "r", "--rollback-do"}, drop},
      {{"node:1"}, "validation error: --holder is required (or use --force)\n"},
      {{"node:1", "--holder", "a", "--stamp-do", "--rollback-do"},
       "validation error: --stamp-do and --rollback-do are mutually exclusive (one records a finished do window, "
       "the other removes a row for work that never ran)\n"},
      {{"--lane", "L", "node:1"}, lane},
      {{"--lane", "L", "--holder", "a"}, lane},
      {{"--lane", "L", "--reason", "r"}, lane},
      {{"--lane", "L", "--stamp-do"}, lane},
      {{"", "--holder", "a"}, "validation error: key and holder must be non-empty\n"},
  };
  // Taken after seeding, so only lines journaled by the refused commands could move it.
  const std::size_t journaled = audit_lines();
  for (const auto& [args, want] : cases) {
    auto r = release(args);
    std::string shown;
    // Brackets keep word borders and empty words visible in a failure message: the last row prints
    // as [][--holder][a].
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_EQ(r.err, want) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // One check after the loop is enough, since a claim released by any row would still be missing
  // here.
  EXPECT_EQ(ct::stored_keys(dir()), Keys{"node:1"});
  EXPECT_EQ(audit_lines(), journaled);
}

// Covers the holder's release and the forced one, because both have to open the store. The refusal
// must come back as a validation error, not as a no-op or a claim that was not found.
TEST(ClaimRelease, AClaimsDirectoryThatIsAFileIsTheStoresRefusal) {
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("node:1", "a")}));
  fs::path root = t::tree() / "r";
  t::write_file(root / ".jiv" / "claims", "not a directory");
  // The second word, --holder or --force, tells the two rows apart in failure messages. Both name
  // node:1, which also exists under the global directory, so falling back to that store would be
  // noticed.
  const std::vector<std::string> cases[] = {
      {"node:1", "--holder", "a", "--root", root.string()},
      {"node:1", "--force", "--reason", "stuck", "--root", root.string()},
  };
  const std::size_t journaled = audit_lines();
  for (const auto& args : cases) {
    auto r = release(args);
    EXPECT_EQ(r.code, 2) << args[1];
    // A search pinned to position 0 tests for a prefix. The rest of the text comes from the store
    // and is held only to being a single line.
    EXPECT_EQ(r.err.rfind("validation error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << args[1];
  }
  // The file standing in the way must keep its content: the command may not replace it with a
  // directory to make room for a database.
  EXPECT_EQ(t::read_file(root / ".jiv" / "claims"), "not a directory");
  EXPECT_EQ(ct::stored_keys(dir()), Keys{"node:1"});
  EXPECT_EQ(audit_lines(), journaled);
}

// Without --strict, another holder's claim is left alone and reported as a no-op with status 0.
// With --strict the same request fails with 4, yet a key that has no claim stays a no-op with 0,
// as there is no owner to disagree with.
TEST(ClaimRelease, KeyedReleaseGivesBackOnlyTheHoldersOwnClaim) {
  const auto theirs = ct::ttl_claim("node:1", "b");
  const auto mine = ct::ttl_claim("node:2", "a");
  // The --with-claim receipt embeds the released record, so the expected text is built from the
  // seeded one with the same serializer instead of being spelled out.
  const std::string mine_json = jiv::json_text::compact_dumps(claims::to_json(mine), false);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    Keys left;
  };
  // These two lists also decide the audit check in the loop: one key left means that a claim was
  // released and one line is due, two keys left mean none. A new row that changes the number of
  // seeded claims would break that reading.
  const Keys both = {"node:1", "node:2"}, only_theirs = {"node:1"};
  const std::string noop1 = "no-op: node:1 was not released (nothing was unlinked)\n";
  // Output is compared as text, so the order of JSON fields counts, and it differs between the
  // plain receipt and the one with --with-claim. A skipped stamp or rollback is told on stderr for
  // a node: key and leaves the status at 0; repo:1 has no do row, so the same flag says nothing
  // there.
  const Case cases[] = {
      {{"node:2", "--holder", "a"}, 0, "released: node:2\n", "", only_theirs},
      {{"node:2", "--holder", "a", "--json"}, 0, "{\"key\":\"node:2\",\"released\":true}\n", "", only_theirs},
      {{"-J", "--with-claim", "node:2", "--holder", "a"},
       0,
       "{\"outcome\":\"released\",\"released\":true,\"key\":\"node:2\",\"claim\":" + mine_json + "}\n",
       "",
       only_theirs},
      {{"node:2", "--holder", "a", "--strict", "--holding-recovery-lock"}, 0, "released: node:2\n", "", only_theirs},
      {{"node:1", "--holder", "a"}, 0, noop1, "", both},
      {{"node:1", "--holder", "a", "--json"}, 0, "{\"key\":\"node:1\",\"released\":false}\n", "", both},
      {{"node:1", "--holder", "a", "--json", "--with-claim"},
       0,
       "{\"outcome\":\"not_released\",\"released\":false,\"key\":\"node:1\"}\n",
       "",
       both},
      {{"node:1", "--holder", "a", "--strict"}, 4, "", mismatch("node:1", "a", "b"), both},
      {{"node:9", "--holder", "a", "--strict"}, 0, "no-op: node:9 was not released (nothing was unlinked)\n", "", both},
      {{"node:1", "--holder", "a", "--stamp-do"},
       0,
       noop1,
       "do stamp skipped for node:1: release was a no-op (nothing was unlinked, so no do row was closed)\n",
       both},
      {{"node:1", "--holder", "a", "--rollback-do"},
       0,
       noop1,
       "do rollback skipped for node:1: release was a no-op (nothing was unlinked, so no do row was dropped)\n",
       both},
      {{"repo:1", "--holder", "a", "--stamp-do"},
       0,
       "no-op: repo:1 was not released (nothing was unlinked)\n",
       "",
       both},
      // A value flag takes the next word whatever it looks like: this is holder "--force".
      {{"node:1", "--holder", "--force"}, 0, noop1, "", both},
      {{"-", "--holder", "a"}, 0, "no-op: - was not released (nothing was unlinked)\n", "", both},
      // A root the claim is not under releases nothing.
      {{"node:2", "--holder", "a", "--root", (t::tree() / "elsewhere").string()},
       0,
       "no-op: node:2 was not released (nothing was unlinked)\n",
       "",
       both},
  };
  for (const auto& c : cases) {
    reseed({theirs, mine});
    // Read after the reseed, so that whatever seeding itself may journal is not counted against
    // the command.
    const std::size_t journaled = audit_lines();
    auto r = release(c.args);
    const std::string& shown = c.args[0] + " " + c.args[c.args.size() - 1];
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(ct::stored_keys(dir()), c.left) << shown;
    // One claim_released line for each claim given back, none otherwise.
    EXPECT_EQ(audit_lines() - journaled, c.left.size() == 1 ? 1u : 0u) << shown;
  }
}

TEST(ClaimRelease, StrictReleaseOfAnUnreadableClaimIsTransient) {
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("node:1", "a")}));
  // The row stays in the table but its metadata is now an array, which the strict release reports
  // as a corrupted claim.
  ASSERT_OK(ct::store_sql(dir(), "UPDATE claims SET metadata = '[1]' WHERE key = 'node:1'"));
  // The holder named here is the seeded one, so the refusal comes from the record being unreadable
  // and not from a mismatch. It has its own status, 3 rather than 4, and the claim stays in place.
  auto r = release({"node:1", "--holder", "a", "--strict"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "transient error: node:1: claim corrupted; cannot verify ownership (use `jiv agents claim release "
            "--force`)\n");
  EXPECT_EQ(ct::stored_keys(dir()), Keys{"node:1"});
}

// Reduces the sessions of node ab-12 to its execute rows, keeping the session id and whether an
// end is recorded. The end time itself is dropped, so the result can be compared with fixed JSON.
Json execute_rows() {
  auto row = jiv::graph_store::read_one(jiv::graph_test::graph(), "ab-12");
  // A failure has to be recorded here as well as returning an empty array: the rollback case
  // expects an empty array and would otherwise pass when the node could not be read. A fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(row && *row);
  Json out = Json::array();
  if (!row || !*row) return out;
  for (const auto& s : (**row).value("sessions", Json::array()))
    if (s.value("phase", "") == "execute")
      out.push_back(Json{{"session_id", s.value("session_id", "")}, {"ended", s.contains("ended_at")}});
  return out;
}

// Follows one do row through the three ways a release can treat it: --stamp-do ends it,
// --rollback-do removes it, and a release with neither flag leaves it open although the claim is
// gone.
TEST(ClaimRelease, ANodeReleaseClosesOrRollsBackTheExecuteRow) {
  jiv::graph_test::seed({Json{{"id", "ab-12"}, {"title", "work"}}});
  // No identity of the caller: the do row's session comes from the target-session holder alone.
  t::EnvScope env(jiv::claim_verbs::testing::identity_env());
  auto claim = ct::ttl_claim("node:ab-12", "target-session:s-1", claims::now_ms() - 5000);
  claim.harness = "claude";
  const std::string holder = "target-session:s-1";
  struct Case {
    const char* flag;
    Json rows;
  };
  const Case cases[] = {
      {"--stamp-do", Json::array({Json{{"session_id", "s-1"}, {"ended", true}}})},
      {"--rollback-do", Json::array()},
      {"--json", Json::array({Json{{"session_id", "s-1"}, {"ended", false}}})},  // neither: the row stays open
  };
  for (const auto& c : cases) {
    // Sessions left by the previous case are cleared from the node, or an ended row from
    // --stamp-do would still be there when the next case compares.
    auto cleared = jiv::graph_test::whole_mutation(jiv::graph_test::graph(), std::nullopt, [](auto& rows) {
      for (auto& r : rows)
        if (r.value("id", "") == "ab-12") r["sessions"] = Json::array();
    });
    ASSERT_TRUE(cleared) << cleared.error().message();
    reseed({claim});
    std::ostringstream opened;
    // The row under test is opened by the acquire step, so this must run before the release. The
    // stream must stay empty, since a stamp that was skipped would leave --rollback-do with
    // nothing to remove and its case would prove nothing.
    jiv::claim_cli::stamp_do_on_acquire(claim.key, claim, holder, opened);
    ASSERT_EQ(opened.str(), "");
    auto r = release({claim.key, "--holder", holder, c.flag});
    EXPECT_EQ(r.code, 0) << c.flag;
    EXPECT_EQ(r.err, "") << c.flag;
    EXPECT_EQ(ct::stored_keys(dir()), Keys{}) << c.flag;
    EXPECT_EQ(execute_rows(), c.rows) << c.flag;
  }
}

// Pins the order of the two effects: the claim is given back even when the do row cannot be
// closed. The failure is a single line on stderr, while stdout and status 0 still report the
// release.
TEST(ClaimRelease, AFailedStampLeavesTheReleaseDone) {
  // No identity of the caller: the do row's session comes from the target-session holder alone.
  t::EnvScope env(jiv::claim_verbs::testing::identity_env());
  auto claim = ct::ttl_claim("node:ab-12", "target-session:s-1");
  claim.harness = "claude";
  ASSERT_OK(ct::seed(dir(), {claim}));
  t::write_file(t::tree() / "state-file", "x");
  // The state directory now names a regular file, so the stamp has nowhere to work. It is set
  // after the seed, which leaves the setup itself unaffected.
  t::EnvScope state("JIV_STATE_DIR", (t::tree() / "state-file").string());
  auto r = release({claim.key, "--holder", claim.holder, "--stamp-do"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "released: node:ab-12\n");
  // The message names the bare node id ab-12, without the node: prefix of the key. What follows
  // the prefix checked here is the text of the underlying failure, so it is not pinned.
  EXPECT_EQ(r.err.rfind("claim release: execute provenance stamp skipped for ab-12: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ct::stored_keys(dir()), Keys{});
}

TEST(ClaimRelease, ForcedReleaseArchivesWhateverStands) {
  // The path reported to the user is the database file of the root in use, even where the message
  // speaks of a claim file.
  const std::string path = cs::database_path(jiv::claims_root::claims_root_for("node:1"))->string();
  struct Case {
    std::vector<std::string> args;
    bool seeded;
    int code;
    std::string out;
  };
  // The stored holder "b" is not mentioned in any row, because a forced release does not check the
  // owner. --with-claim leaves the forced JSON without a claim field, and other_roots appears only
  // when nothing was released.
  const Case cases[] = {
      {{"node:1", "--force", "--reason", "stuck"}, true, 0, "force-released: node:1 (archived " + path + ")\n"},
      {{"node:1", "-F", "-R", "stuck", "-J", "--with-claim"},
       true,
       0,
       "{\"key\":\"node:1\",\"reason\":\"stuck\",\"path\":" + Json(path).dump() +
           ",\"archived\":true,\"force_released\":true}\n"},
      {{"node:1", "--force", "--reason", "stuck"}, false, 1, "nothing released: no claim file at " + path + "\n"},
      {{"node:1", "--force", "--reason", "stuck", "--json"},
       false,
       1,
       "{\"key\":\"node:1\",\"reason\":\"stuck\",\"path\":" + Json(path).dump() +
           ",\"archived\":false,\"force_released\":false,\"other_roots\":[]}\n"},
  };
  for (const auto& c : cases) {
    // The unseeded rows get an empty store, not the leftovers of the row before. Both arms spell
    // out the vector type because the conditional needs one common type.
    reseed(c.seeded ? std::vector<claims::ClaimRecord>{ct::ttl_claim("node:1", "b")}
                    : std::vector<claims::ClaimRecord>{});
    auto r = release(c.args);
    EXPECT_EQ(r.code, c.code) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "") << c.out;
    EXPECT_EQ(ct::stored_keys(dir()), Keys{}) << c.out;
  }
}

// A forced release that finds nothing under its own root still exits with 1, but lists the other
// roots where the key stands and the option that reaches them. It does not touch those claims.
TEST(ClaimRelease, ForcedReleaseOfNothingPointsAtTheRootsThatHoldTheKey) {
  const fs::path home = t::tree() / "home", claims_root = home / ".jiv" / "claims";
  const fs::path other = t::tree() / "other";
  const fs::path space_claims = jiv::paths::space_dir(fs::current_path()) / "claims";
  // A hit is reported under this lock file name even when the claim was seeded into the database
  // of that directory, so the same name serves the expectations of the three cases.
  const std::string file = claims::encode_key("repo:x") + ".lock";
  // The loop branches only on LegacyFileInDefault. The other two both seed the global claims
  // directory, and its place follows from claims_root_env.
  enum class Where { MachineWide, ClaimsRootEnv, LegacyFileInDefault };
  struct Case {
    const char* name;
    Where where;
    bool claims_root_env;
    std::optional<fs::path> root;  ///< --root of the forced release
    std::vector<std::pair<fs::path, std::string>> hits;
  };
  // With JIV_CLAIMS_ROOT set, the expected global directory is .jiv/claims below that root, hence
  // home/.jiv/claims/.jiv/claims in the second case. With it unset, the directory is
  // home/.jiv/claims and the hint names home.
  const Case cases[] = {
      {"a repository key found only in the machine-wide directory",
       Where::MachineWide,
       false,
       std::nullopt,
       {{home / ".jiv/claims" / file, "--root " + home.string()}}},
      {"the machine-wide and default candidates are one directory, listed once",
       Where::ClaimsRootEnv,
       true,
       other,
       {{claims_root / ".jiv/claims" / file, "--root " + claims_root.string()}}},
      {"a legacy lock file in the default directory",
       Where::LegacyFileInDefault,
       false,
       other,
       {{space_claims / file, "the default root (omit --root)"}}},
  };
  for (const auto& c : cases) {
    // A claim left by an earlier case would turn up as an extra hit, so the three trees are
    // emptied first. Removing home/.jiv takes the nested claims root with it.
    fs::remove_all(home / ".jiv");
    fs::remove_all(other);
    fs::remove_all(space_claims);
    // Declared outside the if so that the variable stays unset for the rest of the iteration: the
    // seed, the expected path and both runs must resolve the same directories. It is restored when
    // the iteration ends.
    std::optional<t::EnvScope> unset;
    if (!c.claims_root_env) unset.emplace("JIV_CLAIMS_ROOT", std::nullopt);
    if (c.where == Where::LegacyFileInDefault)
      t::write_file(space_claims / file, ct::ttl_claim("repo:x", "b").holder);
    else
      ASSERT_OK(ct::seed(*jiv::claims_root::global_claims_dir(), {ct::ttl_claim("repo:x", "b")}));
    std::vector<std::string> args = {"repo:x", "--force", "--reason", "stuck"};
    if (c.root) args.insert(args.end(), {"--root", c.root->string()});
    // Worked out after the environment is settled, because without --root the path depends on it.
    const std::string path = cs::database_path(c.root)->string();
    auto r = release(args);
    std::string want = "nothing released: no claim file at " + path + "\n";
    Json roots = Json::array();
    // The expected text and JSON come from one list of hits. A hint "--root /h" loses its first 7
    // characters and gives the root "/h"; a hint of any other form stands for "default".
    for (const auto& [p, hint] : c.hits) {
      want += "a claim file for this key exists at " + p.string() + " (" + hint + ")\n";
      roots.push_back(Json{{"path", p.string()},
                           {"root", hint.rfind("--root ", 0) == 0 ? hint.substr(7) : std::string("default")}});
    }
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // The same command can run again with --json because the first run released nothing.
    args.push_back("--json");
    auto j = release(args);
    EXPECT_EQ(j.code, 1) << c.name;
    ASSERT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
    EXPECT_EQ(Json::parse(j.out).at("other_roots"), roots) << c.name;
  }
}

// Also shows that the lane form accepts --root and --with-claim without effect: the receipt
// carries no claim, and the unused root is not even created.
TEST(ClaimRelease, TheLaneRoadGivesBackTheSlot) {
  std::ostringstream out, err;
  ASSERT_EQ(
      jiv::claim_lanes_cli::run_lane_acquire(std::vector<std::string>{"--lane", "L1", "--max-lanes", "2"}, out, err), 0)
      << err.str();
  const fs::path nowhere = t::tree() / "nowhere";
  auto r = release({"--lane", "L1", "--json", "--root", nowhere.string(), "--with-claim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"lane_id\":\"L1\",\"released\":true}\n");
  EXPECT_FALSE(fs::exists(nowhere));
  std::ostringstream count, count_err;
  // The count is asked without --root, so 0 shows that the slot was freed in the store it was
  // acquired from.
  EXPECT_EQ(jiv::claim_lanes_cli::run_lane_count(std::vector<std::string>{}, count, count_err), 0);
  EXPECT_EQ(count.str(), "0\n");
}

}  // namespace claim_release_test
