// The reap verb's words, its state-file report, and the verb run through the
// built program over a temporary claims root.
#include "gc/reap_verb/reap_verb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::reap_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;

// Seconds in a day, the unit `aged` takes.
constexpr int64_t kDay = 86'400;

// One row of the table. A plain literal in `want` selects the string alternative, so a row with
// text there expects a refusal.
struct ArgCase {
  std::vector<std::string> words;
  std::variant<Request, std::string> want;
};

// Comparing the variants checks which alternative is held as well as its fields, so a request of
// the wrong mode fails even when both modes are all defaults.
TEST(ReapArgs, ModesAndRefusals) {
  using R = Request;
  const std::vector<ArgCase> cases = {
      {{}, R{SweepMode{}, false}},
      {{"--dry-run", "--no-mux", "-J"}, R{SweepMode{true, true}, true}},
      {{"--json", "extra", "--force"},
       "jiv-agents: reap takes no arguments other than --json/--dry-run/--no-mux (got: extra --force)\n"},
      // The mode is the first of its flags present, wherever it stands.
      {{"--dry-run", "--state-files-only"}, R{StateFilesMode{false}, false}},
      {{"--state-files-only", "--apply", "--json"}, R{StateFilesMode{true}, true}},
      {{"--state-files-only", "--apply", "--dry-run"},
       "jiv-agents: reap --state-files-only cannot combine --apply and --dry-run\n"},
      {{"--state-files-only", "--no-mux", "x"},
       "jiv-agents: reap --state-files-only takes only --apply/--dry-run/--json (got: --no-mux x)\n"},
      {{"--verify"}, R{VerifyMode{86'400, {}}, false}},
      {{"--verify", "--since", "2h", "--since", "1d", "-J"}, R{VerifyMode{7200, {}}, true}},
      {{"--verify", "--since", "1x"}, "jiv-agents: --since needs a duration like 24h (got: \"1x\")\n"},
      {{"--verify", "--since"}, "jiv-agents: --since needs a duration like 24h (got: \"\")\n"},
      {{"--verify", "--since", "2h", "--since", "soon"},
       "jiv-agents: --since needs a duration like 24h (got: \"soon\")\n"},
      {{"--verify", "--expect-sessions", " a, ,b ", "--expect-sessions", "c"}, R{VerifyMode{86'400, {"a", "b", "c"}}, false}},
      {{"--verify", "--expect-sessions", ""},
       "jiv-agents: --expect-sessions needs a comma-separated session list (got: \"\")\n"},
      {{"--verify", "--expect-sessions"},
       "jiv-agents: --expect-sessions needs a comma-separated session list (got: \"\")\n"},
      {{"--verify", "--expect-sessions", " , ,"},
       "jiv-agents: --expect-sessions normalized to an empty cohort; name at least one session\n"},
      {{"--verify", "--dry-run"},
       "jiv-agents: reap --verify takes only --since/--expect-sessions/--json (got: --dry-run)\n"},
      {{"--release", "w3"}, R{ReleaseMode{"w3"}, false}},
      {{"--json", "--release", "-J"}, R{ReleaseMode{"-J"}, true}},
      {{"--release", "--json"}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release"}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release", ""}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release", "w3", "more"}, "jiv-agents: reap --release takes only a handle and --json (got: more)\n"},
  };
  for (const auto& c : cases) {
    // Rows have no names, so a failure prints the words of its row.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(parse_args(c.words), c.want) << shown;
  }
}

// Writes the file first and sets its times after, because writing would move the modification time
// back to now. Both access and modification time are set, to whole seconds.
void aged(const fs::path& p, int64_t secs) {
  t::write_file(p, "{}");
  struct timespec times[2];
  times[0] = times[1] = {static_cast<time_t>(::time(nullptr) - secs), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Through the built program, as the operator runs it.
struct ReapProgram : ::testing::Test {
  // Handed to the program as JIV_CLAIMS_ROOT, so the reap works on this tree.
  fs::path root = t::tree() / "claims";
  // The one expired claim record each test starts with.
  fs::path old = root / ".jiv" / "claims" / ".expired" / "old.json";
  fs::path project = t::tree() / "project";
  // `emplace` leaves an existing entry alone, so a test that passes its own JIV_CLAIMS_ROOT, even
  // as nullopt, keeps it. The program and the verb go in front of the words.
  t::ProcResult reap(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("JIV_CLAIMS_ROOT", root.string());
    words.insert(words.begin(), {t::bin("jiv-agents").string(), "reap"});
    t::RunOptions opts;
    opts.cwd = project;
    opts.env = env;
    return t::run(words, opts);
  }
  // The project directory has to exist before a run, as it is the working directory. The record is
  // written anew for each test, since an applied reap deletes it.
  void SetUp() override {
    fs::create_directories(project);
    // At 31 days the record is past the age the reap keeps, so a dry run counts it under
    // `would_delete`.
    aged(old, 31 * kDay);
  }
};

// Both runs work on the same record, so the report has to come first: would_delete 1 while the
// file stays, then deleted 1 once it is gone.
TEST_F(ReapProgram, StateFilesReportThenApply) {
  auto dry = reap({"--state-files-only"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("expired_claims: scanned 1; deleted 0; would_delete 1;"), std::string::npos) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("(dry-run: no changes made)\n")) << dry.out;
  EXPECT_TRUE(fs::exists(old));
  // `--apply` stands before the mode flag here, which shows that the order of the words does not
  // matter.
  auto applied = reap({"--apply", "--state-files-only", "--json"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  auto doc = json_text::parse(applied.out);
  // Stops the test on unreadable output, since the lines below dereference `doc`.
  ASSERT_TRUE(doc) << applied.out;
  EXPECT_EQ((*doc)["families"]["expired_claims"]["deleted"], 1);
  EXPECT_EQ((*doc)["applied"], true);
  EXPECT_FALSE(fs::exists(old));
}

// Separates the two failing codes: 1 for a reap that ran and could not do its work, 2 for words
// refused while parsing.
TEST_F(ReapProgram, ExitCodes) {
  // Both variables are given as nullopt, so that HOME cannot supply a claims root once
  // JIV_CLAIMS_ROOT is gone.
  auto skipped = reap({"--state-files-only"}, {{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(skipped.exit_code, 1) << "a skipped reap is a failure";
  EXPECT_NE(skipped.out.find("skip_reason claims root unavailable"), std::string::npos) << skipped.out;
  auto both = reap({"--state-files-only", "--apply", "--dry-run"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "jiv-agents: reap --state-files-only cannot combine --apply and --dry-run\n");
  // A refusal goes to the error stream alone, so a reader of the output sees nothing.
  EXPECT_EQ(both.out, "");
  EXPECT_TRUE(fs::exists(old)) << "a refusal changes nothing";
  auto since = reap({"--verify", "--since", "1x"});
  EXPECT_EQ(since.exit_code, 2);
  EXPECT_EQ(since.err, "jiv-agents: --since needs a duration like 24h (got: \"1x\")\n");
  auto unknown = reap({"--dry-run", "--keep"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "jiv-agents: reap takes no arguments other than --json/--dry-run/--no-mux (got: --keep)\n");
  auto flag_handle = reap({"--release", "--json"});
  EXPECT_EQ(flag_handle.exit_code, 2);
  EXPECT_EQ(flag_handle.err, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n");
}

// No receipts exist here, so nothing is verified and the exit is 1 though no problem is listed.
// The text run shows 2h turned into 7200s; the JSON run uses the default window of 86400s.
TEST_F(ReapProgram, AVerifyWindowWithoutReceiptsFails) {
  auto text = reap({"--verify", "--since", "2h"});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_TRUE(text.out.starts_with("verified 0 of 0 receipt(s) in the last 7200s (build jiv-agents ")) << text.out;
  auto json = reap({"-J", "--verify"});
  EXPECT_EQ(json.exit_code, 1) << json.err;
  auto doc = json_text::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["pass"], false);
  EXPECT_EQ((*doc)["checked"], 0);
}

TEST_F(ReapProgram, TheMuxTabPruneRunsThroughJivAsADryRunOrForReal) {
  const fs::path fake = t::tree() / "fake";
  // The fake gives this same answer to both runs, with different counts for closed and
  // would-close. The 3 in the dry run and the 2 in the real one therefore show which field each
  // output reads.
  t::write_file(fake / "answers" / "mux-prune",
                R"({"tabs_closed":2,"tabs_would_close":3,"tabs_close_named":["w1"],"sessions_unreachable":[]})");
  const std::map<std::string, std::optional<std::string>> env = {{"JIV_BIN", t::fake_bin("jiv").string()},
                                                                  {"JIV_FAKE_DIR", fake.string()}};
  auto dry = reap({"--dry-run"}, env);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("mux sweep (ran): would close 3 tab(s); w1\n"), std::string::npos) << dry.out;
  auto real = reap({}, env);
  EXPECT_EQ(real.exit_code, 0) << real.err;
  EXPECT_NE(real.out.find("mux sweep (ran): closed 2 tab(s); w1\n"), std::string::npos) << real.out;
  // The fake's log holds one JSON object per call, in call order, so index 0 is the dry run and
  // index 1 the real one.
  std::vector<Json> argvs;
  std::istringstream calls(t::read_file(fake / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);)
    if (auto call = json_text::parse(line)) argvs.push_back((*call)["argv"]);
  // Must hold before the indexing below; it also fails if a run called the fake more than once.
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], Json::parse(R"(["mux","workspace","prune","--tabs-only","--json","--dry-run"])"));
  // The real run differs from the dry one by the missing `--dry-run` alone.
  EXPECT_EQ(argvs[1], Json::parse(R"(["mux","workspace","prune","--tabs-only","--json"])"));
}

// Every path under `dir`, with the text of each JSON file, to show a run
// changed nothing (a database reader's own side files aside).
std::map<std::string, std::string> listing(const fs::path& dir) {
  // Keyed by path and sorted, so two listings compare equal whatever order the directory was
  // walked in.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty listing, not an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (name.ends_with("-shm") || name.ends_with("-wal")) continue;
    const auto ext = it->path().extension();
    // Other files and directories map to an empty text: the comparison notices when one appears or
    // vanishes, but not a change inside it.
    out[it->path().string()] = it->is_regular_file() && (ext == ".jsonl" || ext == ".json") ? t::read_file(it->path()) : "";
  }
  return out;
}

TEST_F(ReapProgram, ADryRunWithoutTheMuxPrintsTheSweepAndItsInventoryAndChangesNothing) {
  // A sweep first, so the stores the readers open are there before the dry run.
  ASSERT_EQ(reap({"--no-mux"}).exit_code, 0);
  // Taken after the real sweep, which may itself write to the home, so that later differences come
  // from the dry runs.
  const auto before = listing(t::tree() / "home");
  auto text = reap({"--dry-run", "--no-mux"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("mux sweep (skipped by --no-mux)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("session inventory"), std::string::npos) << text.out;
  auto json = reap({"-J", "--no-mux", "--dry-run"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = json_text::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["mux"]["state"], "skipped");
  EXPECT_TRUE(doc->contains("inventory"));
  // Compared after both the text and the JSON run, so one check covers the two output forms.
  EXPECT_EQ(listing(t::tree() / "home"), before) << "a dry run writes nothing";
}

// The sweep is a real one with the mux left out, so no multiplexer is needed; the release then
// runs against the home it leaves behind.
TEST_F(ReapProgram, TheSweepJournalsItsRunAndAReleaseOfNoHoldIsRefused) {
  auto swept = reap({"--json", "--no-mux"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  auto doc = json_text::parse(swept.out);
  ASSERT_TRUE(doc) << swept.out;
  // `--no-mux` still yields a `mux` object, with its state telling that the step was passed over.
  EXPECT_EQ((*doc)["mux"]["state"], "skipped");
  EXPECT_FALSE(doc->contains("inventory")) << "only a dry run takes the census";
  EXPECT_TRUE((*doc)["roles"].is_object()) << "the team reap ran first";
  // "nobody" is a well-formed handle and gets through parsing, so this 2 comes from the release
  // itself finding no such hold. The message is checked for the handle, not for its full wording.
  auto release = reap({"--release", "nobody"});
  EXPECT_EQ(release.exit_code, 2) << release.out << release.err;
  EXPECT_NE(release.err.find("nobody"), std::string::npos) << release.err;
}

}  // namespace
}  // namespace jiv::reap_verb
