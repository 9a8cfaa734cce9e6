// One-shot agy turns against the agy stand-in, the trusted-folders file, the
// failure phrases and the refusal of a stateful ask.
#include "drivers/agy/agy_ask.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace state = jiv::state;
using namespace jiv::agy_ask;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

struct Fixture {
  t::EnvScope env{
      {{"PATH", t::fake_bin("agy").parent_path().string() + ":" + jiv::env::var("PATH").value_or("/usr/bin:/bin")},
       {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
       {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_AGENT_HARNESS,JIV_HARNESS_NAME"},
       {"JIV_WORKER_ADD_DIRS", std::nullopt},
       {"HOME", (t::tree() / "userhome").string()}}};
  jiv::paths::AgentsHome home = jiv::paths::AgentsHome::from_env();
  fs::path cwd = t::tree() / "work";
  fs::path trust = t::tree() / "userhome" / ".gemini" / "trustedFolders.json";
  Fixture() { fs::create_directories(cwd); }
  fs::path log(const std::string& name) const { return home.path() / "agents" / "logs" / (name + ".jsonl"); }
  OnceRequest req(const std::string& name, const std::string& message) const {
    OnceRequest r;
    r.name = name;
    r.message = message;
    r.from_name = "boss";
    r.cwd = cwd;
    return r;
  }
};

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// The failure events in the journal, oldest first as the tests read them. Blank lines are skipped
// because parsing one would throw.
std::vector<Json> failures(const jiv::paths::AgentsHome& home) {
  std::vector<Json> out;
  std::istringstream in(jiv::event_store::journal_text(home.events_jsonl(), {"agent_ask_failed"}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes one agent row through the registry's own update path. The ASSERT at the end returns from
// this helper only, so a failed write marks the test as failed but the calling test still runs on.
void seed_row(const Fixture& f, const std::string& name, std::optional<std::string> harness, const std::string& legacy,
              Strings aliases = {}) {
  auto r = state::update_registry_void(f.home.registry_json(), [&](state::Registry& reg) {
    state::RegistryEntry e = state::RegistryEntry::make("sid-" + name, state::Lineage::unproven("test"));
    e.name = name;
    e.cwd = f.cwd.string();
    e.harness = harness;
    e.legacy_provider = legacy;
    e.aliases = aliases;
    e.log_path = f.log(name).string();
    e.created_at = "2026-01-01T00:00:00Z";
    reg.agents.push_back(e);
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace

TEST(AgyOnce, AnEmptyMessageRunsAsHelloInsideTheEnvelope) {
  Fixture f;
  auto out = dispatch_agy_once_with_effort(f.home, f.req("w", ""));
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "agy reply to: hello") << "the answer carries no line end";
  EXPECT_EQ(out.stderr_text, "");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The recorded arguments leave out the program name, which build_argv_once_with_effort puts
  // first. The prompt is one argument, line breaks included, and stands last behind -p.
  EXPECT_EQ(c[0]["argv"], (Strings{"--print-timeout", "5m", "--add-dir", f.cwd.string(), "--dangerously-skip-permissions",
                                   "-p", "[from: boss]\n\nhello"}));
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_SELF"], "w");
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_HARNESS"], "agy");
  EXPECT_EQ(c[0]["env"]["JIV_HARNESS_NAME"], "agy");
  // The log keeps the turn's text with its line ends and the banner line, while stdout_text above
  // is the trimmed answer alone.
  EXPECT_EQ(read(f.log("w")), "agy (stand-in): one turn\nagy reply to: hello\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.log("w").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the run logs are the owner's alone";
  // Another agent's row is written first so that the lookup of "w" runs against a registry with
  // content; finding nothing then says something about the turn.
  seed_row(f, "other", "claude", "");
  auto reg = jiv::state::load_registry(f.home.registry_json());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->find("w"), nullptr) << "a one-shot run leaves no row";
  EXPECT_TRUE(failures(f.home).empty());
  EXPECT_EQ(Json::parse(read(f.trust)), Json({{f.cwd.string(), "TRUST_FOLDER"}}));
}

TEST(AgyOnce, CommandLineOrder) {
  std::optional<t::EnvScope> dirs;
  // The doubled colon makes an empty middle entry, which must be dropped: "/w1::/w2" gives two
  // --add-dir pairs, not three. The order checked is the working directory, the request's add_dir,
  // then these. Harness arguments come after the model and before -p, so the prompt stays last.
  dirs.emplace("JIV_WORKER_ADD_DIRS", "/w1::/w2");
  const auto argv = build_argv_once_with_effort("P", "/c", std::string("m1"), std::string("high"),
                                                std::string("/x"), {"--flag", "v"});
  EXPECT_EQ(argv, (Strings{"agy", "--print-timeout", "5m", "--add-dir", "/c", "--add-dir", "/x", "--add-dir", "/w1",
                           "--add-dir", "/w2", "--dangerously-skip-permissions", "--effort", "high", "--model", "m1",
                           "--flag", "v", "-p", "P"}));
  // Ends the variable's scope before the second command line is built. There, empty strings for
  // model, effort and add_dir count as not given, so no flag is left with an empty value.
  dirs.reset();
  const auto bare = build_argv_once_with_effort("P", "/c", std::string(""), std::string(""), std::string(""), {});
  EXPECT_EQ(bare, (Strings{"agy", "--print-timeout", "5m", "--add-dir", "/c", "--dangerously-skip-permissions", "-p",
                           "P"}));
}

TEST(AgyOnce, FailedTurnsMapToTheirCodesAndAreJournaled) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::int32_t code;
    std::string text;
  };
  // With a known phrase on stderr the phrase picks the code, not the child's exit 1: 10 for quota,
  // 11 for sign-in, 12 for a time-out. A time-out learned from a phrase has no measured length and
  // so prints 0s. Exit 5 without a known phrase becomes code 2 and keeps the 5 in the text. The
  // blank output is a clean exit whose three characters trim to nothing; the preview shows them
  // untrimmed and escaped.
  const Case cases[] = {
      {{{"FAKE_AGY_EXIT", "1"}, {"FAKE_AGY_STDERR", "error: Rate Limit reached\n"}},
       10,
       "agy quota / rate limit exhausted"},
      {{{"FAKE_AGY_EXIT", "1"}, {"FAKE_AGY_STDERR", "please SIGN IN first\n"}},
       11,
       "agy not authenticated — run `agy` once to sign in"},
      {{{"FAKE_AGY_EXIT", "1"}, {"FAKE_AGY_STDERR", "--print-timeout elapsed\n"}}, 12, "agy timed out after 0s"},
      {{{"FAKE_AGY_EXIT", "5"}, {"FAKE_AGY_STDERR", "boom\n"}}, 2, "agy exited 5"},
      {{{"FAKE_AGY_GARBAGE", " \n\t"}}, 3, "agy returned empty output; first 3 chars: \" \\n\\t\""},
      {{{"FAKE_AGY_CRASH", "1"}}, 2, "agy exited -1"},
      {{{"PATH", "/nonexistent"}}, 13, "agy binary not found on PATH — install the Antigravity CLI"},
  };
  Fixture f;
  std::size_t i = 0;
  for (const auto& c : cases) {
    // Laid over the fixture's environment and undone at the end of each pass, so one case's knobs,
    // the unusable PATH included, do not reach the next.
    t::EnvScope knobs(c.knobs);
    auto out = dispatch_agy_once_with_effort(f.home, f.req("w", "hi"));
    SCOPED_TRACE(c.text);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.stderr_text, c.text + "\n");
    EXPECT_EQ(out.stdout_text, "");
    auto ev = failures(f.home);
    // The journal is shared by all cases and grows, so the expected count goes 1, 2, 3 and so on,
    // and the newest event belongs to this case.
    ASSERT_EQ(ev.size(), ++i) << "one event per failed turn";
    const auto& d = ev.back()["data"];
    // The JSON type keeps keys in file order, so this compares the order of the event's fields as
    // well as their names.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Strings{"stage", "name", "provider", "error"}));
    EXPECT_EQ(d["stage"], "agy-once");
    EXPECT_EQ(d["error"], c.text);
  }
}

TEST(AgyOnce, AHungTurnIsEndedByItsTimeout) {
  Fixture f;
  t::EnvScope hang("FAKE_AGY_DELAY_MS", "60000");
  auto req = f.req("w", "hi");
  req.timeout_secs = 1;
  auto out = dispatch_agy_once_with_effort(f.home, req);
  EXPECT_EQ(out.exit_code, 12);
  EXPECT_EQ(out.stderr_text, "agy timed out after 1s\n");
}

TEST(AgyOnce, ATimeoutOfZeroStillBoundsTheTurn) {
  EXPECT_EQ(turn_timeout(std::nullopt), std::chrono::seconds(600));
  EXPECT_EQ(turn_timeout(0), std::chrono::seconds(600));
  EXPECT_EQ(turn_timeout(7), std::chrono::seconds(7));
}

TEST(AgyOnce, RefusalsComeBeforeAnyChild) {
  Fixture f;
  seed_row(f, "taken", "claude", "", {"also-taken"});
  struct Case {
    std::string name, from;
    std::int32_t code;
    std::string text;
  };
  // An alias blocks a name just as the row's own name does, and the message repeats the name asked
  // for, not the row's. A name also becomes the run log's file name, so a path separator in it is
  // refused.
  const Case cases[] = {
      {"taken", "jiv", 2, "agent 'taken' already exists; use 'jiv agents rm taken' first or pick another name\n"},
      {"also-taken", "jiv", 2,
       "agent 'also-taken' already exists; use 'jiv agents rm also-taken' first or pick another name\n"},
      {"a/b", "jiv", 2, "agent name must not contain path separators or '..': 'a/b'\n"},
      {"fine", "x<y", 2, "from-name must not contain XML-unsafe characters (\", <, >, &)\n"},
  };
  for (const auto& c : cases) {
    auto req = f.req(c.name, "hi");
    req.from_name = c.from;
    auto out = dispatch_agy_once_with_effort(f.home, req);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.stderr_text, c.text);
  }
  // No recorded call and no trusted-folders file together show that the checks come before both
  // the trust step and the spawn.
  EXPECT_TRUE(calls().empty()) << "nothing was started";
  EXPECT_FALSE(fs::exists(f.trust));
}

TEST(AgyOnce, ClassifyFailurePhrasesInOrder) {
  struct Case {
    const char* err;
    std::int32_t code;
    const char* text;
  };
  // Matching ignores case and takes the first group that fits: quota, then sign-in, then time-out.
  // "QUOTA and unauthorized" is therefore quota, and "401 Unauthorized; deadline exceeded" is
  // sign-in. A phrase may sit inside a word, as in "reauth". The last case feeds non-ASCII bytes,
  // which match nothing and leave the exit code to speak.
  const Case cases[] = {
      {"QUOTA and unauthorized", 1, "agy quota / rate limit exhausted"},
      {"Resource Exhausted", 1, "agy quota / rate limit exhausted"},
      {"401 Unauthorized; deadline exceeded", 1, "agy not authenticated — run `agy` once to sign in"},
      {"needs reauth", 1, "agy not authenticated — run `agy` once to sign in"},
      {"request Timed Out", 1, "agy timed out after 0s"},
      {"", 7, "agy exited 7"},
      {"\xc3\x84rger", -1, "agy exited -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.err, c.code).message(), c.text) << c.err;
}

TEST(AgyTrust, TheTrustedFoldersFileGainsOnlyUndecidedDirectories) {
  struct Case {
    std::optional<std::string> before;  ///< none: no file
    std::optional<Json> after;          ///< none: the file is left byte for byte
  };
  Fixture f;
  const std::string dir = f.cwd.string();
  const std::string parent = f.cwd.parent_path().string();
  // A missing or blank file counts as an empty object. Existing entries keep their place and the
  // new one goes last. Anything that is not a JSON object is left alone rather than overwritten,
  // and so is a file that already decides the directory, even with DO_NOT_TRUST. An entry for the
  // sibling "workx" decides nothing for "work".
  const Case cases[] = {
      {std::nullopt, Json({{dir, "TRUST_FOLDER"}})},
      {"  \n", Json({{dir, "TRUST_FOLDER"}})},
      {R"({"/b":"TRUST_FOLDER","/a":"DO_NOT_TRUST"})",
       Json({{"/b", "TRUST_FOLDER"}, {"/a", "DO_NOT_TRUST"}, {dir, "TRUST_FOLDER"}})},
      {R"(["not", "an object"])", std::nullopt},
      {"{broken", std::nullopt},
      {Json({{parent, "TRUST_PARENT"}}).dump(), std::nullopt},
      {Json({{dir, "DO_NOT_TRUST"}}).dump(), std::nullopt},
      {Json({{dir + "x", "TRUST_PARENT"}}).dump(), Json({{dir + "x", "TRUST_PARENT"}, {dir, "TRUST_FOLDER"}})},
  };
  for (const auto& c : cases) {
    fs::remove_all(f.trust.parent_path());
    if (c.before) t::write_file(f.trust, *c.before);
    ensure_agy_folder_trusted(f.cwd);
    SCOPED_TRACE(c.before.value_or("(none)"));
    if (c.after) {
      const std::string text = read(f.trust);
      EXPECT_EQ(Json::parse(text), *c.after);
      EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two spaces: " << text;
    } else {
      // Each case without an expected result has a starting text, so reading the optional here is
      // sound.
      EXPECT_EQ(read(f.trust), *c.before);
    }
  }
}

TEST(AgyAsk, AnAskToAnAgyAgentIsRefusedNamingTheOneShot) {
  Fixture f;
  seed_row(f, "a1", "agy", "");
  seed_row(f, "g1", "gemini", "agy");
  struct Case {
    std::string target;
    Json params;
    bool handled;
  };
  // The row outranks the request: "a1" is refused although the call names codex, and "g1" is
  // declined because its harness is gemini, though both its legacy provider and the call say agy.
  // The provider parameter counts only for a target with no row, as with "nobody".
  const Case cases[] = {
      {"a1", Json({{"provider", "codex"}}), true},
      {"nobody", Json({{"provider", "agy"}}), true},
      {"nobody", Json::object(), false},
      {"g1", Json({{"provider", "agy"}}), false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto [handled, code] = maybe_run_agy_ask(f.home, c.params, c.target);
    const std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.target + " " + c.params.dump());
    EXPECT_EQ(handled, c.handled);
    if (c.handled) {
      EXPECT_EQ(code, 2);
      EXPECT_NE(err.find("use 'jiv agents spawn --harness agy --once <name> --message <prompt>' for a one-shot."),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // A row of an older registry names its harness only as the legacy provider.
  state::Registry legacy;
  // This registry lives in memory only and is handed straight to the slot, so "old" is found there
  // and not in the file seeded above. An empty harness counts as none, which lets the legacy
  // provider decide.
  legacy.agents.push_back(state::RegistryEntry::make("sid-old", state::Lineage::unproven("test")));
  legacy.agents.back().name = "old";
  legacy.agents.back().harness = "";
  legacy.agents.back().legacy_provider = "agy";
  testing::internal::CaptureStderr();
  EXPECT_EQ(agy_ask_slot(f.home, legacy, Json::object(), "old"), std::optional<int>(2));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("agy does not support stateful 'ask' resume"),
            std::string::npos);
  EXPECT_TRUE(calls().empty());
}
