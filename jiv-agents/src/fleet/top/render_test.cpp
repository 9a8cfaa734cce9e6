/*
 * Pins the text view and the flag handling by exact output. Payloads written as JSON text are
 * parsed, rendered and split by lines_of(), then compared line by line with the full expected
 * view. The flag test calls run() with both output streams captured. Spacing is part of what is
 * checked, so a change to a column width or a fixed message in render.cpp has to be repeated here.
 */
#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "fleet/top/top.h"

namespace {

using namespace jiv::agents_top;

// Padding included: text columns are aligned left and PID and RSS_MB right, which is why there is
// a wide gap after LEAD.
const std::string kHeader =
    "SOURCE  NAME                     HARNESS   SUBSTRATE  LEAD          PID  RSS_MB NODE     PROGRESS          REACH     "
    "  STATUS";
// Written out instead of built from kPredicate, so a change to that constant shows up as a
// failure.
const std::string kCensus =
    "census: rows are RUNS holding a process (census LIVE_STATUSES); per-session liveness is jiv agents truth <handle>. "
    "PID/RSS are the process at scan time; REACH reads the transcript (jiv agents truth for the full evidence); NODE "
    "reads the graph";

// Keeps empty lines, so the blank separators between sections are compared too. A line feed at the
// end of the text would add one more empty element, which makes the comparison also check that
// render() ends without one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto nl = text.find('\n', at);
    // On the last line nl is npos and the count becomes far larger than the text; substr cuts it
    // at the end.
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Builds a payload with one worker whose optional fields are absent. The extra text goes after the
// last field, so it must be empty or begin with a comma. A key repeated there replaces the earlier
// value, which is how the long-name case overrides "w1".
std::string worker(const std::string& extra) {
  return R"({"workers":[{"source":"jiv","name":"w1","harness":"codex","substrate":"worker","lead":null,"pid":7,)"
         R"("rss_mb":12,"node":"ab-1","progress":"working","reach":"reachable","status":"writing")" +
         extra + "}]}";
}

}  // namespace

// A bare string loses its quotes while strings inside an array or object keep theirs, because
// containers are printed as compact JSON.
TEST(TopRender, TheCellRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "-"}, {R"("")", "-"}, {R"("x y")", "x y"}, {"12", "12"}, {"3.5", "3.5"},
      {"true", "true"}, {"[1,\"a\"]", R"([1,"a"])"}, {R"({"k":1})", R"({"k":1})"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(cell(Json::parse(json)), text) << json;
}

// Each case lists the complete view, so header and census line appear even where the payload is
// "{}". In the lane case, 3 of cap 4 gives "3/4" and ok, a null cap gives "3/-" and uncapped, and
// a null count gives "?/4" with its reason. Elsewhere an age of 59.9 is cut to 59s, 1500000 ns
// becomes 1.5, and the pane row holding just an id shows dashes and 0.0.
TEST(TopRender, ThePayloadsTextView) {
  struct Case {
    const char* name;
    // An owned string, since some cases take theirs from worker() at run time.
    std::string payload;
    std::vector<std::string> lines;  // the whole view
  } cases[] = {
      {"empty", "{}", {kHeader, "no live workers (runs holding a process)", kCensus}},
      {"warnings and an empty lanes array",
       R"({"warnings":["w one",2],"lanes":[],"workers":[],"slot_claims":0})",
       {"w one", "2", kHeader, "no live workers (runs holding a process)", kCensus}},
      {"lane states",
       R"({"lanes":[{"provider":"anthropic","cap":4,"holders":["a","b"],"count":3,"full":false},)"
       R"({"provider":"openai","cap":null,"holders":[],"count":3,"full":false},)"
       R"({"provider":"x","cap":4,"holders":[],"count":null,"unreadable":"the gate could not read this lane"},)"
       R"({"provider":"y","cap":2,"holders":["w"],"count":2,"full":true},)"
       R"({"provider":null,"unreadable":"gate probe unreadable"}]})",
       {"LANES  anthropic     3/4  ok  holders: a, b", "LANES  openai        3/-  uncapped",
        "LANES  x             ?/4  unreadable: the gate could not read this lane", "LANES  y             2/2  FULL  holders: w",
        "LANES  gate probe unreadable", "", kHeader, "no live workers (runs holding a process)", kCensus}},
      {"long holds and queued claims",
       R"({"long_hold_lines":["held 900s",null],"slot_claims":2})",
       {"held 900s", "-", "", kHeader, "no live workers (runs holding a process)",
        "(+2 queued headless slot claim(s))", kCensus}},
      {"a float or negative slot count prints nothing", R"({"slot_claims":1.5})",
       {kHeader, "no live workers (runs holding a process)", kCensus}},
      {"a worker with role, handle, age and basis",
       worker(R"(,"role":"L2 ?","handle":"row-name","status_age_s":59.9,"status_basis":"stale")"),
       {kHeader,
        "jiv     w1 [L2 ?] =row-name      codex     worker     -               7      12 ab-1     working           "
        "reachable   writing 59s (stale)",
        kCensus}},
      {"a long name shifts the line", worker(R"(,"name":"a-name-longer-than-twenty-four")"),
       {kHeader,
        "jiv     a-name-longer-than-twenty-four codex     worker     -               7      12 ab-1     working           "
        "reachable   writing",
        kCensus}},
      {"empty subagents", R"({"subagents":[],"subagent_scope":{"live_threshold":600,"scan_window_h":2}})",
       {kHeader, "no live workers (runs holding a process)", kCensus, "",
        "subagents (claude only; active = mtime within 600s; older rows age out after 2h)",
        "AGENT            PARENT    BRANCH         AGE VERDICT  CWD",
        "none in the scan window (claude only; codex/opencode/agy task layouts not measured)"}},
      {"a subagent row without its scope",
       R"({"subagents":[{"agent_id":"a1","parent":"01234567","branch":"","age":"10m","verdict":"active","cwd":"/w"}]})",
       {kHeader, "no live workers (runs holding a process)", kCensus, "",
        "subagents (claude only; active = mtime within nulls; older rows age out after nullh)",
        "AGENT            PARENT    BRANCH         AGE VERDICT  CWD",
        "a1               01234567  -              10m active   /w"}},
      {"null pane stats", R"({"pane_stats":null})",
       {kHeader, "no live workers (runs holding a process)", kCensus, "",
        "pane counters (mux server; monotonic totals differenced over the window)",
        "insufficient samples: need two mux_pane_counters events in the journal (the mux emits one per 30s while "
        "panes live)"}},
      {"unreadable pane stats", R"({"pane_stats":{"status":"unreadable","error":"denied"}})",
       {kHeader, "no live workers (runs holding a process)", kCensus, "",
        "pane counters (mux server; monotonic totals differenced over the window)", "journal unreadable: denied"}},
      {"pane rows",
       R"({"pane_stats":{"status":"ok","rows":[{"pane_id":3,"node":"ab-1","name":"w","bytes_in":10,"grid_updates":2,)"
       R"("frames_composited":1,"frames_emitted":1,"cpu_ns":1500000},{"pane_id":4}],"born":[5],"gone":[],)"
       R"("session":"s","window_s":30.0}})",
       {kHeader, "no live workers (runs holding a process)", kCensus, "",
        "pane counters (mux server; monotonic totals differenced over the window)", "session s | window 30.0s",
        " PANE NODE        NAME               BYTES_IN    GRIDS COMPOSITED  EMITTED    CPU_MS",
        "    3 ab-1        w                        10        2          1        1       1.5",
        "    4 -           -                         -        -          -        -       0.0", "born this window: 5"}},
  };
  // Comparing whole vectors makes a missing, extra or moved line fail; the case name tells which
  // payload it was.
  for (const auto& c : cases) EXPECT_EQ(lines_of(render(Json::parse(c.payload))), c.lines) << c.name;
}

// The pairs sit on both sides of each unit change: 59 and 60, 3599 and 3600. 7199 shows that hours
// round down, and -5 that a negative count keeps its sign and stays in seconds.
TEST(TopRender, TheAgeLabel) {
  const std::pair<std::int64_t, const char*> cases[] = {{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"},
                                                        {7199, "1h"}, {-5, "-5s"}, {0, "0s"}};
  for (const auto& [s, label] : cases) EXPECT_EQ(age_label(s), label) << s;
}

// Every case ends at a help flag or an unknown word, so run() returns before it calls payload(). A
// case made up of valid flags alone would go on to build the real document. Lower-case "-j" is
// unknown because the short form of --json is "-J".
TEST(TopRun, WordsAreReadBeforeAnythingIsBuilt) {
  using jiv::testing::captured_stdio;
  // The line feed at the end comes from the usage text itself, as fputs adds none.
  const std::string usage =
      "jiv agents top [--json] [--subagents] [--pane-stats]\n\nEvery live worker process (jiv registry and the claude "
      "roster) with pid, tree RSS (MB), served status and node. --subagents adds claude sidechains; --pane-stats adds "
      "per-pane mux counter deltas.\n";
  struct Case {
    std::vector<std::string> words;
    // 0 when help was asked for, 2 for an unknown word.
    int code;
    std::string out, err;
  } cases[] = {
      {{"--json", "-h"}, 0, usage, ""},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"--bogus", "-h"}, 2, "", "jiv agents top: unknown flag --bogus\n"},
      {{"-j"}, 2, "", "jiv agents top: unknown flag -j\n"},
      {{"--subagents", "--pane-stats", "json"}, 2, "", "jiv agents top: unknown flag json\n"},
  };
  for (const auto& c : cases) {
    // Both streams are checked: help must leave stderr empty, and an error must leave stdout empty
    // so that a reader of the output gets no stray text.
    const auto r = captured_stdio([&] { return run(c.words); });
    // The first word labels a failure, so a case needs at least one word.
    EXPECT_EQ(r.code, c.code) << c.words[0];
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}
