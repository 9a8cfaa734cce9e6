// The prompt hook: which prompts it answers, what it tells the mail hold, and
// the block it builds from the attention cache at a fixed clock.
#include "hooks/prompt/prompt.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"
#include "needs/attention/attention_arm.h"
#include "registry/state/update.h"

namespace jiv::prompt {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The raw JSON cases below spell this number out as 1700000000, so the two must change together.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kNoCache = "No attention cache yet: the daemon's attention arm writes it every beat.";

// Returns a value, so it cannot use the ASSERT macros; a failure is recorded and an empty path
// returned.
fs::path cache_dir() {
  auto dir = attention_arm::attention_dir();
  EXPECT_TRUE(dir.has_value());
  return dir ? *dir : fs::path();
}

// The file name is written out here and must stay the one attention_arm::kItemsFile gives, or the
// hook would find no cache.
void write_cache(const std::string& text) { testing::write_file(cache_dir() / "items.json", text); }

// Without a handle the item has no `asker` member at all, and the hook then leaves out the "(from
// ...)" part.
Json item(bool ready, const std::string& n, std::optional<std::string> handle = std::nullopt) {
  Json i = {{"id", "q-" + n}, {"ready", ready}, {"kind", "question"}, {"title", "title " + n}};
  if (handle) i["asker"] = {{"handle", *handle}};
  return i;
}

std::string cache_of(std::uint64_t as_of, const Json& items) {
  return Json{{"as_of", as_of}, {"items", items}}.dump();
}

// The same cache with a \u escape in a member the hook does not read: text of a
// shape that is read as a whole document, which must answer as the plain read does.
std::string read_whole(std::string cache) { return cache.insert(cache.size() - 1, R"(,"note":"caf\u00e9")"); }

// Registry rows: a live lead of a team and a worker on a node.
void seed_registry() {
  auto written = state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& reg) {
    // An empty string in a tuple means that the field stays unset, so the lead's row has a scope
    // and no node, and the worker's a node and no scope.
    for (auto [session, scope, node] : {std::tuple{"s-lead", "api", ""}, std::tuple{"s-work", "", "n-1"}}) {
      state::RegistryEntry r;
      r.name = r.short_id = std::string("row-") + session;
      r.cwd = "/w";
      r.harness = "claude";
      // The session ids in the payloads match this field, which is how a prompt is tied to its
      // row.
      r.harness_session_id = session;
      r.status = state::AgentStatus::Live;
      if (*scope) r.role_scope = scope;
      if (*node) r.node = node;
      reg.agents.push_back(std::move(r));
    }
  });
  // A fatal failure here leaves only this function; the test that called it goes on.
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

// The callback holds `this`, so a Hook must stay where it was built: a copy would still record
// into the original's `told`.
struct Hook {
  std::vector<std::pair<std::string, std::string>> told;  // what the mail hold heard
  Services services{[this](std::string_view s, std::string_view p) { told.emplace_back(s, p); }};
  std::string run(const std::optional<std::string>& input) { return answer(services, input); }
};

// The default session is the lead's; it is known to the registry only in a test that calls
// seed_registry.
std::string payload(const std::string& prompt, const std::string& session = "s-lead") {
  return Json{{"session_id", session}, {"prompt", prompt}, {"hook_event_name", "UserPromptSubmit"}}.dump();
}

// The context text of an answer line, after checking its whole form.
std::string context_of(const std::string& line, const std::string& event = "UserPromptSubmit") {
  EXPECT_TRUE(line.ends_with("}\n")) << line;
  // Line breaks inside the context are escaped in JSON, so the only real newline is the one that
  // ends the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto doc = json_text::parse(line);
  // Returns a marker text because the checks below would dereference a document that is not there.
  if (!doc) return "<not json>";
  EXPECT_EQ(doc->size(), 1u);
  const Json& inner = (*doc)["hookSpecificOutput"];
  EXPECT_EQ(inner.size(), 2u);
  // Sorted by name, additionalContext would come first, so this checks that members keep the order
  // in which answer adds them.
  EXPECT_EQ(inner.begin().key(), "hookEventName");
  EXPECT_EQ(inner["hookEventName"], event);
  return inner.value("additionalContext", "<none>");
}

// Printing and telling are checked apart because they do not go together: a worker's prompt is
// told but gets no output, while a prompt without a session id gets the block but is not told.
TEST(PromptHook, OnlyTypedPromptsAreAnsweredAndToldToTheHold) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  seed_registry();
  // Stamped at the fixed clock's now, so its age is 0 and no case fails through staleness.
  write_cache(cache_of(kNow, Json::array({item(true, "1")})));
  const std::string block = "Waiting on you (1):\n- question: title 1";
  struct Case {
    const char* what;
    std::optional<std::string> input;
    std::string context;  // empty: nothing printed
    bool told;            // the mail hold heard the prompt
  } cases[] = {
      {"unreadable input", std::nullopt, "", false},
      {"empty input", "", "", false},
      {"not JSON", "fix the build", "", false},
      {"an array", R"(["fix the build"])", "", false},
      {"no prompt", R"({"session_id":"s-lead"})", "", false},
      {"a prompt that is not a string", R"({"session_id":"s-lead","prompt":7})", "", false},
      {"a legacy mail container", payload("<jiv_mail from=\"a\" id=\"jvmail-0123456789ab\">hi</jiv_mail>"), "", false},
      {"a typed prompt naming the container's close", payload("why does </JIV_MAIL> show up here?"), "", false},
      {"another session's message", payload("<cross-session-message from=\"x\">hi</cross-session-message>"), "",
       false},
      {"a continuation summary",
       payload("This session is being continued from a previous conversation that ran out of context."), "", false},
      {"a bare command", payload("<command-name>/compact</command-name>"), "", false},
      {"only a reminder", payload("<system-reminder>r</system-reminder>  "), "", false},
      {"a lead's typed prompt", payload("fix the build"), block, true},
      {"a worker's typed prompt", payload("fix the build", "s-work"), "", true},
      {"a session the registry does not know", payload("fix the build", "s-other"), block, true},
      {"no session id", R"({"prompt":"fix the build"})", block, false},
  };
  for (const auto& c : cases) {
    // A new Hook for each case, so `told` starts empty and holds only what this input caused.
    Hook hook;
    const std::string line = hook.run(c.input);
    if (c.context.empty())
      EXPECT_EQ(line, "") << c.what;
    else
      EXPECT_EQ(context_of(line), c.context) << c.what;
    if (c.told) {
      // Fatal on failure, because the entry is indexed next.
      ASSERT_EQ(hook.told.size(), 1u) << c.what;
      // The expected pair is read back from the payload, so the hold must get both strings exactly
      // as sent.
      auto doc = json_text::parse(*c.input);
      EXPECT_EQ(hook.told[0].first, (*doc)["session_id"].get<std::string>()) << c.what;
      EXPECT_EQ(hook.told[0].second, (*doc)["prompt"].get<std::string>()) << c.what;
    } else {
      EXPECT_TRUE(hook.told.empty()) << c.what;
    }
  }
}

TEST(PromptHook, TheEventNameIsThePayloadsWhenItIsAString) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  // An empty item list makes the context one constant sentence, which leaves the event name as the
  // only thing that varies.
  write_cache(cache_of(kNow, Json::array()));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"session_id":"s","prompt":"hi"})", "UserPromptSubmit"},
      {R"({"session_id":"s","prompt":"hi","hook_event_name":7})", "UserPromptSubmit"},
      {R"({"session_id":"s","prompt":"hi","hook_event_name":"PromptSubmitted"})", "PromptSubmitted"},
  };
  for (const auto& [input, event] : cases) {
    Hook hook;
    // context_of checks the event name itself; the comparison here covers only the context text.
    EXPECT_EQ(context_of(hook.run(input), event), "Nothing is waiting on you.") << input;
  }
}

TEST(PromptHook, TheBlockFromTheCache) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  Json seven_of_ten = Json::array();
  // Items 4, 8 and 10 are not ready, which leaves 1, 2, 3, 5, 6, 7 and 9. The block lists the
  // first five of these, up to 6, and counts 7 and 9 as "2 more".
  for (int i = 1; i <= 10; ++i) seven_of_ten.push_back(item(i % 4 != 0 && i != 10, std::to_string(i), "lead-api"));
  // The first five entries are ready and are shown with whatever could be read; the last five are
  // not shown. That gives the 5 in the heading.
  Json odd = Json::array({
      Json{{"ready", true}},                                                    // no kind, no title
      Json{{"ready", true}, {"kind", 3}, {"title", Json::array()}},             // neither a string
      Json{{"ready", true}, {"kind", "k"}, {"title", "t"}, {"asker", {{"handle", ""}}}},
      Json{{"ready", true}, {"kind", "k"}, {"title", "t"}, {"asker", {{"handle", 5}}}},
      Json{{"ready", true}, {"kind", "k"}, {"title", "t"}, {"asker", "lead-api"}},
      Json{{"ready", "true"}, {"kind", "not"}},                                 // ready must be true itself
      Json{{"ready", nullptr}, {"kind", "not"}},
      Json{{"ready", 1}, {"kind", "not"}},
      Json{{"kind", "not"}},
      "not an item",
  });
  // The "read whole" rows repeat a cache in the other text shape and expect the same block, which
  // holds the two readers to one behaviour. The age rows sit on both sides of the limit, at 120
  // and 121 seconds. The row at the cap is padded with spaces to exactly kCacheCap bytes; trailing
  // spaces are valid JSON, so it still reads as a cache.
  struct Case {
    const char* what;
    std::string cache;
    std::string context;
  } cases[] = {
      {"seven ready of ten", cache_of(kNow, seven_of_ten),
       "Waiting on you (7):\n- question: title 1 (from lead-api)\n- question: title 2 (from lead-api)\n"
       "- question: title 3 (from lead-api)\n- question: title 5 (from lead-api)\n"
       "- question: title 6 (from lead-api)\n... and 2 more; the full list is on your questions file."},
      {"exactly five", cache_of(kNow, Json::array({item(true, "1"), item(true, "2"), item(true, "3"),
                                                   item(true, "4"), item(true, "5")})),
       "Waiting on you (5):\n- question: title 1\n- question: title 2\n- question: title 3\n- question: title 4\n"
       "- question: title 5"},
      {"odd items", cache_of(kNow, odd), "Waiting on you (5):\n- ?: \n- ?: \n- k: t\n- k: t\n- k: t"},
      {"odd items, read whole", read_whole(cache_of(kNow, odd)),
       "Waiting on you (5):\n- ?: \n- ?: \n- k: t\n- k: t\n- k: t"},
      {"seven ready of ten, read whole", read_whole(cache_of(kNow, seven_of_ten)),
       "Waiting on you (7):\n- question: title 1 (from lead-api)\n- question: title 2 (from lead-api)\n"
       "- question: title 3 (from lead-api)\n- question: title 5 (from lead-api)\n"
       "- question: title 6 (from lead-api)\n... and 2 more; the full list is on your questions file."},
      {"escapes in the shown text",
       R"({"as_of":1700000000,"items":[{"ready":true,"kind":"q\"x","title":"caf\u00e9","asker":{"handle":"a\\b"}}]})",
       "Waiting on you (1):\n- q\"x: caf\u00e9 (from a\\b)"},
      {"simple escapes only", R"({"as_of":1700000000,"items":[{"ready":true,"kind":"q\tx","title":"a\nb"}]})",
       "Waiting on you (1):\n- q\tx: a\nb"},
      {"a repeated as_of: the last counts", R"({"as_of":1,"as_of":1700000000,"items":[]})", "Nothing is waiting on you."},
      {"a repeated as_of, stale last", R"({"as_of":1700000000,"as_of":1,"items":[]})",
       "Attention cache is 1699999999s old (max 120s); showing nothing."},
      {"a negative zero as_of", R"({"as_of":-0,"items":[]})", kNoCache},
      {"bytes that are not UTF-8", std::string(R"({"as_of":1700000000,"items":[{"ready":true,"title":")") + "\xff" +
                                       R"("}]})", kNoCache},
      {"no items", cache_of(kNow, Json::array()), "Nothing is waiting on you."},
      {"none ready", cache_of(kNow, Json::array({item(false, "1"), item(false, "2")})), "Nothing is waiting on you."},
      {"written 120 s ago", cache_of(kNow - 120, Json::array({item(true, "1")})), "Waiting on you (1):\n- question: title 1"},
      {"written 121 s ago", cache_of(kNow - 121, Json::array({item(true, "1")})),
       "Attention cache is 121s old (max 120s); showing nothing."},
      {"written a day ago", cache_of(kNow - 86400, Json::array()),
       "Attention cache is 86400s old (max 120s); showing nothing."},
      {"stamped in the future", cache_of(kNow + 3600, Json::array()), "Nothing is waiting on you."},
      {"not JSON", "{\"as_of\":", kNoCache},
      {"not an object", "[1700000000, []]", kNoCache},
      {"no as_of", R"({"items":[]})", kNoCache},
      {"a negative as_of", R"({"as_of":-1,"items":[]})", kNoCache},
      {"a float as_of", R"({"as_of":1700000000.5,"items":[]})", kNoCache},
      {"a string as_of", R"({"as_of":"1700000000","items":[]})", kNoCache},
      {"no items key", R"({"as_of":1700000000})", kNoCache},
      {"items not an array", R"({"as_of":1700000000,"items":{}})", kNoCache},
      {"one byte over the cap", cache_of(kNow, Json::array()) + std::string(kCacheCap, ' '), kNoCache},
      {"at the cap", cache_of(kNow, Json::array()) + std::string(kCacheCap - cache_of(kNow, Json::array()).size(), ' '),
       "Nothing is waiting on you."},
  };
  for (const auto& c : cases) {
    write_cache(c.cache);
    Hook hook;
    // No registry is seeded in this test, so the session is unknown to it and is answered like any
    // session but a worker.
    EXPECT_EQ(context_of(hook.run(payload("what waits?"))), c.context) << c.what;
  }
}

// Each way of having no cache must give the same sentence: no file, a FIFO, a directory under the
// file's name, and no attention directory at all.
TEST(PromptHook, NoCacheFileOrNoDirectoryIsNoCache) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  Hook hook;
  EXPECT_EQ(context_of(hook.run(payload("what waits?"))), kNoCache);  // nothing written yet
  // Something that is not a regular file where the cache goes is never opened as one.
  fs::create_directories(cache_dir());
  // Opening a FIFO for reading normally blocks until a writer comes, so a hook that opened it that
  // way would hang here instead of failing.
  ASSERT_EQ(mkfifo((cache_dir() / "items.json").c_str(), 0600), 0);
  EXPECT_EQ(context_of(hook.run(payload("what waits?"))), kNoCache);
  // The FIFO has to go first, since a directory cannot be created under a name that is taken.
  fs::remove(cache_dir() / "items.json");
  fs::create_directories(cache_dir() / "items.json");
  EXPECT_EQ(context_of(hook.run(payload("what waits?"))), kNoCache);
  EXPECT_EQ(context_text(std::nullopt), kNoCache);
}

// With the clock at -5 and a stamp of 0 the item must still show. Were -5 wrapped into an unsigned
// number, the age would be enormous and the cache would count as stale.
TEST(PromptHook, TheAgeIsZeroWhenTheClockReadsBeforeTheEpoch) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(-5))};
  write_cache(cache_of(0, Json::array({item(true, "1")})));
  EXPECT_EQ(context_text(cache_dir()), "Waiting on you (1):\n- question: title 1");
}

TEST(PromptProgram, TheHookVerbAnswersOnOneLineAndAlwaysExitsZero) {
  // The program reads the system clock: a cache stamped an hour ahead is fresh.
  write_cache(cache_of(time_text::now_epoch_secs() + 3600, Json::array({item(true, "1", "lead-api")})));
  testing::RunOptions opts;
  opts.env["CLAUDECODE"] = std::nullopt;
  // In the raw string the `\n` stays two characters, as JSON escapes it; the real newline that
  // ends the line is added after it. The other two inputs are not payloads and must print nothing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prompt":"what waits?"})",
       R"j({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"Waiting on you (1):\n- question: title 1 (from lead-api)"}})j"
       "\n"},
      {"what waits?", ""},
      {"", ""},
  };
  // Runs the built binary, so reading standard input, writing the line and the exit code are
  // covered too, which the tests calling answer leave out.
  for (const auto& [input, out] : cases) {
    opts.input = input;
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "prompt"}, opts);
    EXPECT_EQ(r.exit_code, 0) << input;
    EXPECT_EQ(r.out, out) << input;
    // Input that cannot be used is passed over silently: no error text goes with the empty output.
    EXPECT_EQ(r.err, "") << input;
  }
}

}  // namespace
}  // namespace jiv::prompt
