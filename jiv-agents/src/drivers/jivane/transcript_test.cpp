/*
 * Exercises the session layout, the strict record reader and the transcript listing and rewrite
 * against real files and git repositories under the test tree. The two readers treat bad input
 * differently: read_records refuses a transcript at its first bad line, while JivaneSource::read
 * passes over such lines and rewrites the rest. Age tests use a fixed clock and explicit file
 * times, so they do not depend on when they run.
 */
#include "drivers/jivane/transcript.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::jivane_harness;
using jiv::jivane_transcript::read_records;
using jiv::jivane_transcript::transcript_file;

namespace {

// The ASSERT macros need a void function, and a failure here ends only this helper, so the calling
// test carries on and may report further errors in its wake.
void git(const fs::path& cwd, std::vector<std::string> args) {
  jiv::bounded_cmd::Command c("git", std::move(args));
  c.cwd = cwd;
  auto out = jiv::bounded_cmd::output_with_timeout_result(std::move(c), 60);
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().text);
}

// Sets access and modification time together in whole seconds, the unit SessionFile::mtime uses.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct utimbuf u {
    static_cast<time_t>(secs), static_cast<time_t>(secs)
  };
  ASSERT_EQ(::utime(p.c_str(), &u), 0);
}

}  // namespace

TEST(JivaneLayout, ProjectSlugAndSessionPlaces) {
  // The expected "_none" holds only while the test tree itself lies outside any git repository.
  const fs::path loose = t::tree() / "loose";
  fs::create_directories(loose);
  EXPECT_EQ(transcript::project_slug(loose), "_none");

  const fs::path repo = t::tree() / "work" / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  // The worktree added next needs a commit to check out. The identity is given on the command line
  // so that the test needs no git configuration of the user's.
  git(repo, {"-c", "user.email=a@b", "-c", "user.name=a", "commit", "-q", "--allow-empty", "-m", "x"});
  git(repo, {"worktree", "add", "-q", (t::tree() / "wt2").string()});
  const std::string slug = transcript::project_slug(repo);
  // The slug comes from the canonical path, so a symlink in the tree's own path must be resolved
  // here too. A root of /tmp/x/work/repo gives "-tmp-x-work-repo".
  std::string want = fs::canonical(repo).string();
  for (char& c : want)
    if (c == '/') c = '-';
  EXPECT_EQ(slug, want);
  EXPECT_EQ(transcript::project_slug(t::tree() / "wt2"), slug) << "worktrees of one repository share a project";

  const fs::path sd = transcript::session_dir("/r", loose, "S1");
  EXPECT_EQ(sd, fs::path("/r/_none/S1"));
  // The transcript is a sibling of the session directory: the parent of /r/_none/S1 is /r/_none.
  // The bare path "S1" has no parent, so the file goes inside it.
  EXPECT_EQ(transcript_file(sd, "S1"), fs::path("/r/_none/S1.jsonl"));
  EXPECT_EQ(transcript_file("S1", "S1"), fs::path("S1/S1.jsonl"));
}

TEST(JivaneLayout, SessionsRootLiesBesideTheSpacesRoot) {
  // Takes effect because sessions_root works out its answer afresh rather than keeping an earlier
  // one.
  t::EnvScope e("JIV_SPACES_DIR", (t::tree() / "state" / "spaces").string());
  EXPECT_EQ(transcript::sessions_root(), t::tree() / "state" / "sessions");
}

TEST(JivaneLayout, FindSessionDirTakesTheFirstProjectHoldingTheTranscript) {
  const fs::path root = t::tree() / "sessions";
  t::write_file(root / "p1" / "other.jsonl", "");
  t::write_file(root / "p2" / "S1.jsonl", "");
  fs::create_directories(root / "p3" / "S1");  // a session directory without its transcript does not count
  // The directory p2/S1 is never created here: the transcript file alone decides the match.
  EXPECT_EQ(transcript::find_session_dir(root, "S1"), root / "p2" / "S1");
  EXPECT_EQ(transcript::find_session_dir(root, "S2"), std::nullopt);
  EXPECT_EQ(transcript::find_session_dir(t::tree() / "missing", "S1"), std::nullopt);

  // Ids that would leave the project directory are never joined, even where the file exists.
  t::write_file(root / "p2" / "x" / "..jsonl", "");
  // Seen from p1, the id "../evil" would resolve to this file, so a result of none shows that the
  // id was refused and not merely that nothing was found.
  t::write_file(root / "evil.jsonl", "");
  for (const char* bad : {"", ".", "..", "../evil", "p2/../../evil"})
    EXPECT_EQ(transcript::find_session_dir(root, std::string_view(bad, std::char_traits<char>::length(bad))),
              std::nullopt)
        << bad;
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a" and be a valid id.
  EXPECT_EQ(transcript::find_session_dir(root, std::string("a\0b", 3)), std::nullopt);
  EXPECT_FALSE(transcript::is_session_component(".."));
  EXPECT_TRUE(transcript::is_session_component("-S1"));
}

TEST(JivaneRecords, StrictReading) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
    size_t records;
  } cases[] = {
      {"blank lines count", "{\"type\":\"header\"}\n\n   \n{\"type\":\"usage\"}\r\n", "", 2},
      {"ignorable unknown kept", "{\"type\":\"novel\",\"ignorable\":true}\n", "", 1},
      {"ignorable as text is not", "\n{\"type\":\"novel\",\"ignorable\":\"true\"}\n",
       ":2: unknown record type \"novel\"", 0},
      {"no type", "{\"data\":{}}\n", ":1: unknown record type \"\"", 0},
      {"non-text type", "{\"type\":3}\n", ":1: unknown record type \"\"", 0},
      {"not JSON after blanks", "{\"type\":\"header\"}\n\n{\"type\":", ":3: not JSON: ", 0},
  };
  for (const auto& c : cases) {
    const fs::path p = t::tree() / (std::string(c.name) + ".jsonl");
    t::write_file(p, c.text);
    auto r = read_records(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->size(), c.records) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compares the start only, because the JSON parser's own wording follows "not JSON: ".
      EXPECT_EQ(r.error().rfind(p.string() + c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
  auto missing = read_records(t::tree() / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (t::tree() / "none.jsonl").string() + ": No such file or directory");
  // The byte 0xff cannot occur in UTF-8, so the record is refused although its type is known.
  t::write_file(t::tree() / "bad-utf8.jsonl", "{\"type\":\"header\",\"x\":\"\xff\"}\n");
  EXPECT_FALSE(read_records(t::tree() / "bad-utf8.jsonl"));
}

TEST(JivaneSource, ListingRulesAgeAndFilter) {
  const fs::path root = t::tree() / "sessions";
  const std::int64_t now = 1'000'000'000;
  auto put = [&](const fs::path& rel, const std::string& cwd, std::int64_t mtime) {
    t::write_file(root / rel, "{\"type\":\"header\",\"data\":{\"cwd\":\"" + cwd + "\"}}\n");
    set_mtime(root / rel, mtime);
  };
  put("p/old.jsonl", "/a/b/c", now - 3 * 86400);
  put("p/edge.jsonl", "/a/b", now - 86400);
  put("p/new.jsonl", "/a/bc", now - 10);
  put("p/future.jsonl", "/a/b", now + 500);
  // This file and the next two must stay out of every listing: the extension match is
  // case-sensitive, ".jsonl" is a bare name without an extension, and top.jsonl lies one level
  // below the root instead of two.
  put("p/CAPS.JSONL", "/a/b", now);
  put("p/.jsonl", "/a/b", now);
  put("top.jsonl", "/a/b", now);
  // A header without a cwd is listed while no filter is set, but it cannot match one.
  t::write_file(root / "p" / "nocwd.jsonl", "{\"type\":\"header\",\"data\":{}}\n");
  set_mtime(root / "p" / "nocwd.jsonl", now - 5);

  source::JivaneSource src{root, std::nullopt};
  auto ids = [](const std::vector<source::SessionFile>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.session_id);
    return out;
  };
  EXPECT_EQ(ids(src.sessions_at(0, now)), (std::vector<std::string>{"future", "nocwd", "new", "edge", "old"}));
  // With a window of one day, 86400 seconds, "edge" is exactly that old and stays, while "old" at
  // 259200 seconds drops out.
  EXPECT_EQ(ids(src.sessions_at(1, now)), (std::vector<std::string>{"future", "nocwd", "new", "edge"}))
      << "an age equal to the window stays; the future has age 0";
  EXPECT_EQ(ids(src.sessions_at(1, std::nullopt)).size(), 5u) << "no clock, no age test";

  source::JivaneSource filtered{root, std::vector<fs::path>{"/a/b"}};
  // The filter compares whole path components: /a/b/c lies under /a/b, but /a/bc does not.
  EXPECT_EQ(ids(filtered.sessions_at(0, now)), (std::vector<std::string>{"future", "edge", "old"}));
  // An empty filter list is not the same as no filter: no cwd can lie under any of its entries, so
  // nothing is listed.
  source::JivaneSource none{root, std::vector<fs::path>{}};
  EXPECT_TRUE(none.sessions_at(0, now).empty());
  EXPECT_TRUE((source::JivaneSource{t::tree() / "missing", std::nullopt}.sessions(0).empty()));
}

TEST(JivaneSource, RewriteIntoClaudeShapedRows) {
  const fs::path p = t::tree() / "s.jsonl";
  t::write_file(p,
                "{\"type\":\"header\",\"ts\":\"t0\",\"data\":{\"cwd\":\"/w\"}}\n"
                "{\"type\":\"user_input\",\"ts\":\"t1\",\"data\":{\"text\":\"hi\",\"origin\":\"operator\"}}\r\n"
                "not json\n"
                "{\"type\":\"user_input\",\"ts\":\"t2\",\"data\":{\"text\":\"ctx\"}}\n"
                "{\"type\":\"tool_call\",\"ts\":\"t3\",\"data\":{\"name\":\"Bash\"}}\n"
                "{\"type\":\"tool_call\",\"ts\":\"t4\",\"data\":{}}\n"
                "{\"type\":7}\n");
  source::JivaneSource src{t::tree(), std::nullopt};
  const std::string rows = src.read(p);
  // The header, the broken line and the row with a numeric type give no output. Input whose origin
  // is "operator" becomes a plain user row, while the input without an origin is marked isMeta. A
  // tool call without a name keeps its row, with a null name.
  EXPECT_EQ(
      rows,
      "{\"type\":\"user\",\"timestamp\":\"t1\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
      "{\"type\":\"user\",\"timestamp\":\"t2\",\"message\":{\"role\":\"user\",\"content\":\"ctx\"},\"isMeta\":true}\n"
      "{\"type\":\"assistant\",\"timestamp\":\"t3\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Bash\"}"
      "]}}\n"
      "{\"type\":\"assistant\",\"timestamp\":\"t4\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":null}]}}"
      "\n");
  // The call with the null name counts as a tool use as well.
  EXPECT_EQ(src.tool_uses(rows), 2u);
  EXPECT_EQ(src.read(t::tree() / "missing.jsonl"), "");
  EXPECT_EQ(src.tool_uses(""), 0u);
  EXPECT_EQ(src.harness(), "jivane");
}
