// The first-check record of a birth: where it lies, what it holds, the commit
// and transcript baselines, the interval setting, and the cases that write nothing.
#include "session/first_check/birth_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/events/events.h"
#include "registry/row/registry_doc.h"

namespace birth_record_test {
namespace {

namespace fc = jiv::first_check;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;
using jiv::testing::write_file;

// The path is worked out again on each call, so it follows the tree() of the test now running, and
// the static only gives the returned reference something to point at.
const fs::path& home() {
  static thread_local fs::path h;
  h = tree() / "home/.jiv/agents";
  return h;
}

// The identity is passed with -c so that commits work on a machine with no git user configured.
// ASSERT_EQ returns from this helper only, so a failing command marks the test failed but the
// caller carries on.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  auto r = jiv::testing::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Gives the first line of the output without its newline; output with no newline comes back whole,
// because find then yields npos. EXPECT is used since ASSERT needs a function returning void.
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string()});
  auto r = jiv::testing::run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(r.out.substr(0, r.out.find('\n')));
}

// A main checkout with one commit.
fs::path checkout() {
  const fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "a.txt", "a");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "one"});
  return repo;
}

// The registry row that agrees with spawned() on name, parent session and harness session. Its
// `created_at` differs from the default envelope timestamp, so a test can tell which of the two a
// recorded value came from.
Json child(const fs::path& cwd) {
  return Json{{"name", "kid"},
              {"cwd", cwd.string()},
              {"harness", "claude"},
              {"harness_session_id", "s-kid"},
              {"status", "spawning"},
              {"substrate", "pane"},
              {"created_at", "2026-01-02T03:04:05Z"},
              {"jiv_id", "j-1"},
              {"tool_calls", 7},
              {"node", "n1"},
              {"spawned_by_session", "s-lead"}};
}

void seed_registry(const fs::path& agents_home, const std::vector<Json>& rows) {
  write_file(agents_home / "registry.json", Json{{"schema_version", 40}, {"agents", rows}}.dump());
}

// The default timestamp carries a +01:00 offset and milliseconds, so 03:04:05.250 local must come
// out as 02:04:05.250Z. A null `ts` leaves the key out altogether.
std::string envelope(const Json& data, const char* ts = "2026-01-02T03:04:05.250+01:00") {
  Json e{{"type", "agent_spawned"}, {"source", "test"}, {"data", data}};
  if (ts) e["ts"] = ts;
  return e.dump();
}

Json spawned(const std::string& sid = "s-kid") {
  return Json{{"name", "kid"}, {"spawned_by_session", "s-lead"}, {"harness_session_id", sid}};
}

// The file name is the hex SHA-256 of the event id, so the same event maps to the same file and
// any characters may appear in the id.
fs::path record_of(const fs::path& base, const std::string& event_id) {
  return base / "first-checks" / (jiv::digest::hex(jiv::digest::sha256(event_id)) + ".json");
}

// The session id has to be set beside the holder: the hand-over compares the claim's `session_id`
// with the child's `spawned_by_session` and leaves the claim alone when they differ.
void seed_lead_claim() {
  jiv::claims::ClaimRecord r = jiv::claims::testing::ttl_claim("node:n1", "target-session:s-lead");
  r.session_id = "s-lead";
  ASSERT_TRUE(jiv::claims::testing::seed(*jiv::claims_root::claims_dir("node:n1", std::nullopt), {r}).has_value());
}

// A failed read and a missing claim both give an empty string, which matches none of the holders
// expected here.
std::string holder() {
  auto r = jiv::claim_store::read("node:n1", std::nullopt);
  return r && *r ? (*r)->holder : std::string();
}

// 2026-01-02T02:04:05.250Z
constexpr std::int64_t kBornAt = 1767319445250;

// Runs the same event twice to separate the two effects: the record is written once and then kept,
// while the claim hand-over is attempted on every call.
TEST(FirstCheckRecord, ABirthIsRecordedOnceAndItsClaimHandedOverEachTime) {
  const fs::path repo = checkout();
  const fs::path transcript = tree() / "t.jsonl";
  write_file(transcript, "12345");
  Json row = child(repo);
  row["transcript_path"] = transcript.string();
  seed_registry(home(), {row});
  seed_lead_claim();
  ASSERT_TRUE(fc::record_envelope(home() / "events.jsonl", "ev-1", envelope(spawned())).has_value());

  const fs::path rec = record_of(home(), "ev-1");
  const std::string first = jiv::testing::read_file(rec);
  // `born_at` comes from the envelope's `ts` and `created_at` from the row. The deadline is
  // 1767319445250 + 600000 = 1767320045250, and the offset 5 is the size in bytes of the
  // transcript "12345".
  Json want{{"name", "kid"},       {"parent", "s-lead"},          {"created_at", "2026-01-02T03:04:05Z"},
            {"jiv_id", "j-1"},     {"born_at", kBornAt},          {"deadline", kBornAt + 600000},
            {"interval", 600000},  {"head", git_out(repo, {"rev-parse", "HEAD"})},
            {"tool_calls", 7},     {"transcript_offset", 5},      {"notices", 0},
            {"finished", false}};
  EXPECT_EQ(first, want.dump(2)) << "pretty-printed, keys in order";
  // The row has a harness session id, so the new holder is built from that id and not from the
  // child's name.
  EXPECT_EQ(holder(), "target-session:s-kid");

  // The same event again: the first baselines stay, and the hand-over runs again.
  write_file(transcript, "1234567890");
  // The claim now belongs to the child, and a second hand-over would leave it as it is. Clearing
  // the store and seeding the lead's claim again makes the later holder check prove that the
  // hand-over really ran twice.
  ASSERT_TRUE(jiv::claims::testing::store_sql(*jiv::claims_root::claims_dir("node:n1", std::nullopt),
                                              "DELETE FROM claims")
                  .has_value());
  seed_lead_claim();
  ASSERT_TRUE(fc::record_envelope(home() / "events.jsonl", "ev-1", envelope(spawned())).has_value());
  // The transcript has grown to 10 bytes by now, so an unchanged file shows that the offset is
  // still the 5 measured at birth.
  EXPECT_EQ(jiv::testing::read_file(rec), first);
  EXPECT_EQ(jiv::testing::files_under(home() / "first-checks").size(), 1u);
  EXPECT_EQ(holder(), "target-session:s-kid");
}

TEST(FirstCheckRecord, TheBaseIsTheJournalsDirectoryOnlyBesideARegistry) {
  seed_registry(home(), {child(tree())});
  // The state root's journal records into its agents home; a journal elsewhere records nothing.
  ASSERT_TRUE(fc::record_envelope(home().parent_path() / "events.jsonl", "ev-root", envelope(spawned())).has_value());
  EXPECT_TRUE(fs::exists(record_of(home(), "ev-root")));
  const fs::path made_up = tree() / "elsewhere/deep";
  // There is no registry beside this journal or in an `agents` directory under it, so the call
  // succeeds and creates neither directory.
  ASSERT_TRUE(fc::record_envelope(made_up / "events.jsonl", "ev-x", envelope(spawned())).has_value());
  EXPECT_FALSE(fs::exists(made_up / "first-checks"));
  EXPECT_FALSE(fs::exists(made_up / "agents"));
  // A bare file name has an empty parent path, which must also count as having no registry.
  EXPECT_TRUE(fc::record_envelope("events.jsonl", "ev-y", envelope(spawned())).has_value());
  // Only "ev-root" left a record; the two later events added nothing to the real agents home.
  EXPECT_EQ(jiv::testing::files_under(home() / "first-checks").size(), 1u);
}

// The registry holds a matching row throughout, so each case fails to identify the child only
// through the one thing its label names. All of them are successes, because an event without an
// identifiable child is not an error.
TEST(FirstCheckRecord, AChildThatCannotBeIdentifiedWritesNothing) {
  seed_registry(home(), {child(tree())});
  Json no_name = spawned();
  no_name.erase("name");
  Json empty_parent = spawned();
  empty_parent["spawned_by_session"] = "";
  Json other_parent = spawned();
  other_parent["spawned_by_session"] = "s-other";
  struct Case {
    const char* what;
    std::string envelope;
  } cases[] = {
      {"no name", envelope(no_name)},
      {"an empty parent", envelope(empty_parent)},
      {"no row of that parent", envelope(other_parent)},
      {"another harness session", envelope(spawned("s-else"))},
      {"no data", Json{{"ts", "2026-01-02T03:04:05Z"}, {"type", "agent_spawned"}}.dump()},
  };
  // The label doubles as the event id, which gives each case its own record name; the single check
  // after the loop covers them all.
  for (const auto& c : cases)
    EXPECT_TRUE(fc::record_envelope(home() / "events.jsonl", c.what, c.envelope).has_value()) << c.what;
  EXPECT_FALSE(fs::exists(home() / "first-checks"));
}

// Unlike an unidentified child, a birth that names a known child but has no usable time is an
// error, and still no record may be left behind.
TEST(FirstCheckRecord, AMalformedBirthIsRefused) {
  seed_registry(home(), {child(tree())});
  struct Case {
    const char* what;
    std::string envelope, error;
  } cases[] = {
      {"no ts", envelope(spawned(), nullptr), "birth has no timestamp"},
      {"a number ts", Json{{"ts", 5}, {"data", spawned()}}.dump(), "birth has no timestamp"},
      {"a bad ts", envelope(spawned(), "yesterday"), "invalid RFC 3339 timestamp: yesterday"},
  };
  for (const auto& c : cases) {
    auto r = fc::record_envelope(home() / "events.jsonl", "ev", c.envelope);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Only a fragment of the message is compared, since the rest of the wording belongs to the JSON
  // library.
  auto bad = fc::record_envelope(home() / "events.jsonl", "ev", "{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  EXPECT_FALSE(fs::exists(home() / "first-checks"));
}

// A registry that exists but does not parse is reported, whereas a registry that is absent means
// there is nothing to record.
TEST(FirstCheckRecord, AnUnreadableRegistryIsAnError) {
  write_file(home() / "registry.json", "{broken");
  auto r = fc::record_envelope(home() / "events.jsonl", "ev", envelope(spawned()));
  EXPECT_FALSE(r.has_value());
}

// A record written is read back whole; each broken key is named, unknown keys
// and a null or absent `jiv_id` / `head` are not errors.
TEST(FirstCheckCodec, ARecordReadsBackAndEachBrokenKeyIsNamed) {
  // `head` is left unset on purpose, so the expected text shows it written as null and not
  // dropped. The deadline keeps the record's own rule: 1000 + 600000 = 601000.
  fc::Check c;
  c.name = "w1";
  c.parent = "sess-p";
  c.created_at = "2026-01-01T00:00:00Z";
  c.jiv_id = "j-1";
  c.born_at = 1000;
  c.deadline = 601000;
  c.interval = 600000;
  c.tool_calls = 3;
  c.transcript_offset = 77;
  c.notices = 1;
  const Json written = fc::to_json(c);
  EXPECT_EQ(written.dump(),
            R"({"name":"w1","parent":"sess-p","created_at":"2026-01-01T00:00:00Z","jiv_id":"j-1","born_at":1000,)"
            R"("deadline":601000,"interval":600000,"head":null,"tool_calls":3,"transcript_offset":77,"notices":1,)"
            R"("finished":false})");
  auto back = fc::decode_check(written.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(fc::to_json(*back), written);

  // Each edit breaks one key of an otherwise valid record. The deadline case is 2^63, one more
  // than the largest std::int64_t, so it must be refused and not wrap to a negative number.
  struct Case {
    const char* edit;  // a key to drop ("-key") or a key=value to set
    const char* error;  // empty: decodes
  } cases[] = {
      {"-jiv_id", ""},
      {"-head", ""},
      {"extra=1", ""},
      {"-name", "missing field `name`"},
      {"-finished", "missing field `finished`"},
      {"born_at=1.5", "invalid type for field `born_at`"},
      {"tool_calls=-1", "invalid type for field `tool_calls`"},
      {"notices=256", "invalid type for field `notices`"},
      {"deadline=9223372036854775808", "invalid type for field `deadline`"},
      {"head=5", "invalid type for field `head`"},
      {"finished=\"yes\"", "invalid type for field `finished`"},
  };
  for (const auto& k : cases) {
    Json doc = written;
    std::string edit = k.edit;
    if (edit[0] == '-') {
      doc.erase(edit.substr(1));
    } else {
      // The text after the first '=' is parsed as JSON, so `head=5` sets a number and
      // `finished="yes"` a string. An unknown key such as `extra` is simply added.
      auto eq = edit.find('=');
      doc[edit.substr(0, eq)] = Json::parse(edit.substr(eq + 1));
    }
    auto got = fc::decode_check(doc.dump());
    if (*k.error == 0) {
      EXPECT_TRUE(got) << k.edit << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << k.edit;
      EXPECT_EQ(got.error(), k.error) << k.edit;
    }
  }
  // Valid JSON that is not an object and text cut off midway both have to come back as errors.
  EXPECT_FALSE(fc::decode_check("[1]"));
  EXPECT_FALSE(fc::decode_check("{\"name\""));
}

// A value out of range or of the wrong type falls back to the default and is not clamped: 60 gives
// 60 * 60000 = 3600000, but 61 gives 600000.
TEST(FirstCheckInterval, OnlyWholeMinutesFromOneToSixtyCount) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"5", 300000}, {"1", 60000}, {"60", 3600000}, {"0", 600000},
               {"61", 600000}, {"-3", 600000}, {"2.5", 600000}, {"\"5\"", 600000}};
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own per case: a configuration file once read is kept for the process.
    const fs::path dir = tree() / ("proj" + std::to_string(n++));
    // The value is pasted into the TOML unquoted, so 5 is an integer there, 2.5 a float, and only
    // the case with its own quotes a string.
    write_file(dir / ".jiv/config.toml", std::string("[agents]\nfirst_check_minutes = ") + c.value + "\n");
    EXPECT_EQ(fc::interval(dir), c.want) << c.value;
  }
  EXPECT_EQ(fc::interval(tree() / "unconfigured"), fc::kDefaultIntervalMs);
}

// The steps build on each other: each removes or replaces the source that answered before, so the
// order of the blocks matters.
TEST(FirstCheckHead, ALinkedWorktreeResolvesItsOwnRefsThenTheMainOnesThenPackedRefs) {
  const fs::path repo = checkout();
  const std::string one = git_out(repo, {"rev-parse", "HEAD"});
  write_file(repo / "b.txt", "b");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "two"});
  const std::string two = git_out(repo, {"rev-parse", "HEAD"});
  const fs::path wt = tree() / "wt";
  // The worktree's branch starts at the first commit while main is at the second, so the two
  // checkouts give different answers and a mix-up would show.
  git(repo, {"worktree", "add", "-q", "-b", "side", wt.string(), one});
  const fs::path wt_git = repo / ".git/worktrees/wt";
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  // The linked worktree's `.git` names its git directory by a relative path.
  write_file(wt / ".git", "gitdir: " + fs::relative(wt_git, wt).string() + "\n");
  // Starting two levels down checks that the search climbs until it meets a `.git`.
  fs::create_directories(wt / "deep/er");
  EXPECT_EQ(fc::head(wt / "deep/er"), one) << "the main checkout's loose ref";
  EXPECT_EQ(fc::head(repo), two);

  // A ref of the worktree's own git directory wins over the main one.
  write_file(wt_git / "HEAD", "ref: refs/heads/side\n");
  // The same ref now exists twice, with the second commit here and the first in the main git
  // directory, so the result tells which one was read.
  write_file(wt_git / "refs/heads/side", two + "\n");
  EXPECT_EQ(fc::head(wt), two);
  // The worktree's own ref has to go first, or it would still answer before packed-refs. Packing
  // then removes the loose file in the main git directory, which the assertion below confirms.
  fs::remove(wt_git / "refs/heads/side");
  git(repo, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/side"));
  EXPECT_EQ(fc::head(wt), one) << "from packed-refs";

  // A ref found in none of the three places gives no commit, not an error.
  write_file(wt_git / "HEAD", "ref: refs/heads/nowhere\n");
  EXPECT_EQ(fc::head(wt), std::nullopt);
  write_file(wt_git / "HEAD", two + "\n");
  EXPECT_EQ(fc::head(wt), two) << "a detached head";
  write_file(wt_git / "HEAD", "abc123\n");
  EXPECT_EQ(fc::head(wt), std::nullopt) << "too short for a commit";
  write_file(wt / ".git", "no prefix");
  EXPECT_EQ(fc::head(wt), std::nullopt);
  EXPECT_EQ(fc::head(tree() / "plain"), std::nullopt) << "no checkout above";
}

// An unresolvable branch costs only the `head` baseline; the birth must still be recorded, so the
// child is checked all the same.
TEST(FirstCheckHead, AnUnknownRefStillWritesTheRecordWithANullHead) {
  const fs::path repo = checkout();
  write_file(repo / ".git/HEAD", "ref: refs/heads/gone\n");
  seed_registry(home(), {child(repo)});
  ASSERT_TRUE(fc::record_envelope(home() / "events.jsonl", "ev", envelope(spawned())).has_value());
  auto rec = Json::parse(jiv::testing::read_file(record_of(home(), "ev")));
  EXPECT_TRUE(rec["head"].is_null());
}

// Each step takes away the source that won before, walking down the order of preference to no
// transcript at all.
TEST(FirstCheckTranscript, ThePathThenTheHarnessStoreThenTheLog) {
  const std::string sid = "0b9c6f7e-1d2a-4c3b-8e5f-6a7b8c9d0e1f";
  const fs::path stored = tree() / ("home/.claude/projects/-w/" + sid + ".jsonl");
  write_file(stored, "{}\n");
  Json row = child(tree());
  row["harness_session_id"] = sid;
  // The test never creates this file or the log, yet both paths are returned: they are taken from
  // the row as written.
  row["transcript_path"] = "/t/own.jsonl";
  row["log_path"] = "/t/out.log";
  // The row goes through the real registry decoder, so the test also depends on these key names
  // being the ones it reads.
  auto first = [](const Json& r) {
    auto reg = jiv::state::decode_registry(Json{{"schema_version", 40}, {"agents", {r}}});
    EXPECT_TRUE(reg.has_value());
    return fc::transcript(reg->agents.at(0));
  };
  EXPECT_EQ(first(row), fs::path("/t/own.jsonl"));
  row.erase("transcript_path");
  EXPECT_EQ(first(row), stored);
  // The id differs in its first character from the stored file's name, so the store has no match
  // and the log path is next.
  row["harness_session_id"] = "1b9c6f7e-1d2a-4c3b-8e5f-6a7b8c9d0e1f";
  EXPECT_EQ(first(row), fs::path("/t/out.log"));
  row.erase("log_path");
  EXPECT_EQ(first(row), std::nullopt);
}

TEST(FirstCheckRecord, TheEmitterRecordsTheBirthAfterStoringIt) {
  seed_registry(home(), {child(tree())});
  // The recorder is a process-wide hook. It is cleared before the first assertion, because an
  // ASSERT that fails returns at once and would leave it set for later tests.
  jiv::events::set_birth_recorder(&fc::record_envelope);
  auto emitted = jiv::events::EventEmitter(home() / "events.jsonl", "agents").emit("agent_spawned", spawned());
  jiv::events::set_birth_recorder(nullptr);
  ASSERT_TRUE(emitted.has_value()) << emitted.error().message();
  EXPECT_EQ(jiv::testing::files_under(home() / "first-checks").size(), 1u);
}

}  // namespace
}  // namespace birth_record_test
