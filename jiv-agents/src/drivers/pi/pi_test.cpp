// pi's folders, settings, session lookups and routes, over small trees of files.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/pi/pi.h"

namespace jiv::pi {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Strings = std::vector<std::string>;
using Vars = std::map<std::string, std::optional<std::string>>;

// The cases fix the less obvious results: a lone root leaves only the two pairs of dashes, the
// colon and backslash of "C:\work" each become a dash, and a trailing slash adds a third dash to
// the closing pair.
TEST(EncodeCwd, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/src/app", "--work-src-app--"},
      {"/", "----"},
      {"C:\\work", "--C--work--"},
      {"//a//b", "--a--b--"},
      {"/w/app/", "--w-app---"},
      {"rel/x", "--rel-x--"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(encode_cwd(in), out) << in;
}

TEST(AgentDir, FromTheEnvironmentOrHome) {
  const fs::path home = t::tree() / "h";
  // Covers unset, padded, lone tilde, blank and absolute values. Blank must behave like unset, and
  // "~" without a slash must not expand to HOME.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {std::nullopt, home / ".pi/agent"}, {" ~/pi ", home / "pi"},      {"~", "~"},
      {"  ", home / ".pi/agent"},         {"/abs/agent", "/abs/agent"},
  };
  for (const auto& [value, want] : cases) {
    t::EnvScope env(Vars{{"HOME", home.string()}, {"PI_CODING_AGENT_DIR", value}});
    EXPECT_EQ(pi_agent_dir(), want) << value.value_or("<unset>");
  }
}

// Points the agent directory into the test's tree and unsets the other variables that this code
// reads, so that a developer's own pi setup cannot change the results. Only the project directory
// is created; tests that need the agent directory write files into it.
class PiTree : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = t::tree() / "agent";
    cwd_ = t::tree() / "proj";
    fs::create_directories(cwd_);
    env_.emplace(Vars{{"PI_CODING_AGENT_DIR", agent_.string()},
                      {"PI_CODING_AGENT_SESSION_DIR", std::nullopt},
                      {"JIV_PI_PROVIDER", std::nullopt},
                      {"JIV_PI_MODEL", std::nullopt}});
  }
  fs::path agent_, cwd_;
  // Optional because the scope needs `agent_`, which is known only once SetUp runs.
  std::optional<t::EnvScope> env_;
};

TEST_F(PiTree, StoreFromEnvironmentSettingsOrDefault) {
  // The steps build on each other: each adds a source that takes precedence over the ones before
  // it, without removing them.
  auto d = pi_store(cwd_);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->dir, agent_ / "sessions");
  EXPECT_STREQ(d->source, "default");
  EXPECT_FALSE(d->flat);

  t::write_file(agent_ / "settings.json", R"({"sessionDir":"logs/pi"})");
  auto s = pi_store(cwd_);
  ASSERT_TRUE(s) << s.error();
  // The relative setting lands under the project, not under the agent directory that holds the
  // file.
  EXPECT_EQ(s->dir, cwd_ / "logs/pi");
  EXPECT_STREQ(s->source, "settings");
  EXPECT_TRUE(s->flat);

  {
    // The agent's settings file still exists here, so this also shows that the variable wins over
    // it. The blanks around the path must survive.
    t::EnvScope flat(Vars{{"PI_CODING_AGENT_SESSION_DIR", " /x "}});
    auto e = pi_store(cwd_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dir, fs::path(" /x "));
    EXPECT_STREQ(e->source, "env");
  }

  // pi settles a project's own session directory through trust it does not publish.
  t::write_file(cwd_ / ".pi/settings.json", R"({"sessionDir":""})");
  // An empty `sessionDir` is still a string, so it blocks the answer just as a real path would.
  auto p = pi_store(cwd_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            (cwd_ / ".pi/settings.json").string() +
                " names sessionDir \"\"; pi decides this through project trust; jiv cannot read that decision");
  t::write_file(cwd_ / ".pi/settings.json", "{oops");
  p = pi_store(cwd_);
  ASSERT_FALSE(p);
  // Compares only the start, since the rest is the JSON parser's own wording.
  EXPECT_EQ(p.error().rfind((cwd_ / ".pi/settings.json").string() + " is not valid JSON: ", 0), 0u) << p.error();
}

TEST_F(PiTree, DefaultStoreLookup) {
  const PiSessionStore store{agent_ / "sessions", "default", false};
  const fs::path folder = agent_ / "sessions" / encode_cwd(cwd_);
  // The session folder has not been written yet; the lookup must report that folder as unreadable
  // rather than say that the session was not found.
  auto missing = lookup_sessions_under(store.dir, cwd_, "s1");
  ASSERT_TRUE(std::holds_alternative<Unreadable>(missing));
  EXPECT_EQ(std::get<Unreadable>(missing).dir, folder);
  EXPECT_NE(std::get<Unreadable>(missing).reason.find("No such file"), std::string::npos);

  // One match and two near misses: "s10" only begins with the wanted id, and the ".json" file has
  // the wrong extension.
  t::write_file(folder / "2025_s1.jsonl", "{}\n");
  t::write_file(folder / "x_s10.jsonl", "{}\n");
  t::write_file(folder / "y_s1.json", "{}\n");
  auto one = lookup_sessions_in(store, cwd_, "s1");
  ASSERT_TRUE(std::holds_alternative<One>(one));
  EXPECT_EQ(std::get<One>(one).path, folder / "2025_s1.jsonl");
  // Written last but expected first, which shows that the result follows path order and not
  // creation order.
  t::write_file(folder / "2024_s1.jsonl", "{}\n");
  auto dup = lookup_sessions_in(store, cwd_, "s1");
  ASSERT_TRUE(std::holds_alternative<Duplicate>(dup));
  EXPECT_EQ(std::get<Duplicate>(dup).paths,
            (std::vector<fs::path>{folder / "2024_s1.jsonl", folder / "2025_s1.jsonl"}));
  // With the folder present, an id that matches no file is `NotFound`, unlike the missing folder
  // above.
  EXPECT_TRUE(std::holds_alternative<NotFound>(lookup_sessions_in(store, cwd_, "s2")));
}

TEST_F(PiTree, FlatStoreTellsFilesApartByTheirHeader) {
  const PiSessionStore store{t::tree() / "flat", "env", true};
  // The second line holds no cwd and must be ignored; only the first line is the header. Both
  // files match by name, so the header alone separates them.
  t::write_file(store.dir / "a_s1.jsonl", "{\"cwd\":\"" + cwd_.string() + "\"}\n{\"turn\":1}\n");
  t::write_file(store.dir / "b_s1.jsonl", "{\"cwd\":\"/elsewhere\"}\n");
  auto one = flat_lookup(store, cwd_, "s1");
  ASSERT_TRUE(std::holds_alternative<One>(one));
  EXPECT_EQ(std::get<One>(one).path, store.dir / "a_s1.jsonl");

  // The first header that cannot be parsed ends the lookup, readable files or not.
  t::write_file(store.dir / "0_s1.jsonl", "{\"cwd\":" + std::string(70000, ' ') + "\"x\"}\n");
  auto bad = lookup_sessions_in(store, cwd_, "s1");
  ASSERT_TRUE(std::holds_alternative<Unreadable>(bad));
  EXPECT_EQ(std::get<Unreadable>(bad).reason.rfind(
                "unparseable session header in " + (store.dir / "0_s1.jsonl").string() + ": ", 0),
            0u)
      << std::get<Unreadable>(bad).reason;
}

TEST_F(PiTree, RouteTable) {
  const std::string base = "pi runs unsandboxed and shows no approval prompts";
  struct Case {
    const char* settings;  // nullptr: no settings file
    const char* model;
    const char* thinking;
    const char* tools;
    const char* deny;
    Strings tokens;
    const char* source;
    std::string note;
  };
  // The rows run through the precedence: a model with a provider, a bare model, no settings file,
  // complete settings, settings whose model is blank, and settings that are not JSON. Blank models
  // and tool lists count as not given.
  const Case cases[] = {
      {nullptr, " openrouter/glm ", "", "", "", {"--model", "openrouter/glm"}, "explicit", base},
      {nullptr, "gpt-x", "", "", "", {"--provider", "openai-codex", "--model", "gpt-x"}, "explicit", base},
      {nullptr,
       "",
       "high",
       "  ",
       "bash",
       {"--provider", "openai-codex", "--model", "gpt-5.5", "--thinking", "high", "--exclude-tools", "bash"},
       "jiv-default",
       base},
      {R"({"defaultProvider":"p","defaultModel":"m"})", " ", "", "read", "", {"--tools", "read"}, "pi-settings", base},
      {R"({"defaultProvider":"p","defaultModel":" "})",
       "",
       "",
       "",
       "",
       {"--provider", "openai-codex", "--model", "gpt-5.5"},
       "jiv-default",
       base},
      {"[not json",
       "",
       "",
       "",
       "",
       {"--provider", "openai-codex", "--model", "gpt-5.5"},
       "jiv-default",
       base + "; pi settings unreadable: " + (t::tree() / "agent/settings.json").string() + " is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "<none>");
    // Each row starts without a settings file, so that the previous row's file cannot leak into a
    // row whose `settings` is null.
    fs::remove(agent_ / "settings.json");
    if (c.settings) t::write_file(agent_ / "settings.json", c.settings);
    PiRoute r = pi_route(c.model, c.thinking, c.tools, c.deny);
    EXPECT_EQ(r.tokens, c.tokens);
    EXPECT_STREQ(r.route_source, c.source);
    // A prefix check, because the last row's note ends in the parser's own message. Rows that
    // expect the base note are compared in full below, so an unexpected addition is caught.
    EXPECT_EQ(r.note.substr(0, c.note.size()), c.note);
    if (c.note == base) {
      EXPECT_EQ(r.note, base);
    }
  }
  // With no model and no settings file, the two variables must replace both built-in defaults.
  t::EnvScope chosen(Vars{{"JIV_PI_PROVIDER", "zai"}, {"JIV_PI_MODEL", "glm-5"}});
  fs::remove(agent_ / "settings.json");
  EXPECT_EQ(pi_route("", "", "", "").tokens, (Strings{"--provider", "zai", "--model", "glm-5"}));
}

TEST_F(PiTree, LookupSessionsThroughTheStore) {
  const fs::path folder = agent_ / "sessions" / encode_cwd(cwd_);
  t::write_file(folder / "2026-01-01_S1.jsonl", "{}\n");
  // Goes through `pi_store` as well, unlike the tests that hand in a store of their own.
  auto one = lookup_sessions(cwd_, "S1");
  ASSERT_TRUE(std::holds_alternative<One>(one));
  EXPECT_EQ(std::get<One>(one).path, folder / "2026-01-01_S1.jsonl");
  EXPECT_TRUE(std::holds_alternative<NotFound>(lookup_sessions(cwd_, "S2")));
  // A store pi settles through project trust is not guessed at.
  t::write_file(cwd_ / ".pi/settings.json", R"({"sessionDir":"x"})");
  // The transcript from the first half still exists, yet the lookup must not fall back to it once
  // the project names a directory.
  auto bad = lookup_sessions(cwd_, "S1");
  ASSERT_TRUE(std::holds_alternative<Unreadable>(bad));
  EXPECT_EQ(std::get<Unreadable>(bad).dir, agent_ / "sessions");
  EXPECT_NE(std::get<Unreadable>(bad).reason.find("project trust"), std::string::npos);
}

TEST(DuplicateResumeRefusal, OnlyForSeveralFiles) {
  // No match, a single match and an unreadable store all leave the resume alone; only `Duplicate`
  // is refused.
  EXPECT_FALSE(duplicate_resume_refusal("/w", "S", NotFound{}));
  EXPECT_FALSE(duplicate_resume_refusal("/w", "S", One{"/s/a_S.jsonl"}));
  EXPECT_FALSE(duplicate_resume_refusal("/w", "S", Unreadable{"/s", "x"}));
  // The four paths cover the label rules: text before the underscore, a name with no underscore,
  // an empty file name, and a name that is not UTF-8. The quote in the id checks its escaping.
  auto text = duplicate_resume_refusal(
      "/w", "S\"1", Duplicate{{"/s/2026-01_S.jsonl", "/s/plain.jsonl", "/s/", std::string("/s/\xff_S.jsonl")}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "pi session id \"S\\\"1\" in /w resolves to 4 sessions, so this resume is refused rather than guessing. "
            "pi itself would pick the oldest and say nothing, leaving the others unreachable by this id. Every one "
            "of them, oldest first:"
            "\n  2026-01  /s/2026-01_S.jsonl"
            "\n  plain.jsonl  /s/plain.jsonl"
            "\n  <unnamed>  /s/"
            "\n  <unnamed>  /s/\uFFFD_S.jsonl"
            "\nNone was selected. Do not rank these by content: an empty assistant content array marks a turn that "
            "was attempted and FAILED, so the emptier file is often the one worth reading. Resume one by its file "
            "path with `pi --session <path>`.");
}

TEST(PiAttach, ClaimKeyAndArgv) {
  EXPECT_EQ(create_claim_key("/w/app", "S1"), "pi-session:/w/app:S1");
  {
    // One variable is unset and the other empty; both must give the default.
    t::EnvScope env(Vars{{"JIV_PI_PROVIDER", std::nullopt}, {"JIV_PI_MODEL", ""}});
    EXPECT_EQ(pi_attach_argv("S"), (Strings{"pi", "--session-id", "S", "--provider", "openai-codex", "--model",
                                            "gpt-5.5"}));
  }
  t::EnvScope env(Vars{{"JIV_PI_PROVIDER", "zai"}, {"JIV_PI_MODEL", "glm-5"}});
  EXPECT_EQ(pi_attach_argv("S"), (Strings{"pi", "--session-id", "S", "--provider", "zai", "--model", "glm-5"}));
}

}  // namespace
}  // namespace jiv::pi
