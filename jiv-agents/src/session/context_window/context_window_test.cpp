/*
 * Checks the window lookups, compaction bands, receipt checks and transcript readers, mostly
 * through tables in which a row holds an input and its expected answer. Lookups that read
 * configuration or the registry are given real files under the test tree, and `warnings_of`
 * catches what they print on standard error, so a test can pin the wording of a warning as well as
 * the figure returned. `seed_codex_row` writes the registry rows that the astra lookups need
 * before they run. The transcript tests build files whose sizes straddle the read limits, so that
 * what falls inside or outside a pass decides the result.
 */
#include "session/context_window/context_window.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

using jiv::context_window::window_for_model;

// `x-sonnet-4-6-y` shows that a family name counts in the middle of an id. `Opus-4-6` shows that
// this table is case-sensitive: the lower-case `opus-4-6` in the rows test below gets 1,000,000.
// An empty id is no error and gets 200,000.
TEST(ContextWindow, IdBasedDefaults) {
  struct Case {
    const char* model;
    std::uint64_t window;
  } cases[] = {
      {"claude-opus-4-6[1m]", 1000000}, {"glm-5.2", 1000000}, {"x-sonnet-4-6-y", 1000000}, {"Opus-4-6", 200000},
      {"gpt-6-astra", 200000},          {"", 200000},         {"claude-haiku-4", 200000},  {"fable-5-mini", 1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(window_for_model(c.model), c.window) << c.model;
}

namespace jiv::context_window {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The text must hold a `[[routing.models]]` table, because the chain of lookups assumes one. Text
// that does not parse fails the test and gives an empty array, so a failed document is not
// dereferenced.
agents_config::ConfigArray rows_of(const std::string& toml) {
  auto doc = agents_config::parse_document(toml);
  EXPECT_TRUE(doc) << toml;
  if (!doc) return {};
  return *doc->get("routing")->get("models")->as_array();
}

// Googletest allows one standard-error capture at a time, so `f` must not start another. Only the
// captured text is returned; whatever else `f` works out has to leave through variables it
// captures by reference.
std::string warnings_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A row's model is compared more loosely than the id table compares it: `Claude-Opus-4-6` meets `
// claude-opus-4-6[1m] ` despite case, blanks and suffix. Of two dated rows the smaller context
// wins whatever its date, so 300000 measured in January beats 400000 measured in March, and a
// date-time contributes only its date part. The faulty rows for `m` leave 200000, the default for
// an id of no long-context family.
TEST(ContextWindowRows, ConfiguredRowsWithADateBeatTheIdTable) {
  struct Case {
    const char* what;
    const char* model;
    const char* toml;
    std::uint64_t window;
    std::optional<std::string> measured_at, source;
    const char* warning;  // the reason in the one warning line, or "" for none
  } cases[] = {
      {"a normalised row match", "Claude-Opus-4-6",
       "model = \" claude-opus-4-6[1m] \"\ncontext = 500000\ncontext_measured_at = \"2026-03-05\"\ncontext_source = \"probe\"\n",
       500000, "2026-03-05", "probe", ""},
      {"the smaller of two rows, whichever comes first", "m",
       "model = \"m\"\ncontext = 400000\ncontext_measured_at = 2026-03-05\n[[routing.models]]\nmodel = \"m\"\ncontext = "
       "300000\ncontext_measured_at = 2026-01-01T10:00:00Z\n",
       300000, "2026-01-01", std::nullopt, ""},
      {"equal contexts keep the first row", "m",
       "model = \"m\"\ncontext = 300000\ncontext_measured_at = \"2026-03-05\"\ncontext_source = \"first\"\n[[routing."
       "models]]\nmodel = \"m\"\ncontext = 300000\ncontext_measured_at = \"2026-03-06\"\ncontext_source = \"second\"\n",
       300000, "2026-03-05", "first", ""},
      {"no date: skipped in silence", "opus-4-6", "model = \"opus-4-6\"\ncontext = 5\n", 1000000, std::nullopt,
       std::nullopt, ""},
      {"a zero context", "m", "model = \"m\"\ncontext = 0\ncontext_measured_at = \"2026-03-05\"\n", 200000,
       std::nullopt, std::nullopt, "context is not a positive integer"},
      {"a date that is not a date", "m", "model = \"m\"\ncontext = 9\ncontext_measured_at = \"2026-02-30\"\n", 200000,
       std::nullopt, std::nullopt, "context_measured_at is not YYYY-MM-DD"},
      {"a local time alone", "m", "model = \"m\"\nname = \"n\"\ncontext = 9\ncontext_measured_at = 07:32:00\n", 200000,
       std::nullopt, std::nullopt, "context_measured_at carries a time but no date"},
      {"a date of another type", "m", "model = \"m\"\ncontext = 9\ncontext_measured_at = 20260305\n", 200000,
       std::nullopt, std::nullopt, "context_measured_at is not a date"},
      {"another model", "Opus-4-6", "model = \"sonnet\"\ncontext = 9\ncontext_measured_at = \"2026-03-05\"\n", 200000,
       std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowReading w;
    // The header opened here belongs to the first row, so a case's text starts with that row's
    // keys and opens any second row itself.
    const auto rows = rows_of(std::string("[[routing.models]]\n") + c.toml);
    // The rows are parsed before the capture starts, so the text compared below comes from the
    // lookup alone.
    const std::string err = warnings_of([&] { w = window_from_rows(c.model, rows); });
    EXPECT_EQ(w.window, c.window);
    EXPECT_EQ(w.measured_at, c.measured_at);
    EXPECT_EQ(w.source, c.source);
    if (*c.warning) {
      // Position 0 means nothing is printed ahead of the prefix; the newline in the next check
      // means the reason ends its line.
      EXPECT_EQ(err.find("context-window: routing row '"), 0u) << err;
      EXPECT_NE(err.find(std::string("skipped: ") + c.warning + "\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Each step rewrites the same configuration file and reads it again, so a window remembered from
// an earlier step would fail the next one.
TEST(ContextWindowRows, ReadingFromConfiguration) {
  fs::create_directories(t::tree() / "proj");
  t::write_file(t::tree() / "home/.jiv/config.toml",
                "[[routing.models]]\nmodel = \"x\"\ncontext = 123\ncontext_measured_at = \"2026-03-05\"\n");
  EXPECT_EQ(window_reading("x", t::tree() / "proj").window, 123u);
  // A string where the list of rows belongs is valid TOML, so this reaches the type check and not
  // the parse failure below. Asking for `x[1m]` gives a default of 1,000,000, which shows that the
  // id still decides once the rows are set aside.
  t::write_file(t::tree() / "home/.jiv/config.toml", "[routing]\nmodels = \"x\"\n");
  std::string err = warnings_of([&] { EXPECT_EQ(window_reading("x[1m]", t::tree() / "proj").window, 1000000u); });
  EXPECT_EQ(err, "context-window: routing.models is not a list of rows; using the id-based default\n");
  t::write_file(t::tree() / "home/.jiv/config.toml", "[routing\n");
  err = warnings_of([&] { EXPECT_EQ(window_reading("x", t::tree() / "proj").window, 200000u); });
  EXPECT_EQ(err, "context-window: config " + (t::tree() / "home/.jiv/config.toml").string() +
                     " does not parse as TOML; its routing.models rows are ignored\n");
}

// At a window of 258400, 50000 tokens are about 19.3% and give None, 52000 are about 20.1% and
// give Prepare, and 64600, exactly a quarter, give Action. The window of 100000000 separates share
// from count: 250000 is only 0.25% of it and still gives Action, while 249999 gives None. A window
// of 0 gives Action, and a model outside the astra family gets None even at 900000 of 1000.
TEST(ContextWindowBand, AstraBands) {
  struct Case {
    const char* model;
    std::uint64_t used, window;
    CompactionBand band;
  } cases[] = {
      {"gpt-6-astra", 50000, 258400, CompactionBand::None},   {"gpt-6-astra", 52000, 258400, CompactionBand::Prepare},
      {"GPT-6-Astra-x", 62000, 258400, CompactionBand::Prepare}, {"gpt-6-astra", 64600, 258400, CompactionBand::Action},
      {"gpt-6-astra", 260000, 100000000, CompactionBand::Action}, {"gpt-6-astra", 249999, 100000000, CompactionBand::None},
      {"gpt-6-astra", 250000, 100000000, CompactionBand::Action}, {"claude-opus", 900000, 1000, CompactionBand::None},
      {"gpt-6-astra", 1, 0, CompactionBand::Action},
  };
  // Comparing names instead of enum values makes a failure readable and exercises `band_name` as
  // well.
  for (const auto& c : cases)
    EXPECT_EQ(band_name(compaction_band(c.model, c.used, c.window)), band_name(c.band)) << c.model << " " << c.used;
  EXPECT_TRUE(is_astra_model("x-GPT-6-ASTRA"));
  EXPECT_FALSE(is_astra_model("gpt-6"));
}

// The first three receipts show the accepted shapes: flat, with `params` around an `item`, and
// with an `item` alone. The errors show the order of the checks: thread, then type, then status. A
// top-level `threadId` of 7 counts as missing even though `params` holds the right one, so a
// malformed outer value is not rescued by an inner one.
TEST(ContextWindowReceipt, Checks) {
  struct Case {
    const char* receipt;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"threadId":"t1","type":"contextCompaction","status":"completed"})", nullptr},
      {R"({"params":{"threadId":"t1","item":{"type":"contextCompaction","status":"completed"}}})", nullptr},
      {R"({"threadId":"t1","item":{"type":"contextCompaction","status":"completed"}})", nullptr},
      {R"({"threadId":"t2","type":"contextCompaction","status":"completed"})",
       R"(Invalid("compaction receipt thread mismatch"))"},
      {R"({"threadId":7,"params":{"threadId":"t1"}})", R"(Missing("threadId"))"},
      {R"({"params":"x"})", R"(Missing("threadId"))"},
      {R"({"threadId":"t1"})", R"(Missing("contextCompaction type"))"},
      {R"({"threadId":"t1","type":"other"})", R"(Invalid("provider did not confirm context compaction"))"},
      {R"({"threadId":"t1","type":"contextCompaction"})", R"(Missing("contextCompaction status"))"},
      {R"({"threadId":"t1","type":"contextCompaction","status":"started"})",
       R"(Invalid("provider compaction receipt is not completed"))"},
  };
  for (const auto& c : cases) {
    const Json receipt = Json::parse(c.receipt);
    auto r = verify_compaction_receipt(receipt, "t1");
    if (c.error) {
      ASSERT_FALSE(r) << c.receipt;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.receipt << r.error().message();
      // The whole receipt comes back, wrapper included, and not just the inner item that was
      // checked.
      EXPECT_EQ(*r, receipt);
    }
  }
}

// A Codex row of session `id` with `args` as its harness arguments.
void seed_codex_row(const std::string& id, std::vector<std::string> args) {
  const fs::path registry = paths::AgentsHome::from_env().path() / "registry.json";
  // The row is appended, so seeding one id twice would leave two rows for it. A failed assertion
  // here leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(state::update_registry_void(registry, [&](state::Registry& reg) {
    state::RegistryEntry e = state::RegistryEntry::make(std::nullopt, state::Lineage::unproven("test"));
    e.name = "astra-" + id;
    e.cwd = t::tree().string();
    e.created_at = "2026-01-01T00:00:00Z";
    e.harness = "codex";
    // The tests look a session up by this value; the row's name carries a prefix and would not
    // equal it.
    e.harness_session_id = id;
    e.harness_args = std::move(args);
    e.log_path = (t::tree() / "logs" / id).string();
    // An exited session is enough: its declared settings are still read from the row.
    e.status = state::AgentStatus::Exited;
    reg.agents.push_back(e);
  }));
}

// With 400000 declared and 50 percent, the effective window is 400000 * 50 / 100 = 200000. A
// declared 1 at 50 percent comes to less than one whole token and is refused, as is a declared 0,
// under a different message. A declared 1000000 gives 828400, so a large setting is not taken at
// face value. Both `-c` and `--config` are understood, the latter also in its `=` form.
TEST(ContextWindowEffective, CodexSessionSettings) {
  // Outside the astra family the session id plays no part, so an empty one is accepted.
  EXPECT_EQ(*effective_window_for_model("claude-opus-4-6", ""), 1000000u);
  EXPECT_EQ(effective_window_for_model("gpt-6-astra", "  ").error().message(), R"(Missing("exact Codex session id"))");
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::optional<std::uint64_t> window;
    const char* error;
  } cases[] = {
      {"s-default", {}, 258400, nullptr},
      {"s-capped", {"-c", "model_context_window=1000000"}, 828400, nullptr},
      {"s-half", {"--config", "model_context_window=400000", "--config=effective_context_window_percent=50"}, 200000,
       nullptr},
      {"s-zero-pct", {"-c", "effective_context_window_percent=0"}, std::nullopt,
       R"(Invalid("effective context window percent must be between 1 and 100"))"},
      {"s-101-pct", {"-c", "effective_context_window_percent=101"}, std::nullopt,
       R"(Invalid("effective context window percent must be between 1 and 100"))"},
      {"s-tiny", {"-c", "model_context_window=1", "-c", "effective_context_window_percent=50"}, std::nullopt,
       R"(Invalid("effective context window must be positive"))"},
      {"s-zero", {"-c", "model_context_window=0"}, std::nullopt, R"(Invalid("context window must be positive"))"},
      {"s-text", {"-c", "model_context_window=\"big\""}, std::nullopt,
       R"(Invalid("Codex context setting is not an unsigned integer"))"},
      {"s-negative", {"-c", "model_context_window=-5"}, std::nullopt,
       R"(Invalid("Codex context setting is not an unsigned integer"))"},
  };
  // All rows are seeded before the first lookup, so each lookup has to pick its own session out of
  // nine.
  for (const auto& c : cases) seed_codex_row(c.id, c.args);
  for (const auto& c : cases) {
    auto r = effective_window_for_model("gpt-6-astra", c.id);
    if (c.window) {
      ASSERT_TRUE(r) << c.id << " " << r.error().message();
      EXPECT_EQ(*r, *c.window) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error) << c.id;
    }
  }
  EXPECT_EQ(effective_window_for_model("gpt-6-astra", "nobody").error().message(),
            R"(Missing("Codex session registry row"))");
  // Arguments that cannot be understood make the row unreadable instead of falling back to the
  // default settings.
  seed_codex_row("s-bad-args", {"--nope"});
  EXPECT_EQ(effective_window_for_model("gpt-6-astra", "s-bad-args").error().kind, ContextWindowError::Kind::Unreadable);
}

// The model is pasted in without JSON escaping, so it must hold no quotes or backslashes. The line
// has no newline at its end; callers add one.
std::string usage_line(const std::string& model, std::uint64_t input) {
  return R"({"type":"assistant","message":{"model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_creation_input_tokens":2,"cache_read_input_tokens":3}}})";
}

// `input_tokens` decides whether the line counts at all: 12.0 and -1 both reject it. A cache
// figure is optional, and a fractional 1.5 there reads as 0 while the record is kept.
TEST(ContextWindowUsage, RecordShape) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> input;  // none: not a usage record
    std::uint64_t cache_read;
  } cases[] = {
      {R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":7,"cache_read_input_tokens":4}}})", 7, 4},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":7}}})", 7, 0},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":12.0}}})", std::nullopt, 0},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":-1}}})", std::nullopt, 0},
      {R"({"type":"user","message":{"usage":{"input_tokens":7}}})", std::nullopt, 0},
      {R"({"type":"assistant","message":{"usage":"7"}})", std::nullopt, 0},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":7,"cache_read_input_tokens":1.5}}})", 7, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_usage_record(*json_text::parse(c.line));
    ASSERT_EQ(r.has_value(), c.input.has_value()) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->input_tokens, *c.input) << c.line;
    EXPECT_EQ(r->cache_read_input_tokens, c.cache_read) << c.line;
  }
}

TEST(ContextWindowUsage, TailPasses) {
  const std::string filler = R"({"type":"user","message":{"content":")" + std::string(1000, 'x') + "\"}}\n";
  // Whole lines are added until the size is reached, so the result can run past `bytes` by part of
  // a line but never ends inside one.
  auto filled = [&](std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += filler;
    return s;
  };
  // The last usage line 1 MiB before the end of a 3 MiB file: the near pass
  // misses it and the far pass finds it; the latest of two wins.
  const fs::path far = t::tree() / "far.jsonl";
  // The text that is not JSON and the blank line at the end are the first things met from the
  // back, and neither may stop the search.
  t::write_file(far, filled(1 << 20) + usage_line("old", 1) + "\n" + usage_line("m", 10) + "\n" + filled(1 << 20) +
                         "not json\n\n");
  auto r = read_last_usage(far);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->input_tokens, 10u);
  EXPECT_EQ((*r)->model, "m");
  EXPECT_EQ((*r)->cache_creation_input_tokens, 2u);

  // More than 2 MiB before the end: not found.
  const fs::path beyond = t::tree() / "beyond.jsonl";
  t::write_file(beyond, usage_line("m", 10) + "\n" + filled(2200000));
  // The outer result says the file could be read; the inner optional says whether a record was
  // found. Here the read succeeds and finds nothing.
  ASSERT_TRUE(read_last_usage(beyond));
  EXPECT_FALSE(*read_last_usage(beyond));

  // A file the first pass reads whole: its first line counts.
  const fs::path small = t::tree() / "small.jsonl";
  // 200 KiB of filler stays under the 256 KiB of the first pass, so the chunk begins at the start
  // of the file and its first line is complete.
  t::write_file(small, usage_line("first", 5) + "\n" + filled(200 * 1024));
  ASSERT_TRUE(read_last_usage(small) && *read_last_usage(small));
  EXPECT_EQ((*read_last_usage(small))->model, "first");

  // A chunk that starts inside a line drops that line: here the part of it
  // the chunk holds is blanks and a whole usage record, JSON on its own.
  const fs::path cut = t::tree() / "cut.jsonl";
  const std::string record = R"({"type":"assistant","message":{"usage":{"input_tokens":99}}})";
  // The 300000 blanks exceed the 262144 bytes of the first pass, which therefore starts among
  // them. The second pass reads the whole file, where the leading `x` keeps the line from being
  // JSON, so neither pass finds a record.
  t::write_file(cut, "x" + std::string(300000, ' ') + record + "\n");
  ASSERT_TRUE(read_last_usage(cut));
  EXPECT_FALSE(*read_last_usage(cut));
  // The second copy follows a newline inside the chunk, so it is a complete line and counts.
  t::write_file(cut, "x" + std::string(300000, ' ') + record + "\n" + record + "\n");
  ASSERT_TRUE(read_last_usage(cut) && *read_last_usage(cut));

  EXPECT_EQ(read_last_usage(t::tree() / "missing.jsonl").error().kind, ContextWindowError::Kind::Unreadable);
}

TEST(ContextWindowUsage, RolloutSessionId) {
  const fs::path dir = t::tree();
  struct Case {
    const char* first_line;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":"019a-1"}})", "019a-1"},
      {R"({"payload":{"id":"  "}})", std::nullopt},
      {R"({"payload":{"id":7}})", std::nullopt},
      {R"({"payload":[1]})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path f = dir / ("r" + std::to_string(n++) + ".jsonl");
    // The second line holds a usable id, so a reader that went on past a bad first record would
    // return `second` and fail.
    t::write_file(f, std::string(c.first_line) + "\n" + R"({"payload":{"id":"second"}})" + "\n");
    EXPECT_EQ(rollout_session_id(f), c.id) << c.first_line;
  }
  const fs::path longer = dir / "long.jsonl";
  // The 70000 padding bytes push the end of the first record past the 65536 that are read, so its
  // id is not taken although it stands near the start.
  t::write_file(longer, R"({"payload":{"id":"x","pad":")" + std::string(70000, 'a') + "\"}}\n");
  EXPECT_EQ(rollout_session_id(longer), std::nullopt);
  EXPECT_EQ(rollout_session_id(dir / "none.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace jiv::context_window
