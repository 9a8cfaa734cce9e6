// The real seam against the `jiv` stand-in (for the projection child through
// JIV_AGENTS_BIN and the clear child through JIV_BIN) and real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testkit/test_env.h"
#include "web/attention_api/attention_api.h"

namespace jiv::attention_api {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using Knobs = std::map<std::string, std::optional<std::string>>;

// The stand-in answers both children: it prints FAKE_JIV_STDOUT and exits FAKE_JIV_EXIT.
Knobs stand_in(Knobs knobs) {
  // Adds what a case left out. try_emplace keeps a knob the case has already set and enters the
  // others as nullopt, so each case names all three.
  knobs["JIV_AGENTS_BIN"] = jiv::testing::fake_bin("jiv").string();
  for (const char* k : {"FAKE_JIV_STDOUT", "FAKE_JIV_STDERR", "FAKE_JIV_DELAY_MS"}) knobs.try_emplace(k, std::nullopt);
  return knobs;
}

// Runs the real items() against a child with a chosen output and exit code. Valid JSON that is not
// an object is no error: [1,2] gives no items and a null as_of. An exit of 1 discards even a
// complete projection.
TEST(AttentionIo, TheProjectionChildsShapes) {
  struct Case {
    Knobs knobs;
    bool ok;
    std::string want;  // the item count and as_of, or the error
  } cases[] = {
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", R"( {"as_of":1767225600,"items":[{"id":"a"}]} )"}}, true, "1 1767225600"},
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", R"({"as_of":5})"}}, true, "0 5"},
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", "[1,2]"}}, true, "0 null"},
      {{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", R"({"as_of":5,"items":[{"id":"a"}]})"}}, false,
       "needs --items exited non-zero"},
      {{{"FAKE_JIV_EXIT", "0"}}, false, "needs --items returned malformed JSON: "},
  };
  for (const auto& c : cases) {
    jiv::testing::JivStandIn jiv(stand_in(c.knobs));
    const auto p = real_io().items();
    ASSERT_EQ(bool(p), c.ok) << c.want;
    // as_of is dumped as JSON, so the number 1767225600 prints without quotes and a missing one as
    // null. An error is matched by its start, because the parser's own message follows the
    // malformed JSON text.
    if (p) EXPECT_EQ(std::to_string(p->items.size()) + " " + p->as_of.dump(), c.want);
    else EXPECT_TRUE(p.error().starts_with(c.want)) << p.error();
  }
}

TEST(AttentionIo, AProjectionPastTenSecondsIsKilledAndTimedOut) {
  // The delay of 60000 ms is far above the ten seconds of kNeedsLimit, so this test itself takes
  // about ten seconds.
  jiv::testing::JivStandIn jiv(stand_in({{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_DELAY_MS", "60000"}}));
  // The time-out answer comes only from the bound: a child waited out would exit 0.
  const auto p = real_io().items();
  ASSERT_FALSE(p);
  // The prefix is the first argument, not the program: run_bounded names the run after
  // args.front(), here needs.
  EXPECT_EQ(p.error(), "needs: timed out");
}

// The failure text is the child's trimmed standard output. Standard error does not reach the
// message, so a child that writes just there gets the fixed text, and on exit 0 the output is
// ignored.
TEST(AttentionIo, TheClearChildsArgumentsAndItsFailureText) {
  struct Case {
    Knobs knobs;
    std::optional<std::string> error;
  } cases[] = {
      {{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", "   no such question  \n"}}, "no such question"},
      {{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDERR", "only stderr\n"}}, "clear exited non-zero"},
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", "anything"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    jiv::testing::JivStandIn jiv(stand_in(c.knobs));
    // The answer starts with dashes and holds a space, so it would show if it were split or joined
    // with another argument.
    const auto r = real_io().clear("q-1", "--force it");
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error);
  }
  std::ifstream log(jiv::testing::tree() / "fake" / "calls.jsonl");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find(R"(["inbox","outstanding","clear","q-1","--answer","--force it"])"), std::string::npos)
      << all.str();
}

TEST(AttentionIo, TheJournalPathAndItsFirstAppend) {
  {
    EnvScope env({{"JIV_AGENTS_HOME", "/srv/state/agents"}, {"HOME", "/home/u"}});
    EXPECT_EQ(journal_path(), fs::path("/srv/state/questions.jsonl"));
  }
  {
    // A bare agents has no parent path, so the journal goes to a relative .jiv and not to the one
    // under HOME.
    EnvScope env({{"JIV_AGENTS_HOME", "agents"}, {"HOME", "/home/u"}});
    EXPECT_EQ(journal_path(), fs::path(".jiv/questions.jsonl"));
  }
  // This home has no .jiv directory yet, so append_row has to create it before it can file the
  // row.
  const fs::path home = jiv::testing::tree() / "fresh-home";
  fs::create_directories(home);
  EnvScope env({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", home.string()}});
  const auto io = real_io();
  EXPECT_FALSE(io.journal_text()) << "no journal yet";
  Json row = Json::object();
  row["ts"] = "2026-01-01T00:00:00+00:00";
  // The type matters for the read below: journal_text asks for attention_answer and
  // operator_question rows.
  row["type"] = "attention_answer";
  row["source"] = "endpoint";
  row["data"] = Json{{"item_id", "q-1"}, {"sink", "phone"}, {"authority", "sink"}};
  const auto appended = io.append_row(row);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_TRUE(fs::is_directory(home / ".jiv"));
  const auto text = io.journal_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(R"("item_id":"q-1")"), std::string::npos) << *text;
}

TEST(AttentionIo, SinksComeFromTheWorkingDirectoryBeforeTheHome) {
  const fs::path home = jiv::testing::tree() / "h";
  const fs::path work = jiv::testing::tree() / "w";
  // The phone entry here loses to the one of the working directory, and pager is dropped because
  // it names no variable.
  jiv::testing::write_file(home / ".jiv" / "config.toml",
                           "[attention]\nsinks = [{name = \"phone\", token_env = \"HOME_PHONE\"}, "
                           "{name = \"watch\", token_env = \"WATCH_TOKEN\"}, {name = \"pager\", token_env = \"\"}]\n");
  // The sink named empty is dropped because its variable holds no text, and the last entry because
  // its name is a number.
  jiv::testing::write_file(work / ".jiv" / "config.toml",
                           "[attention]\nsinks = [{name = \"phone\", token_env = \"WORK_PHONE\"}, "
                           "{name = \"empty\", token_env = \"EMPTY_TOKEN\"}, {name = 5, token_env = \"X\"}]\n");
  EnvScope env({{"HOME", home.string()}, {"HOME_PHONE", "home-secret"}, {"WORK_PHONE", "work-secret"},
                {"WATCH_TOKEN", "watch-secret"}, {"EMPTY_TOKEN", ""}});
  // load_sink_auth reads the process-wide working directory, so it is put back right after the
  // call, before any check.
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const auto sinks = load_sink_auth();
  fs::current_path(before);
  std::vector<std::string> got;
  for (const auto& s : sinks) got.push_back(s.name + "=" + s.token);
  // The order is that of the files: the working directory's sinks come first, then those the home
  // adds.
  EXPECT_EQ(got, (std::vector<std::string>{"phone=work-secret", "watch=watch-secret"}));
}

}  // namespace
}  // namespace jiv::attention_api
