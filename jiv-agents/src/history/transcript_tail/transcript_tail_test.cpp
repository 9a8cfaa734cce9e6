/*
 * Pins down how transcript tails are cut, read and located, using files written under a test tree
 * and environment variables that point both transcript roots into it. The reply and context tests
 * hand JSON lines straight to the parsing functions, so a failure there has nothing to do with
 * files. The reader and locator tests lay out files in the Claude and Codex directory shapes and
 * look them up by id. Each EnvScope has to be set up before the first lookup, because the roots
 * come from those variables.
 */
#include "history/transcript_tail/transcript_tail.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::transcript_tail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::tree;
using testing::write_file;

// The text starts with an escaped line feed and two spaces, so its opening line is found only when
// blank lines are skipped and the rest is trimmed. The tool_use part before it has no text and
// must be stepped over. The usage adds up to 1200 + 30000 + 999 = 32199, shown as "32k".
const std::string kClaudeReply =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text","text":"\n  Done: tests green\nmore"}],)"
    R"("usage":{"input_tokens":1200,"cache_read_input_tokens":30000,"cache_creation_input_tokens":999}}})";

// Within each kind the newest line wins, but a reply with text outranks a finished task's message
// whatever their order. A line that is not JSON, or a carriage return before the line feed, must
// not stop the walk.
TEST(TranscriptTail, NewestReplyBeatsAnyFinishedTaskMessage) {
  struct Case {
    std::string tail;
    std::optional<std::string> line;
  } cases[] = {
      {kClaudeReply + "\n", "Done: tests green"},
      // A newer task_complete does not beat an older reply.
      {R"({"type":"response_item","payload":{"role":"assistant","type":"message","content":[{"type":"output_text","text":"codex says"}]}})"
       "\n" R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"finished"}})",
       "codex says"},
      {R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"older"}})"
       "\n" R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"newest"}})" "\r\nnot json",
       "newest"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  \n\t"}]}})", std::nullopt},
      // A blank first text part gives way to the next part.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n "},{"type":"text","text":"second part\nx"}]}})",
       "second part"},
      // A plain-string content is no reply; the walk goes on to the older line.
      {R"({"type":"assistant","message":{"content":"older reply"}})" "\n" +
           std::string(R"({"type":"assistant","message":{"content":"plain"}})"),
       std::nullopt},
      {kClaudeReply + "\n" + R"({"type":"assistant","message":{"content":"plain"}})", "Done: tests green"},
      {"", std::nullopt},
  };
  // The cases carry no names, so the tail itself is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(compose_tail(c.tail), c.line) << c.tail;
}

TEST(TranscriptTail, LineDropsControlsAndStopsAt160Characters) {
  // The literals are split because a hex escape swallows the hex digits after it: "\x01b" would be
  // the single character 0x1b. C2 85 encodes the control character U+0085 in two bytes, so the
  // filter has to look at decoded characters. The space before the line feed is trimmed as well.
  EXPECT_EQ(tail_line("\n \n a\x01" "b\xC2\x85" "c \nsecond"), "abc");
  // 200 two-byte letters make 400 bytes. A limit counted in bytes would stop after 80 letters
  // instead of 160.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_EQ(tail_line(wide)->size(), 320u);  // 160 two-byte characters
  // Nothing is left once the controls are gone, and that gives none rather than an empty string.
  EXPECT_EQ(tail_line("\x01\x02"), std::nullopt);
  // A tab is a control character too: it is removed, not turned into a space, so the words join.
  EXPECT_EQ(tail_line("left\tright"), "leftright");
  // The cycling letters reveal a cut that starts at the wrong place, which one repeated letter
  // would hide.
  std::string ascii;
  for (int i = 0; i < 200; ++i) ascii += static_cast<char>('a' + i % 26);
  EXPECT_EQ(tail_line(ascii), ascii.substr(0, 160));
}

TEST(TranscriptTail, ContextUseFromTheNewestUsage) {
  // For Claude the cached input counts too: the 1200 plain tokens alone would read "1k".
  EXPECT_EQ(context_use(kClaudeReply), "32k");
  const std::string codex =
      R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":50000},"model_context_window":200000}})";
  EXPECT_EQ(context_use(codex), "25%");
  // 1200 + 150000 + 2999 = 154199. Without the cache-creation figure the result would be "151k".
  EXPECT_EQ(context_use(R"({"type":"assistant","message":{"usage":{"input_tokens":1200,"cache_read_input_tokens":150000,)"
                        R"("cache_creation_input_tokens":2999}}})"),
            "154k");
  // 50000 of 272000 is 18.38 percent, shown as a whole number.
  EXPECT_EQ(context_use(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":50000},"model_context_window":272000}})"),
            "18%");
  // A usage missing a figure, or holding text, is passed over; nothing older gives none.
  EXPECT_EQ(context_use(R"({"type":"assistant","message":{"usage":{"input_tokens":1,"cache_read_input_tokens":2}}})"),
            std::nullopt);
  EXPECT_EQ(context_use(codex + "\n" + R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":"9"},"model_context_window":10}})"),
            "25%");
  // A usage written with a fraction is passed over for the older line.
  EXPECT_EQ(context_use(codex + "\n" +
                        R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":1.0},"model_context_window":2}})"),
            "25%");
  // A window of zero allows no percentage, so the line gives none instead of a division by zero.
  EXPECT_EQ(context_use(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":5},"model_context_window":0}})"),
            std::nullopt);
}

TEST(TranscriptTail, LongFileTailStartsAtALineBoundary) {
  const fs::path p = tree() / "long.jsonl";
  // The long first line puts the start of the window in the middle of the x's. Everything up to
  // their line feed is dropped, and the reply line is left whole.
  std::string body(70000, 'x');
  body += "\n" + kClaudeReply + "\n";
  write_file(p, body);
  auto t = read_tail(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kClaudeReply + "\n");
  EXPECT_EQ(read_tail(tree() / "absent.jsonl"), std::nullopt);
}

TEST(TranscriptTail, WindowBoundaryAndAWindowWithoutLineFeed) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string first = "first\n";
  // Exactly 65536 bytes: 6 for the first line and 65530 y's. One more byte in front pushes the
  // start of the file out of the window.
  const std::string exact = first + std::string(65536 - first.size(), 'y');
  // The window starts at byte 4464 of these 70000 and holds no line feed, so there is no place to
  // cut.
  const std::string huge(70000, 'z');
  const Case cases[] = {
      {"exact.jsonl", exact, exact},                                   // read whole, first line kept
      {"over.jsonl", "x" + exact, std::string(65536 - first.size(), 'y')},  // its partial first line lost
      {"huge.jsonl", huge, huge.substr(huge.size() - 65536)},          // no line feed: kept whole
  };
  for (const auto& c : cases) {
    write_file(tree() / c.name, c.body);
    auto t = read_tail(tree() / c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.want) << c.name;
  }
  // A tail that is only a fragment of one line holds no JSON, and both parsers must answer none
  // for it.
  const auto huge_tail = read_tail(tree() / "huge.jsonl");
  EXPECT_EQ(compose_tail(*huge_tail), std::nullopt);
  EXPECT_EQ(context_use(*huge_tail), std::nullopt);
}

TEST(TranscriptTail, PathsClassifyByTheirHarnessRoot) {
  const fs::path projects = tree() / "projects", codex = tree() / "codex";
  // The trailing slash checks that a root ending in a separator still matches. CODEX_HOME is the
  // parent of the Codex root, which adds `sessions`.
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string() + "/"}, {"CODEX_HOME", codex.string()}});
  using R = std::optional<std::pair<std::string, fs::path>>;
  // The root itself gives none, like a path outside it, since nothing would remain as the relative
  // path.
  const std::pair<fs::path, R> cases[] = {
      {projects / "-work-x" / "a.jsonl", R{{"claude", fs::path("-work-x/a.jsonl")}}},
      {codex / "sessions" / "2026" / "r.jsonl", R{{"codex", fs::path("2026/r.jsonl")}}},
      {tree() / "projectsx" / "a.jsonl", std::nullopt},  // a sibling sharing a prefix
      {codex / "a.jsonl", std::nullopt},                 // beside the sessions, not in them
      {projects, std::nullopt},
      {tree() / "elsewhere.jsonl", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(classify_transcript_path(path), want) << path;
}

TEST(TranscriptTail, ReaderFindsTranscriptsByIdAndRescansAtMostPerInterval) {
  const fs::path projects = tree() / "claude-projects", codex = tree() / "codex";
  // The settings path names a file that is not created, which keeps the lookup off the machine's
  // own settings.
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                         {"CODEX_HOME", codex.string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (tree() / "none.toml").string()}});
  write_file(projects / "-work-x" / "abc-1.jsonl", kClaudeReply + "\n");
  const std::string rollout_id = "0123456789abcdef0123456789abcdef0123";
  // A Codex file name ends with the id after a date, while the stem of a Claude file is the id
  // alone.
  write_file(codex / "sessions" / "2026" / "12" / ("rollout-2026-12-29-" + rollout_id + ".jsonl"),
             R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"rolled"}})");
  write_file(tree() / "given.jsonl", R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"given"}})");

  // An hour outlasts the test, so a second scan could only mean that the interval was ignored.
  TailReader reader(1h);
  auto [tails, ctx] = reader.tails_and_ctx({{"abc-1", std::nullopt},
                                            {rollout_id, std::nullopt},
                                            {"zz-not-hex", std::nullopt},
                                            {"ffff", (tree() / "given.jsonl").string()}});
  // "zz-not-hex" is absent because z is no hex digit. "ffff" is read from the path given with it.
  EXPECT_EQ(tails, (TextMap{{"abc-1", "Done: tests green"}, {rollout_id, "rolled"}, {"ffff", "given"}}));
  // The two task_complete files hold no usage, so they have a line but no context entry.
  EXPECT_EQ(ctx, (TextMap{{"abc-1", "32k"}}));
  // One scan serves all the ids that came without a path.
  EXPECT_EQ(reader.scans(), 1u);
  // Known paths need no rescan; a still-missing id waits for the interval.
  (void)reader.tails_and_ctx({{"abc-1", std::nullopt}});
  EXPECT_EQ(reader.scans(), 1u);
  (void)reader.tails_and_ctx({{"abc-1", std::nullopt}, {"dead", std::nullopt}});
  EXPECT_EQ(reader.scans(), 1u);
  // With a zero interval each call that has an unresolved id may scan, so two calls make two
  // scans.
  TailReader eager(0ms);
  (void)eager.tails_and_ctx({{"dead", std::nullopt}});
  (void)eager.tails_and_ctx({{"dead", std::nullopt}});
  EXPECT_EQ(eager.scans(), 2u);
}

TEST(TranscriptTail, RescansFollowTheReadersClock) {
  const fs::path projects = tree() / "p";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                         {"CODEX_HOME", (tree() / "c").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (tree() / "none.toml").string()}});
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The lambda captures `now` by reference, so adding to it moves the reader's clock without
  // sleeping.
  TailReader reader(10s, [&] { return now; });
  (void)reader.texts({{"dead", std::nullopt}});
  now += 9s;
  (void)reader.texts({{"dead", std::nullopt}});
  EXPECT_EQ(reader.scans(), 1u);
  // This makes exactly 10 seconds since the first scan, and reaching the interval is enough.
  now += 1s;
  (void)reader.texts({{"dead", std::nullopt}});
  EXPECT_EQ(reader.scans(), 2u);

  // A known path that stops being readable is forgotten and found anew where it moved.
  write_file(projects / "a" / "beef.jsonl", kClaudeReply + "\n");
  now += 10s;
  EXPECT_EQ(reader.texts({{"beef", std::nullopt}}).count("beef"), 1u);
  fs::rename(projects / "a", projects / "b");
  EXPECT_EQ(reader.texts({{"beef", std::nullopt}}).count("beef"), 0u);  // within the interval: no rescan
  // The failed read dropped the old path, so the id is unresolved again and this call makes the
  // fourth scan.
  now += 10s;
  EXPECT_EQ(reader.texts({{"beef", std::nullopt}}).count("beef"), 1u);
  EXPECT_EQ(reader.scans(), 4u);
  // An unreadable given path falls back to the known one without a rescan.
  EXPECT_EQ(reader.texts({{"beef", (tree() / "gone.jsonl").string()}}).count("beef"), 1u);
  EXPECT_EQ(reader.scans(), 4u);
}

TEST(TranscriptTail, LocatorMatchesStemsExactlyAndIgnoresMalformedIds) {
  const fs::path projects = tree() / "p", codex = tree() / "c";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                         {"CODEX_HOME", codex.string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (tree() / "none.toml").string()}});
  const std::string long_id(65, 'a');
  write_file(projects / "x" / (long_id + ".jsonl"), "{}");
  write_file(projects / "x" / "ABCD.jsonl", "{}");
  write_file(projects / "x" / "deep" / "er" / "still" / "cafe.jsonl", "{}");  // four levels below the root
  const std::string rid = "11111111-2222-3333-4444-555555555555";
  write_file(codex / "sessions" / "2026" / "12" / "30" / ("rollout-2026-12-30T10-00-00-" + rid + ".jsonl"), "{}");
  // Three ids miss for different reasons: one is a byte over the 64 allowed, "abcd" differs in
  // case from ABCD.jsonl, and cafe.jsonl lies too deep. The repeated id gives one entry.
  const auto found = find_transcripts({long_id, "abcd", "cafe", rid, rid});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(rid), codex / "sessions" / "2026" / "12" / "30" / ("rollout-2026-12-30T10-00-00-" + rid + ".jsonl"));
  // Upper-case digits are valid and the file is within reach, so the miss above came from the case
  // alone.
  EXPECT_EQ(find_transcripts({"ABCD"}).count("ABCD"), 1u);
}

}  // namespace
}  // namespace jiv::transcript_tail
