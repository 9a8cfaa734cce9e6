/*
 * Takes the bundle functions from raw bytes to files on disk: the envelope is built and parsed,
 * transcripts are placed and located, option words are split and the git branch is read. The
 * envelope tests assemble bytes by hand, so builder and parser are each held to a separate
 * spelling of the layout and not just to each other. The placement and lookup tests first point
 * both stores into the test tree through the environment, and that setting must stay in scope for
 * as long as the calls run. Refusals are mostly compared as whole lines, so a changed wording
 * fails here.
 */
#include "history/transcript_transfer/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/testkit/test_env.h"

namespace jiv::transcript_transfer {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using session_origin::SessionOrigin;

// Used as the file stem that locate searches for and as the key of the origin record. kMeta spells
// the same id out again in its JSON, so the two must change together.
const char* kId = "0f3c2a1e-8d4b-4c5e-9a7f-1b2c3d4e5f60";

// The version stays at its default of 1 and the session id is kId, so meta_of("claude",
// "p/x.jsonl", "main") is exactly the value that kMeta spells as JSON.
BundleMeta meta_of(std::string harness, std::string rel, std::string branch = "") {
  BundleMeta m;
  m.harness = std::move(harness);
  m.session_id = kId;
  m.branch = std::move(branch);
  m.rel = std::move(rel);
  return m;
}

// The session can be chosen because the record's file name depends on it: "not/usable" gives a
// record that cannot be stored beside a transcript.
SessionOrigin origin_of(std::string session = kId) {
  return SessionOrigin{std::string(64, 'a'), "far-host", "claude", std::move(session), "/far/p/x.jsonl",
                       "2026-01-02T03:04:05+00:00"};
}

// Eight bytes with the lowest first, whatever the value: 500 is 0x1f4 and becomes f4 01 followed
// by six zero bytes.
std::string u64le(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A bundle put together by hand from its sections.
std::string hand_bundle(const std::string& meta, const std::string& transcript, const std::string& origin) {
  // Each section has its length in front even when it is empty, so an absent origin is a zero
  // length and not a missing field. The transcript starts after 6 bytes of magic, 8 of length, the
  // meta and 8 more of length, which is offset 22 plus the meta size.
  return "JIVS1\n" + u64le(meta.size()) + meta + u64le(transcript.size()) + transcript + u64le(origin.size()) +
         origin;
}

// Compared byte for byte with the builder's output, so the key order and the lack of spaces matter
// here, not only the values.
const std::string kMeta =
    R"({"version":1,"harness":"claude","session_id":"0f3c2a1e-8d4b-4c5e-9a7f-1b2c3d4e5f60","branch":"main","rel":"p/x.jsonl"})";

// The two paths are declared before env because members are initialised in order and env takes its
// values from them. Neither directory is created here, which lets a test check that a refusal made
// none.
struct Stores {
  fs::path claude = tree() / "home" / "claude-projects";
  fs::path codex_home = tree() / "home" / "codex";
  EnvScope env{{{"JIV_CLAUDE_PROJECTS_DIR", claude.string()}, {"CODEX_HOME", codex_home.string()}}};
};

struct Placed {
  bool ok;
  std::string out, err;
};

// Both streams are captured apart, so a test can require that a refusal prints nothing on out and
// a success nothing on err.
Placed place(const BundleMeta& meta, std::string_view transcript, std::optional<SessionOrigin> origin = {}) {
  std::ostringstream out, err;
  bool ok = place_bundle(meta, transcript, std::move(origin), out, err);
  return {ok, out.str(), err.str()};
}

TEST(BundleEnvelope, BuildsTheLayoutAndParsesItBack) {
  const BundleMeta meta = meta_of("claude", "p/x.jsonl", "main");
  auto bytes = build_envelope(meta, "line1\nline2\n", origin_of());
  ASSERT_TRUE(bytes);
  const std::string origin_text = session_origin::record_compact_text(origin_of());
  EXPECT_EQ(*bytes, hand_bundle(kMeta, "line1\nline2\n", origin_text));
  // 30 is the 6 bytes of magic plus three lengths of 8 bytes each, and 12 is the transcript: two
  // lines of six bytes with their newlines.
  EXPECT_EQ(bytes->size(), 30 + kMeta.size() + 12 + origin_text.size());
  auto parsed = parse_envelope(*bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->meta, meta);
  EXPECT_EQ(parsed->transcript, "line1\nline2\n");
  // The transcript is a view into the input, not a copy.
  EXPECT_EQ(parsed->transcript.data(), bytes->data() + 22 + kMeta.size());
  ASSERT_TRUE(parsed->origin);
  EXPECT_EQ(*parsed->origin, origin_of());

  // The smallest bundle for this meta: an empty transcript and no origin still leave their two
  // length words in place. The parser has to turn the zero origin length back into an absent
  // record, not try to read empty text as JSON.
  auto bare = build_envelope(meta, "", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, hand_bundle(kMeta, "", ""));
  auto parsed_bare = parse_envelope(*bare);
  ASSERT_TRUE(parsed_bare);
  EXPECT_EQ(parsed_bare->transcript, "");
  EXPECT_FALSE(parsed_bare->origin);
}

TEST(BundleEnvelope, RefusesEachFaultWithItsOwnText) {
  // The origin is empty, so the last eight bytes of this bundle are the origin length itself. The
  // cases below cut or replace exactly those eight.
  const std::string good = hand_bundle(kMeta, "t", "");
  std::string v2 = kMeta;
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  // Keeps the first 22 bytes of framing, the meta and the one transcript byte, and drops the
  // origin length. This bundle has two faults at once, a cut end and version 2. The expected
  // "truncated bundle" shows that all bounds are checked before the version is looked at.
  const std::string cut_v2 = hand_bundle(v2, "t", "").substr(0, 22 + v2.size() + 1);
  auto with_meta = [](std::string m) { return hand_bundle(m, "t", ""); };
  // An unset prefix asks for the whole text; a set one fixes only its start, for messages that may
  // go on. In the overflow case the meta starts at offset 14, and 14 + (2^64 - 4) wraps round to
  // 10, which lies inside the 16-byte input. A bounds check that adds offset and length would let
  // it through, so the length has to be compared with the bytes that remain. The version
  // 4294967296 is 2^32, one more than 32 bits hold.
  struct Case {
    std::string name, bytes, want;
    bool prefix = false;
  } cases[] = {
      {"empty", "", "not an jiv session bundle (bad header)"},
      {"other magic", "JIVS2\n" + good.substr(6), "not an jiv session bundle (bad header)"},
      {"magic only", "JIVS1\n", "truncated bundle"},
      {"meta past the end", "JIVS1\n" + u64le(500) + "{}", "truncated bundle"},
      {"meta length overflows", "JIVS1\n" + u64le(UINT64_MAX - 3) + "{}", "truncated bundle"},
      {"no origin length", good.substr(0, good.size() - 8), "truncated bundle"},
      {"transcript past the end", "JIVS1\n" + u64le(kMeta.size()) + kMeta + u64le(99) + "t", "truncated bundle"},
      {"origin past the end", hand_bundle(kMeta, "t", "").substr(0, good.size() - 8) + u64le(5) + "{}",
       "truncated bundle"},
      {"version 2", hand_bundle(v2, "t", ""), "unsupported bundle format version 2"},
      {"version 2 cut short", cut_v2, "truncated bundle"},
      {"no branch",
       with_meta(R"({"version":1,"harness":"claude","session_id":"a","rel":"x"})"),
       "bundle meta unreadable: missing field `branch`", true},
      {"negative version",
       with_meta(R"({"version":-1,"harness":"claude","session_id":"a","branch":"","rel":"x"})"),
       "bundle meta unreadable: invalid value: integer `-1`, expected u32", true},
      {"version over 32 bits",
       with_meta(R"({"version":4294967296,"harness":"claude","session_id":"a","branch":"","rel":"x"})"),
       "bundle meta unreadable: invalid value: integer `4294967296`, expected u32", true},
      {"repeated key",
       with_meta(R"({"version":1,"version":1,"harness":"claude","session_id":"a","branch":"","rel":"x"})"),
       "bundle meta unreadable: ", true},
      {"meta not JSON", with_meta("nope"), "bundle meta unreadable: ", true},
      {"origin not a record", hand_bundle(kMeta, "t", R"({"machine":"m"})"),
       "origin record unreadable: missing field `host`", true},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.bytes);
    // Ends the test at once, because the lines below ask for an error that a successful result
    // does not have.
    ASSERT_FALSE(r) << c.name;
    if (c.prefix)
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

// Parsing ends with the origin section, so bytes after it do not count as a fault. An unknown meta
// key is skipped, while a missing or repeated one is refused in the test above.
TEST(BundleEnvelope, IgnoresTrailingBytesAndUnknownMetaKeys) {
  // The parsed transcript views the bytes: they stay alive while it is looked at.
  const std::string with_tail = hand_bundle(kMeta, "t", "") + "garbage after";
  auto trailing = parse_envelope(with_tail);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->transcript, "t");
  const std::string with_extra =
      hand_bundle(R"({"version":1,"harness":"codex","session_id":"a","branch":"b","rel":"r","more":[1]})", "", "");
  auto extra = parse_envelope(with_extra);
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->meta.harness, "codex");
}

// Pins the complete output and its order: the path, the origin, the sender's branch, then the next
// step. The record is then read back from beside the transcript to show that it was written and
// not just printed.
TEST(BundlePlacement, PlacesTheTranscriptWithItsOriginAndTheNextSteps) {
  Stores stores;
  auto r = place(meta_of("claude", "proj/x.jsonl", "feat"), "abc\n", origin_of());
  ASSERT_TRUE(r.ok) << r.err;
  const fs::path dest = stores.claude / "proj" / "x.jsonl";
  EXPECT_EQ(jiv::testing::read_file(dest), "abc\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "unpacked: " + dest.string() + "\norigin: far-host, claude session " + kId +
                       "\nbranch on the sending machine: feat\nnext: check out that branch here, then claude --resume " +
                       kId + " (same harness) or a handoff for a different one\n");
  // The store root did not exist: step 5 made it with the parent.
  auto record = session_origin::read_beside(dest, kId);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, origin_of());
}

// Path, branch and session id come from the sender and are all printed, so each carries a raw ESC
// byte here. On output that byte must turn into the four visible characters \x1b. The escaping
// belongs to the printing alone: the name on disk keeps the raw byte.
TEST(BundlePlacement, SentValuesCannotMoveTheTerminal) {
  Stores stores;
  BundleMeta meta = meta_of("claude", "p/\x1b[2Jx.jsonl", "main\x1b]0;owned\x07");
  meta.session_id = "id\x1b[1A";
  auto r = place(meta, "x");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("p/\\x1b[2Jx.jsonl"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("branch on the sending machine: main\\x1b]0;owned\\x07\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claude --resume id\\x1b[1A (same harness)"), std::string::npos) << r.out;
  // The file itself keeps the name the bundle gave it.
  EXPECT_TRUE(fs::exists(stores.claude / "p" / "\x1b[2Jx.jsonl"));
}

// The Codex store is the "sessions" directory below CODEX_HOME, whereas the Claude variable names
// its store directly. Without a branch and an origin their lines are left out, but the next step
// is still printed, and an empty transcript still makes an empty file.
TEST(BundlePlacement, CodexHintAndEmptyTranscriptWithoutBranch) {
  Stores stores;
  auto r = place(meta_of("codex", "2026/01/02/rollout-x.jsonl"), "");
  ASSERT_TRUE(r.ok) << r.err;
  const fs::path dest = stores.codex_home / "sessions" / "2026/01/02/rollout-x.jsonl";
  EXPECT_TRUE(fs::is_regular_file(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(r.out, "unpacked: " + dest.string() + "\nnext: check out that branch here, then jiv agents adopt " + kId +
                       " and jiv agents resume; a different harness goes through a handoff doc\n");
}

// A backslash counts as a separator, and "." and empty components drop out, so both spellings end
// at a/b.jsonl.
TEST(BundlePlacement, RelativePathsAreNormalised) {
  for (const std::string rel : {"a\\b.jsonl", "./a//b.jsonl"}) {
    Stores stores;
    // Both passes use the same tree, and the file left by the first would make the second fail as
    // already present.
    fs::remove_all(stores.claude);
    auto r = place(meta_of("claude", rel), "x");
    ASSERT_TRUE(r.ok) << rel << r.err;
    EXPECT_EQ(jiv::testing::read_file(stores.claude / "a" / "b.jsonl"), "x") << rel;
  }
}

// Any ".." is refused, even in a/../b.jsonl, which would stay inside the store. Backslashes are
// turned into separators before that check, so "..\x.jsonl" is caught as well. The message quotes
// the path as it was sent, with a backslash doubled and a newline shown as \n.
TEST(BundlePlacement, UnsafePathsAndUnknownStoresAreRefusedBeforeAnyWrite) {
  Stores stores;
  struct Case {
    std::string harness, rel, want;
  } cases[] = {
      {"claude", "/x.jsonl", "bundle names an unsafe transcript path \"/x.jsonl\""},
      {"claude", "", "bundle names an unsafe transcript path \"\""},
      {"claude", ".", "bundle names an unsafe transcript path \".\""},
      {"claude", "a/../b.jsonl", "bundle names an unsafe transcript path \"a/../b.jsonl\""},
      {"claude", "../x.jsonl", "bundle names an unsafe transcript path \"../x.jsonl\""},
      {"claude", "..\\x.jsonl", "bundle names an unsafe transcript path \"..\\\\x.jsonl\""},
      {"claude", "\\x\n", "bundle names an unsafe transcript path \"\\\\x\\n\""},
      {"gemini", "p/x.jsonl", "bundle names an unknown store \"gemini\""},
  };
  for (const auto& c : cases) {
    auto r = place(meta_of(c.harness, c.rel), "x");
    EXPECT_FALSE(r.ok) << c.rel;
    EXPECT_EQ(r.err, "transcript receive: " + c.want + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The stores themselves must still be missing, which shows that the path and store checks run
  // before any directory is made.
  EXPECT_FALSE(fs::exists(stores.claude));
  EXPECT_FALSE(fs::exists(stores.codex_home));
}

TEST(BundlePlacement, NothingExistingIsWrittenThrough) {
  Stores stores;
  const fs::path dest = stores.claude / "p" / "x.jsonl";
  jiv::testing::write_file(dest, "mine");
  auto existing = place(meta_of("claude", "p/x.jsonl"), "theirs");
  EXPECT_FALSE(existing.ok);
  EXPECT_EQ(existing.err, "transcript receive: " + dest.string() + " already exists; the session is already here\n");
  EXPECT_EQ(jiv::testing::read_file(dest), "mine");

  // The link leads to a file that does not exist, so a check that follows links would find nothing
  // in the way. Placement must fail on the link itself and must not create its target. Only the
  // start of this message is compared, since its end is not the "already exists" text.
  const fs::path link = stores.claude / "p" / "y.jsonl";
  const fs::path target = tree() / "elsewhere.jsonl";
  fs::create_symlink(target, link);
  auto dangling = place(meta_of("claude", "p/y.jsonl"), "theirs");
  EXPECT_FALSE(dangling.ok);
  EXPECT_EQ(dangling.err.rfind("transcript receive: " + link.string() + ": ", 0), 0u) << dangling.err;
  EXPECT_FALSE(fs::exists(target));
}

// The relative path has no ".." and passes the check on its text. That it leaves the store shows
// only once the link "proj" is resolved.
TEST(BundlePlacement, AProjectLinkedOutOfTheStoreIsRefused) {
  Stores stores;
  const fs::path outside = tree() / "outside";
  fs::create_directories(outside);
  fs::create_directories(stores.claude);
  fs::create_directory_symlink(outside, stores.claude / "proj");
  auto r = place(meta_of("claude", "proj/sub/x.jsonl"), "x");
  EXPECT_FALSE(r.ok);
  const fs::path dest = stores.claude / "proj" / "sub" / "x.jsonl";
  EXPECT_EQ(r.err, "transcript receive: " + dest.string() + " escapes the claude store through a symlink\n");
  // Step 5 had already made the missing directory under the link; no file was written.
  EXPECT_TRUE(fs::is_directory(outside / "sub"));
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
}

// A record already present does not make the placement fail: the transcript is still written and
// the older record stays. The "origin:" line is missing because it reports a record that was
// written by this call.
TEST(BundlePlacement, AnOriginRecordAlreadyThereIsKeptQuietly) {
  Stores stores;
  const fs::path dest = stores.claude / "p" / "x.jsonl";
  const fs::path record = *session_origin::record_path(dest, kId);
  jiv::testing::write_file(record, "older record");
  auto r = place(meta_of("claude", "p/x.jsonl"), "x", origin_of());
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out.find("origin:"), std::string::npos);
  EXPECT_EQ(jiv::testing::read_file(record), "older record");
  // An origin whose session id names no record file is not written either.
  auto odd = place(meta_of("claude", "p/z.jsonl"), "x", origin_of("not/usable"));
  ASSERT_TRUE(odd.ok) << odd.err;
  EXPECT_EQ(odd.out.find("origin:"), std::string::npos);
}

// In the Claude store the id is the whole file stem; in the Codex store it is the end of a longer
// rollout name. The relative path starts below the store root, so for Codex it begins with the
// year and leaves out "sessions".
TEST(BundleLocate, FindsTheStoreAndTheRelativePath) {
  Stores stores;
  jiv::testing::write_file(stores.claude / "-work-p" / (std::string(kId) + ".jsonl"), "{}\n");
  auto found = locate(kId);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->store, "claude");
  EXPECT_EQ(found->rel, fs::path("-work-p") / (std::string(kId) + ".jsonl"));
  EXPECT_EQ(found->path, stores.claude / "-work-p" / (std::string(kId) + ".jsonl"));

  const std::string codex_id = "11111111-2222-3333-4444-555555555555";
  const fs::path rollout = stores.codex_home / "sessions" / "2026" / "01" / "02" /
                           ("rollout-2026-01-02T03-04-05-" + codex_id + ".jsonl");
  jiv::testing::write_file(rollout, "{}\n");
  auto codex = locate(codex_id);
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->store, "codex");
  EXPECT_EQ(codex->rel.generic_string(), "2026/01/02/rollout-2026-01-02T03-04-05-" + codex_id + ".jsonl");

  // None of these names a transcript, and all get the same answer: locate takes "--json" as an id
  // like any other and not as an option.
  for (const std::string id : {"abcdef12-0000", "--json", "zz"}) {
    auto none = locate(id);
    ASSERT_FALSE(none) << id;
    EXPECT_EQ(none.error(), "no transcript for " + id + " (claude projects and codex sessions searched)");
  }
}

// The settings file makes locate search the account's own directory too. The transcript is found
// there but lies below neither store root, so there is no store name or relative path to send, and
// the error differs from "no transcript".
TEST(BundleLocate, ATranscriptOfAnIsolatedAccountSitsOutsideTheStores) {
  Stores stores;
  const fs::path account = tree() / "claude-work";
  const fs::path config = tree() / "global" / "config.toml";
  jiv::testing::write_file(config,
                           "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + account.string() + "\"\n");
  EnvScope env("JIV_GLOBAL_SETTINGS_PATH", config.string());
  const fs::path found = account / "projects" / "-p" / (std::string(kId) + ".jsonl");
  jiv::testing::write_file(found, "{}\n");
  auto r = locate(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), found.string() + " sits outside the known transcript stores");
}

// The split is at the first "=", so "--a=b=c" gives "--a" and "b=c". An empty value stays as an
// empty word: dropping it from "--x=" would make the option take the next word as its value.
TEST(BundleWords, ExpandEqSplitsOnlyDoubleDashOptions) {
  const std::vector<std::string> in{"--file=/tmp/b", "--x=", "-f=x", "a=b", "--file", "--a=b=c"};
  const std::vector<std::string> want{"--file", "/tmp/b", "--x", "", "-f=x", "a=b", "--file", "--a", "b=c"};
  EXPECT_EQ(expand_eq(in), want);
}

// The working directory for one scope.
class InDirectory {
 public:
  // The old directory is saved before the change because members are initialised ahead of the
  // body. The working directory belongs to the whole process, so no other thread may depend on it
  // during this scope.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(BundleBranch, ReadsTheBranchOfTheWorkingDirectory) {
  const fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  // An inherited GIT_DIR or GIT_WORK_TREE would override the search for a repository. The ceiling
  // keeps git from climbing above the test tree, where an enclosing repository would give "plain"
  // a branch.
  EnvScope env({{"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt}, {"GIT_CEILING_DIRECTORIES",
                                                                             tree().string()}});
  auto r = jiv::testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q", "-b", "feat/x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A branch in a new repository has no commit for HEAD to resolve to, so one is made. Name and
  // email are given on the command line so that the commit does not need the user's git
  // configuration.
  r = jiv::testing::run({"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@e", "commit",
                         "-q", "--allow-empty", "-m", "one"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    InDirectory in(repo);
    EXPECT_EQ(current_branch(), "feat/x");
  }
  const fs::path plain = tree() / "plain";
  fs::create_directories(plain);
  InDirectory in(plain);
  EXPECT_EQ(current_branch(), "");
}

}  // namespace
}  // namespace jiv::transcript_transfer
