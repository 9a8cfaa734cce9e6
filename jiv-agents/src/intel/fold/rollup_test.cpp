/*
 * Checks the rollup cache, which stores for each transcript a byte offset and the totals gathered
 * up to it, so that a later fold reads just the appended part. Helpers build transcript, journal
 * and bus lines; RollupRuns folds one transcript repeatedly, handing the same in-memory store from
 * run to run, while RollupFoldAll drives the whole fold against files on disk. The tests go from
 * one entry's reuse, through the tail read and the row built from an entry, to the cache's text,
 * its file and its lock. Much of it rests on one rule: a row built from a resumed entry must equal
 * the row from reading the transcript in full.
 */
#include "intel/fold/rollup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "intel/fold/driver.h"
#include "intel/fold/fold.h"
#include "os/file_lock/file_lock.h"

namespace jiv::intel_rollup {
namespace {

namespace fs = std::filesystem;
using intel::FoldCtx;
using intel::SessionRow;
using json_text::Json;

constexpr std::uint64_t kRuT0 = 1740830400;  // 2025-03-01T12:00:00Z
// The same instant in milliseconds. Transcript stamps are built from seconds, while submits and an
// entry's times are in milliseconds, so expected values start from this one.
constexpr std::int64_t kRuMs0 = static_cast<std::int64_t>(kRuT0) * 1000;

// Gives a UTC stamp, with a fraction when `ms` is not 0. The first 19 characters, such as
// 2025-03-01T12:00:00, are kept and the fraction goes before a new Z, so 999 gives
// 2025-03-01T12:00:00.999Z. `ms` belongs in 0 to 999.
std::string ru_stamp(std::uint64_t secs, int ms = 0) {
  std::string s = time_text::rfc3339_like_from_secs(secs);
  if (ms == 0) return s;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", ms);
  return s.substr(0, 19) + frac + "Z";
}

// The line feed matters: the tail pass takes a row only once its line has ended, so a row built
// without it would stay unread.
std::string ru_line(const Json& row) { return json_text::compact_dumps(row, false) + "\n"; }

// A user turn. Passing nullopt for `at` leaves the timestamp key out altogether, which is how the
// tests make an untimed turn.
std::string ru_user(const std::string& text, std::optional<std::uint64_t> at, int ms = 0) {
  Json row = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  if (at) row["timestamp"] = ru_stamp(*at, ms);
  return ru_line(row);
}

// An assistant message with one text block unless `content` is given. The usage is the same for
// each message, so expected token sums are multiples: two different ids give 6 input, 8 output and
// 10 cache read.
std::string ru_assistant(const std::string& id, std::uint64_t at, Json content = nullptr) {
  if (content.is_null()) content = Json::array({{{"type", "text"}, {"text", "ok"}}});
  return ru_line({{"type", "assistant"},
                  {"timestamp", ru_stamp(at)},
                  {"message",
                   {{"id", id},
                    {"role", "assistant"},
                    {"content", content},
                    {"usage", {{"input_tokens", 3}, {"output_tokens", 4}, {"cache_read_input_tokens", 5}}}}}});
}

// A message holding one Edit call that replaces the two lines a, b with the three lines a, c, d.
// The call's id is the message id behind "t-", the form ru_failed_result points back to.
std::string ru_edit(const std::string& id, std::uint64_t at) {
  return ru_assistant(id, at,
                      Json::array({{{"type", "tool_use"},
                                    {"id", "t-" + id},
                                    {"name", "Edit"},
                                    {"input", {{"file_path", "/w/src/main.rs"}, {"old_string", "a\nb"}, {"new_string", "a\nc\nd"}}}}}));
}

// The failed result of the tool call made by the message `id`. Pass the id given to ru_edit, or
// the result names a call the transcript does not hold.
std::string ru_failed_result(const std::string& id, std::uint64_t at) {
  return ru_line({{"type", "user"},
                  {"timestamp", ru_stamp(at)},
                  {"message",
                   {{"role", "user"},
                    {"content", Json::array({{{"type", "tool_result"},
                                              {"tool_use_id", "t-" + id},
                                              {"is_error", true},
                                              {"content", "Exit code 1\nerror: build failed"}}})}}}});
}

// A journal row for one operator submit. Its ts text is the same in each row, so tests place a
// submit in time through submit_ms and tie it to a transcript through harness_session.
std::string ru_submit(const std::string& session, std::int64_t at_ms) {
  return R"({"ts":"2025-03-01T12:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1",)"
         R"("pane":"%3","via":"pane","resolution":"ok","harness_session":")" +
         session + R"(","submit_ms":)" + std::to_string(at_ms) + "}}\n";
}

// A bus message. `to` fills meta.to_session, the session it was meant for, while the row's own
// "to" stays "w". Two rows with one body can thus be addressed to different sessions.
std::string ru_bus_row(const std::string& id, const std::string& body, const std::string& to) {
  return ru_line({{"id", id},
                  {"ts", ru_stamp(kRuT0 + 5)},
                  {"from", "lead"},
                  {"to", "w"},
                  {"body", body},
                  {"from_session", "LEAD"},
                  {"meta", {{"to_session", to}}}});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// fold sees the bytes. It creates no directories, so the parent must exist already.
void ru_append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// One transcript folded run after run, each run with a witness read afresh from
// the journal, as `intel` runs do.
struct RollupRuns {
  // Declared first because the journal and both sources are initialised from it, and members are
  // initialised in the order they are declared.
  fs::path root = testing::tree() / "rollup";
  fs::path journal = root / "events.jsonl";
  transcript_source::ClaudeSource claude{root / "projects"};
  transcript_source::CodexSource codex{root / "codex"};
  FoldCtx ctx;
  // Holds the entries between runs. run() lends it to the context and takes it back, so in most
  // tests nothing passes through the cache file.
  RollupStore store;

  // Puts the clock 100,000 seconds after kRuT0, later than any stamp the tests write, and starts
  // with an empty journal, so no turn can bind until a test adds submits.
  RollupRuns() {
    ctx.now = kRuT0 + 100000;
    store.path = root / "intel" / "rollups.json";
    testing::write_file(journal, "");
  }
  fs::path transcript(const std::string& session = "S1") const { return root / "projects" / "-w" / (session + ".jsonl"); }
  // Replaces the bus file and loads the index at once. Unlike the witness, the index is not read
  // again by later runs, so call this before the runs that should see the mail.
  void bus(const std::string& lines) {
    testing::write_file(root / "bus" / "messages.jsonl", lines);
    ctx.bus = provenance::BusIndex::load(root / "bus" / "messages.jsonl");
  }
  // The size is read at the moment of the call, so a file must be listed after an append for the
  // fold to be told of its new length. The error code form keeps a missing file from throwing.
  transcript_source::SessionFile listed(const fs::path& p, const std::string& session) const {
    std::error_code ec;
    return {p, session, kRuT0, fs::file_size(p, ec)};
  }
  // The cast gives both arms of the conditional a common type, since neither source converts to
  // the other. A name other than "codex" gives the Claude source.
  const transcript_source::TranscriptSource& source(const std::string& harness) const {
    return harness == "codex" ? static_cast<const transcript_source::TranscriptSource&>(codex) : claude;
  }
  // A run with the cache.
  SessionRow run(const fs::path& p, const std::string& session = "S1", const std::string& harness = "claude") {
    // Binding marks submits as used, as bound() shows, so a witness left from the run before would
    // not offer them all again. Loading it here also picks up submits written since.
    ctx.witness = operator_witness::SubmitIndex::load(journal);
    ctx.rollups = std::move(store);
    SessionRow r = intel::fold_session(harness, listed(p, session), source(harness), ctx);
    // Moving out of the optional leaves it engaged with an emptied store. The reset that follows
    // is needed so that a later full() runs with no cache in the context.
    store = std::move(*ctx.rollups);
    ctx.rollups.reset();
    return r;
  }
  // The same transcript read in full, with a witness of its own.
  SessionRow full(const fs::path& p, const std::string& session = "S1", const std::string& harness = "claude") {
    // The context holds no store here, so the transcript is read from its start. The result is the
    // yardstick for the rows that run() builds from an entry.
    ctx.witness = operator_witness::SubmitIndex::load(journal);
    return intel::fold_session(harness, listed(p, session), source(harness), ctx);
  }
  // Throws when the path has no entry, which fails the test. The reference points into the store,
  // so a test that compares with an earlier state must copy the entry first.
  const RollupEntry& entry(const fs::path& p) const { return store.entries.at(p.string()); }
};

// Rows are compared as their JSON text, which covers all the fields written there at once and
// prints readably when two rows differ.
std::string ru_row_text(const SessionRow& r) { return json_text::compact_dumps(intel::session_row_json(r), false); }

// ---- Entry check -------------------------------------------------------------

TEST(RollupEntryCheck, ReusedWhileTheHeadHoldsAndRestartedOtherwise) {
  // Follows one entry through an append, which must keep it, and through two rewrites, which must
  // drop it and fold the new file from byte 0.
  RollupRuns f;
  const fs::path p = f.transcript();
  // The first fold sees 100 bytes: that many are its head for life.
  std::string first = ru_user("q", kRuT0);
  // The sizes are unsigned, so a row of 100 bytes or more would wrap the subtraction below.
  // Staying under 99 also leaves room for at least one space and the line feed.
  ASSERT_LT(first.size(), 99u);
  // The row already ends in a line feed, so the padding forms a second line of spaces. It is whole
  // and therefore taken, but counts as no turn.
  first += std::string(100 - first.size() - 1, ' ') + "\n";
  ASSERT_EQ(first.size(), 100u);
  testing::write_file(p, first);
  f.run(p);
  // The file is shorter than kHeadCap, so the head is all of its 100 bytes, and the offset stands
  // at the end of the last whole line.
  EXPECT_EQ(f.entry(p).head_len, 100u);
  EXPECT_EQ(f.entry(p).offset, 100u);
  const std::string grown = ru_user("second question", kRuT0 + 10) + ru_user("third question", kRuT0 + 20);
  ru_append(p, grown);
  SessionRow r = f.run(p);
  // The file is longer now, yet the head stays at 100 bytes. Appending does not change those
  // bytes, so their hash still matches; hashing a longer head would break the match after each
  // append.
  EXPECT_EQ(f.entry(p).head_len, 100u);
  EXPECT_EQ(f.entry(p).offset, 100u + grown.size());
  // One turn carried in the entry plus two from the appended part. With an empty journal none of
  // them can bind, so all three count as unknown.
  EXPECT_EQ(r.counters["unknown"], 3u);

  struct Case {
    const char* what;
    std::string text;       // the file now
    std::uint64_t unknown;  // turns of the whole new file: it was folded from its start
  };
  // The first text is shorter than the stored offset, so its size gives it away. The second is
  // longer, so only the changed head, Q for q, can tell. Resuming there would land among the 5000
  // spaces and add the last two turns to the stored three, giving 5 instead of 3.
  const Case cases[] = {
      {"shrunk below the offset", ru_user("rewritten", kRuT0), 1},
      {"head changed while growing", ru_user("Q", kRuT0) + std::string(5000, ' ') + "\n" + grown, 3},
  };
  for (const auto& c : cases) {
    testing::write_file(p, first);
    // Each case begins with no entry, so the 100-byte head is fixed again by the first fold and
    // not left over from the case before.
    f.store.entries.clear();
    f.run(p);
    ru_append(p, grown);
    f.run(p);
    // Makes sure the rewrite below meets an entry with the short head, the state that both cases
    // are about.
    ASSERT_EQ(f.entry(p).head_len, 100u) << c.what;
    testing::write_file(p, c.text);
    r = f.run(p);
    EXPECT_EQ(r.counters["unknown"], c.unknown) << c.what;
    // A restarted entry takes its head anew from the file as it is now: the whole of the short
    // text, and kHeadCap bytes of the one with more than 5000.
    EXPECT_EQ(f.entry(p).head_len, std::min<std::uint64_t>(c.text.size(), kHeadCap)) << c.what;
    EXPECT_EQ(f.entry(p).offset, c.text.size()) << c.what;
  }
}

TEST(RollupEntryCheck, AnUnreadableHeadGivesAnEmptyRowAndKeepsTheStoredEntry) {
  RollupRuns f;
  const fs::path p = f.transcript();
  testing::write_file(p, ru_user("question", kRuT0));
  f.run(p);
  // A copy, because the store is about to be moved and the check at the end needs the entry as it
  // was before the failing fold.
  const RollupEntry kept = f.entry(p);
  // The path now names a directory: its head cannot be read.
  fs::remove(p);
  fs::create_directories(p);
  // Built by hand so the size lies 10 bytes past the stored offset. The file then looks grown and
  // not shrunk, and the head read is the step that fails.
  transcript_source::SessionFile file{p, "S1", kRuT0, kept.offset + 10};
  // The same hand-over as in run(), written out because run() would list the path itself and
  // replace the size chosen above.
  f.ctx.rollups = std::move(f.store);
  SessionRow r = intel::fold_session("claude", file, f.claude, f.ctx);
  f.store = std::move(*f.ctx.rollups);
  // Nothing from the stored entry leaks into the row: it has no turns and no start. The entry
  // itself stays, so a passing read failure does not throw away what was already folded.
  EXPECT_EQ(r.counters["unknown"], 0u);
  EXPECT_EQ(r.started, std::nullopt);
  EXPECT_EQ(f.entry(p), kept);
}

// ---- Tail pass ---------------------------------------------------------------

TEST(RollupTailPass, OnlyWholeLinesAreTakenAndAHalfLineWaits) {
  // The second row arrives in three parts: 10 bytes, then 5, then the rest with its line feed. The
  // offset must stay at the end of the first row until that line feed is there, so the next run
  // reads the row again from its beginning.
  RollupRuns f;
  const fs::path p = f.transcript();
  const std::string one = ru_user("one", kRuT0);
  const std::string two = ru_user("two", kRuT0 + 1);
  testing::write_file(p, one + two.substr(0, 10));
  EXPECT_EQ(f.run(p).counters["unknown"], 1u);
  EXPECT_EQ(f.entry(p).offset, one.size());
  ru_append(p, two.substr(10, 5));  // still no line feed
  EXPECT_EQ(f.run(p).counters["unknown"], 1u);
  EXPECT_EQ(f.entry(p).offset, one.size());
  ru_append(p, two.substr(15));
  EXPECT_EQ(f.run(p).counters["unknown"], 2u);
  // A run with nothing appended: the count comes from the entry alone and stays at 2, so the
  // completed line was not taken twice.
  EXPECT_EQ(f.run(p).counters["unknown"], 2u);
  EXPECT_EQ(f.entry(p).offset, one.size() + two.size());
}

// A line with no line feed normally waits, but one that fills the buffer could never be completed
// there, so the pass must take it in a piece to get on. At kTailBuffer bytes it is taken; one byte
// less and the offset stays 0.
TEST(RollupTailPass, ALineLongerThanTheBufferIsCutOnlyWhenAWholeBufferRemains) {
  struct Case {
    std::uint64_t size;    // bytes of one line with no line feed
    std::uint64_t offset;  // where the pass stops
  };
  const Case cases[] = {
      {9 * 1024 * 1024, kTailBuffer},  // 8 MiB taken in one piece, the last 1 MiB waits
      {kTailBuffer, kTailBuffer},
      {kTailBuffer - 1, 0},
      {5 * 1024 * 1024, 0},
  };
  for (const auto& c : cases) {
    // A fresh store for each size, so no offset carries over from the case before.
    RollupRuns f;
    const fs::path p = f.transcript();
    // The bytes are not JSON, so no turn can come of them; what the test looks at is how far the
    // offset moved.
    testing::write_file(p, std::string(c.size, 'x'));
    f.run(p);
    EXPECT_EQ(f.entry(p).offset, c.offset) << c.size;
  }
}

// One bad byte must not cost the whole turn: the line still has to parse and be counted.
TEST(RollupTailPass, InvalidUtf8IsReplacedBeforeTheLineIsRead) {
  RollupRuns f;
  const fs::path p = f.transcript();
  std::string line = ru_user("caf\xC3\xA9 au lait", kRuT0);
  // Swaps the two bytes of the accented letter for 0xFF, which cannot occur in UTF-8. This needs
  // ru_line to write the letter as raw bytes; were it escaped, find would miss it and replace
  // would throw.
  line.replace(line.find("\xC3\xA9"), 2, "\xFF");
  testing::write_file(p, line);
  EXPECT_EQ(f.run(p).counters["unknown"], 1u);
}

TEST(RollupTailPass, TokensReplacedKeptOrAddedByTheSourcesMode) {
  // A Codex token_count event. Its numbers are the running total for the session so far, not the
  // cost of one message.
  auto codex_total = [](std::uint64_t at, int input, int output) {
    return ru_line({{"timestamp", ru_stamp(at)},
                    {"type", "event_msg"},
                    {"payload",
                     {{"type", "token_count"},
                      {"info", {{"total_token_usage", {{"input_tokens", input}, {"output_tokens", output}}}}}}}});
  };
  auto codex_user = [](std::uint64_t at, const std::string& text) {
    return ru_line({{"timestamp", ru_stamp(at)},
                    {"type", "response_item"},
                    {"payload",
                     {{"type", "message"},
                      {"role", "user"},
                      {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}}});
  };
  // With running totals, adding would count the early tokens twice: 10 and then 30 must give 30,
  // not 40. A pass that meets no total has nothing to replace the stored one with and must not
  // reset it to 0.
  RollupRuns f;
  const fs::path rollout = f.root / "codex" / "rollout-C1.jsonl";
  testing::write_file(rollout, codex_user(kRuT0, "go") + codex_total(kRuT0 + 1, 10, 5));
  f.run(rollout, "C1", "codex");
  EXPECT_EQ(f.entry(rollout).tokens, (session_activity::Tokens{10, 5, 0, 0}));
  ru_append(rollout, codex_user(kRuT0 + 2, "more"));  // no running total in this pass: kept
  EXPECT_EQ(*f.run(rollout, "C1", "codex").tokens, (session_activity::Tokens{10, 5, 0, 0}));
  ru_append(rollout, codex_total(kRuT0 + 3, 30, 9));  // a later total replaces
  EXPECT_EQ(*f.run(rollout, "C1", "codex").tokens, (session_activity::Tokens{30, 9, 0, 0}));

  // Claude's usage belongs to one message, so here the passes must be summed. Replacing would
  // leave 3, 4, 5 after the second run instead of 6, 8, 10.
  const fs::path p = f.transcript();
  testing::write_file(p, ru_assistant("m1", kRuT0));
  f.run(p);
  ru_append(p, ru_assistant("m2", kRuT0 + 1));
  EXPECT_EQ(*f.run(p).tokens, (session_activity::Tokens{6, 8, 10, 0}));  // each run's usage added
}

// One message can span several lines that repeat its id and usage. The entry remembers the latest
// ids so that such a repeat is recognised even when it falls into the next run.
TEST(RollupTailPass, RecentMessageIdsAreCappedAndNeverCountedTwiceAcrossRuns) {
  RollupRuns f;
  const fs::path p = f.transcript();
  std::string text;
  for (int i = 0; i < 70; ++i) text += ru_assistant("m" + std::to_string(i), kRuT0 + i);
  text += ru_assistant("m69", kRuT0 + 70);  // the same message on the next line
  testing::write_file(p, text);
  f.run(p);
  const auto& ids = f.entry(p).recent_message_ids;
  // Seventy ids, m0 to m69, went in and the oldest six were dropped. With m6 first and m69 last,
  // 64 remain.
  ASSERT_EQ(ids.size(), kRecentIds);
  EXPECT_EQ(ids.front(), "m6");
  EXPECT_EQ(ids.back(), "m69");
  // There are 71 lines but 70 messages: the repeated m69 adds no usage, so the input is 210 and
  // not 213.
  EXPECT_EQ(f.entry(p).tokens.input, 70u * 3);
  // The repeated line is left out of the tokens but not out of the times: the last assistant time
  // is that of the repeat, 70 seconds after kRuT0.
  EXPECT_EQ(f.entry(p).last_assistant_ms, (kRuMs0 + 70'000));
  // The next run starts with the same message: neither its id nor its usage again.
  ru_append(p, ru_assistant("m69", kRuT0 + 71) + ru_assistant("m70", kRuT0 + 72));
  f.run(p);
  EXPECT_EQ(f.entry(p).recent_message_ids.size(), kRecentIds);
  // Only m70 was new. Had m69 been stored a second time, the place before m70 would still read
  // m69, so the token sum of 71 times 3 is the check that it was not counted again.
  EXPECT_EQ(f.entry(p).recent_message_ids.back(), "m70");
  EXPECT_EQ(f.entry(p).recent_message_ids[kRecentIds - 2], "m69");
  EXPECT_EQ(f.entry(p).tokens.input, 71u * 3);
}

TEST(RollupTailPass, RelayIdsFoundInOnePassStayDeliveredLater) {
  RollupRuns f;
  // The second body has spaces around it and the fourth has the same body as the first but is
  // meant for another session. They check that matching ignores outer spaces and that mail for
  // others stays out.
  f.bus(ru_bus_row("mail-1", "please rebase onto main", "S1") + ru_bus_row("mail-2", "  look at ci  ", "S1") +
        ru_bus_row("mail-3", "never mentioned", "S1") + ru_bus_row("mail-4", "please rebase onto main", "OTHER"));
  const fs::path p = f.transcript();
  // This turn names its mail by id in brackets. The next one, "look at ci", carries no id and has
  // to be matched by its text.
  testing::write_file(p, ru_user("[mail-1] please rebase onto main", kRuT0 + 10));
  SessionRow r = f.run(p);
  EXPECT_EQ(f.entry(p).relay_ids, std::vector<std::string>{"mail-1"});
  ru_append(p, ru_user("look at ci", kRuT0 + 20));
  r = f.run(p);
  EXPECT_EQ(f.entry(p).relay_ids, (std::vector<std::string>{"mail-1", "mail-2"}));
  // This pass finds no mail at all, so both deliveries in the final row have to come from the ids
  // stored in the entry.
  ru_append(p, ru_user("unrelated", kRuT0 + 30));
  r = f.run(p);
  // Three facets and not four, since mail-4 went to another session. Mail that was not seen is
  // still listed, marked as not delivered.
  ASSERT_EQ(r.relay.size(), 3u);
  for (const auto& facet : r.relay) EXPECT_EQ(facet.delivered, facet.id != "mail-3") << facet.id;
}

// ---- Row from an entry ---------------------------------------------------------

TEST(RollupRow, TheSameRowAsAFullReadRunAfterRun) {
  struct Case {
    const char* what;
    std::string harness;
    std::vector<std::string> pieces;  // appended one per run
    std::string submits;
    std::string bus;
  };
  const std::string c_user = R"({"timestamp":")";
  // The outer envelope that Codex rows share: a stamp, a type and a payload.
  auto codex_line = [](std::uint64_t at, Json payload, const char* type) {
    return ru_line({{"timestamp", ru_stamp(at)}, {"type", type}, {"payload", payload}});
  };
  auto codex_user = [&](std::uint64_t at, const std::string& text) {
    return codex_line(at,
                      {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}},
                      "response_item");
  };
  auto codex_total = [&](std::uint64_t at, int input, int output) {
    return codex_line(at, {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", input}, {"output_tokens", output}}}}}},
                      "event_msg");
  };
  // The pieces are cut so that related lines fall into different runs. The edit m2 is in the first
  // piece and its failed result in the second, and the abort in the Codex case arrives without a
  // token total, so the stored one must survive. The three submits lie 1, 0.5 and 1 seconds before
  // the turns at 100, 200 and 400.
  const Case cases[] = {
      {"operator turns, a command, mail, tools and errors",
       "claude",
       {ru_assistant("m1", kRuT0) + ru_user("please look at the build", kRuT0 + 100) + ru_edit("m2", kRuT0 + 110),
        ru_failed_result("m2", kRuT0 + 111) + ru_user("<command-name>/compact</command-name>", kRuT0 + 200) +
            ru_user("[mail-1] rebase please", kRuT0 + 210),
        ru_assistant("m3", kRuT0 + 300) + ru_user("[cache-keepalive] ping", kRuT0 + 301) +
            ru_user("and the tests", kRuT0 + 400) + ru_user("untimed", std::nullopt) +
            ru_user("[Request interrupted by user]", kRuT0 + 401) + "not json\n"},
       ru_submit("S1", kRuMs0 + 99'000) + ru_submit("S1", kRuMs0 + 199'500) + ru_submit("S1", kRuMs0 + 399'000),
       ru_bus_row("mail-1", "rebase please", "S1") + ru_bus_row("mail-2", "never seen", "S1")},
      {"a codex rollout with running totals and an aborted turn",
       "codex",
       {codex_line(kRuT0, {{"id", "C1"}, {"cwd", "/w"}}, "session_meta") + codex_user(kRuT0 + 1, "fix the build") +
            codex_total(kRuT0 + 2, 10, 5),
        codex_user(kRuT0 + 40, "please rebase") + codex_total(kRuT0 + 50, 30, 9),
        codex_line(kRuT0 + 51, {{"type", "turn_aborted"}}, "event_msg")},
       "",
       ru_bus_row("mail-9", "please rebase", "S1")},
      {"keepalives only", "claude", {ru_user("[cache-keepalive] a", kRuT0), ru_user("[cache-keepalive] b", kRuT0 + 9)}, "", ""},
  };
  for (const auto& c : cases) {
    RollupRuns f;
    f.bus(c.bus);
    testing::write_file(f.journal, c.submits);
    const fs::path p = c.harness == "codex" ? f.root / "codex" / "rollout-S1.jsonl" : f.transcript();
    // Creates the file and its directory before the first append, as ru_append makes no
    // directories.
    testing::write_file(p, "");
    SessionRow incremental;
    for (const auto& piece : c.pieces) {
      ru_append(p, piece);
      incremental = f.run(p, "S1", c.harness);
    }
    // Read once in full, after the last piece. Only the last incremental row is compared, since
    // the earlier ones saw a shorter file.
    const SessionRow whole = f.full(p, "S1", c.harness);
    EXPECT_EQ(ru_row_text(incremental), ru_row_text(whole)) << c.what;
    // One run over the whole file gives it too.
    f.store.entries.clear();
    EXPECT_EQ(ru_row_text(f.run(p, "S1", c.harness)), ru_row_text(whole)) << c.what;
  }
}

// The submit may reach the journal after the turn was folded. Turns that could still bind are
// therefore kept in the entry and matched anew in each run, as the second run here has no new
// transcript bytes to read.
TEST(RollupRow, AWaitingTurnBindsOnceItsSubmitIsRecorded) {
  RollupRuns f;
  const fs::path p = f.transcript();
  testing::write_file(p, ru_assistant("m1", kRuT0) + ru_user("why is ci red", kRuT0 + 60) +
                             ru_user("<command-name>/clear</command-name>", kRuT0 + 90));
  SessionRow r = f.run(p);
  EXPECT_EQ(r.counters["operator"], 0u);
  // The question counts as unknown while no submit vouches for it. The command is known from its
  // text and has its own label from the start.
  EXPECT_EQ(r.counters["unknown"], 1u);
  EXPECT_EQ(r.counters["harness_command_invocation"], 1u);
  EXPECT_TRUE(r.response_s.empty());
  // The submits reach the journal after the first run.
  testing::write_file(f.journal, ru_submit("S1", kRuMs0 + 59'000) + ru_submit("S1", kRuMs0 + 89'000));
  r = f.run(p);
  EXPECT_EQ(r.counters["operator"], 1u);
  EXPECT_EQ(r.counters["unknown"], 0u);
  EXPECT_EQ(r.counters["harness_command_invocation"], 1u);  // bound or not
  EXPECT_EQ(r.operator_turns, std::vector<std::string>{ru_stamp(kRuT0 + 60)});
  // The reply time runs from the assistant message at kRuT0 to the turn 60 seconds later. It
  // appears only now because an unbound turn gives none.
  EXPECT_EQ(r.response_s, std::vector<std::uint64_t>{60});
  // The command used up a submit as well, though its label did not change. Were it left out, its
  // submit would stay free for some other turn.
  EXPECT_EQ(f.ctx.witness.bound(), 2u);
}

TEST(RollupRow, LabelCountsHoldEverySeventeenLabelsInAscendingOrder) {
  RollupRuns f;
  const fs::path p = f.transcript();
  testing::write_file(p, "");
  // The full set of labels in byte order, the order in which the row's counters are walked below.
  // A new label needs its place here too.
  const std::vector<std::string> order = {
      "harness_bash_echo", "harness_command_invocation", "harness_compaction_preamble", "harness_interrupt_marker",
      "harness_loop_wakeup", "harness_skill_body", "harness_stop_hook", "harness_synthetic", "keepalive", "operator",
      "relay_bus_row", "relay_cross_session", "relay_jiv_mail", "relay_native_peer", "relay_task_notification",
      "relay_teammate_message", "unknown"};
  struct Case {
    Counts counters;
    std::map<std::string, std::uint64_t> shown;  // the labels not 0
  };
  // The second case mixes in keys that are no labels: "operators" is one letter too long, "relay"
  // is just a prefix, and one is empty. They may stand in a stored entry but must not reach the
  // row.
  const Case cases[] = {
      {{}, {}},
      {{{"unknown", 2}, {"operators", 9}, {"relay", 4}, {"", 1}, {"keepalive", 3}}, {{"keepalive", 3}, {"unknown", 2}}},
      {{{"harness_bash_echo", 1}, {"relay_teammate_message", 7}}, {{"harness_bash_echo", 1}, {"relay_teammate_message", 7}}},
  };
  for (const auto& c : cases) {
    RollupEntry e;
    e.counters = c.counters;
    // Builds the row straight from a made-up entry, so counters can be tried that no transcript
    // would produce.
    SessionRow r = build_row("claude", f.listed(p, "S1"), e, "", f.ctx);
    std::vector<std::string> keys;
    for (const auto& [label, n] : r.counters) {
      keys.push_back(label);
      auto want = c.shown.find(label);
      // A label absent from `shown` must still be present in the row, with a count of 0.
      EXPECT_EQ(n, want == c.shown.end() ? 0u : want->second) << label;
    }
    EXPECT_EQ(keys, order);
  }
}

TEST(RollupRow, StartedRoundsMillisecondsDown) {
  RollupRuns f;
  const fs::path p = f.transcript();
  // The turns are at 0.999 s and 61.998 s. The start is rounded down to 12:00:00, and the duration
  // comes from the milliseconds: 60.999 s gives 60. Subtracting the rounded seconds would give 61.
  testing::write_file(p, ru_user("a", kRuT0, 999) + ru_user("b", kRuT0 + 61, 998));
  SessionRow r = f.run(p);
  EXPECT_EQ(r.started, "2025-03-01T12:00:00Z");
  EXPECT_EQ(r.duration_s, 60);  // 60.999 s truncated
  RollupEntry e;
  // Division that truncates towards zero would turn -1 ms into second 0, a valid date in 1970.
  // Rounding down gives second -1, for which there is no stamp.
  e.first_ms = -1;  // before the epoch: rounded down to -1 s, outside the calendar
  e.last_ms = 5;
  r = build_row("claude", f.listed(p, "S1"), e, "", f.ctx);
  EXPECT_EQ(r.started, std::nullopt);
  // From -1 to 5 is 6 ms, which is less than a whole second.
  EXPECT_EQ(r.duration_s, 0);
}

// ---- Store ---------------------------------------------------------------------

RollupEntry ru_sample_entry() {
  // Shared by the store tests, several of which search the written text for these exact values,
  // such as "offset":120. Changing one here means changing those searches. Direct operator turns,
  // the last assistant time and the markers stay unset, so their empty forms are covered too.
  RollupEntry e;
  e.offset = 120;
  e.head_sha = std::string(64, 'a');
  e.head_len = 100;
  e.session = "S1";
  e.counters = {{"unknown", 2}, {"keepalive", 1}};
  // In order: time, whether it is a command, the previous assistant time, and the stamp. The two
  // turns between them have each optional value once present and once absent.
  e.bindable = {{kRuMs0, false, std::nullopt, "2025-03-01T12:00:00Z"}, {std::nullopt, true, 5, std::nullopt}};
  e.first_ms = kRuMs0;
  e.last_ms = kRuMs0 + 1;
  e.tool_use = 3;
  e.tokens = {1, 2, 3, 4};
  e.lines_added = 5;
  e.lines_removed = 6;
  e.tool_errors = {{"other", 1}};
  e.languages = {{"rs", 7}};
  e.aborted_turns = 1;
  e.relay_ids = {"a", "b"};
  // Deliberately not in sorted order: this list runs from oldest to newest and has to come back as
  // it was, unlike the relay ids.
  e.recent_message_ids = {"m2", "m1"};
  return e;
}

// Pins the text byte for byte. "/b.jsonl" is added first but written second, so the order comes
// from the keys, and a time that is not set is written as null and not left out.
TEST(RollupStoreText, CompactVersionFirstEntriesByKeyAndReadBack) {
  RollupCache cache;
  RollupEntry e = ru_sample_entry();
  cache.entries["/b.jsonl"] = e;
  RollupEntry small;
  small.head_sha = "x";
  small.operator_direct = {{std::nullopt, "", 9}};
  small.relay_ids = {"z", "y", "z"};  // written sorted, once each
  cache.entries["/a.jsonl"] = small;
  const std::string text = cache_json(cache);
  EXPECT_EQ(text,
            R"({"version":2,"entries":{"/a.jsonl":{"offset":0,"head_sha":"x","head_len":0,"session":"","counters":{},)"
            R"("bindable":[],"operator_direct":[{"ms":null,"ts":"","prev_assistant_ms":9}],"first_ms":null,"last_ms":null,)"
            R"("tool_use":0,"tokens":{"input":0,"output":0,"cache_read":0,"cache_write":0},"lines_added":0,)"
            R"("lines_removed":0,"tool_errors":{},"languages":{},"aborted_turns":0,"last_assistant_ms":null,)"
            R"("relay_ids":["y","z"],"recent_message_ids":[],"markers":{}},"/b.jsonl":{"offset":120,)"
            R"("head_sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","head_len":100,"session":"S1",)"
            R"("counters":{"keepalive":1,"unknown":2},"bindable":[{"ms":1740830400000,"command":false,)"
            R"("prev_assistant_ms":null,"ts":"2025-03-01T12:00:00Z"},{"ms":null,"command":true,"prev_assistant_ms":5,)"
            R"("ts":null}],"operator_direct":[],"first_ms":1740830400000,"last_ms":1740830400001,"tool_use":3,)"
            R"("tokens":{"input":1,"output":2,"cache_read":3,"cache_write":4},"lines_added":5,"lines_removed":6,)"
            R"("tool_errors":{"other":1},"languages":{"rs":7},"aborted_turns":1,"last_assistant_ms":null,)"
            R"("relay_ids":["a","b"],"recent_message_ids":["m2","m1"],"markers":{}}}})");
  auto back = read_cache(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entries.at("/b.jsonl"), e);
  // The relay ids are a set in the file, so what is read back is the sorted form and not the list
  // that was given.
  small.relay_ids = {"y", "z"};
  EXPECT_EQ(back->entries.at("/a.jsonl"), small);
}

TEST(RollupStoreText, TheReaderTakesExactlyTheFormat) {
  RollupCache cache;
  cache.entries["/t.jsonl"] = ru_sample_entry();
  const std::string good = cache_json(cache);
  // Replaces the first match in the good text. A search text that is not found fails the test, so
  // a change to the format cannot leave a case quietly checking an unedited document.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
    std::string error;  // a part of the refusal
  };
  // A key repeated in a record is refused, while a repeated key in a map of counts is accepted. In
  // the case with another key order, 13 is the length of the removed "offset":120, by which the
  // markers moved forward, and 12 is the length of "markers":{}, which is replaced with both keys.
  const Case cases[] = {
      {"markers left out", edit(R"(,"markers":{})", ""), true, ""},
      {"times left out", edit(R"("first_ms":1740830400000,"last_ms":1740830400001,)", ""), true, ""},
      {"an unknown key", edit(R"("offset":120,)", R"("offset":120,"later":[1,{"x":2}],)"), true, ""},
      {"keys in another order", edit(R"("offset":120,)", "").replace(good.find(R"("markers":{})") - 13, 12, R"("markers":{},"offset":120)"), true, ""},
      {"no offset", edit(R"("offset":120,)", ""), false, "missing field `offset`"},
      {"no bindable", edit(R"("bindable":[{"ms":1740830400000,"command":false,"prev_assistant_ms":null,"ts":"2025-03-01T12:00:00Z"},{"ms":null,"command":true,"prev_assistant_ms":5,"ts":null}],)", ""), false, "missing field `bindable`"},
      {"a bindable turn without command", edit(R"("command":false,)", ""), false, "missing field `command`"},
      {"a repeated key", edit(R"("offset":120,)", R"("offset":120,"offset":121,)"), false, "duplicate"},
      {"a negative count", edit(R"("offset":120,)", R"("offset":-1,)"), false, ""},
      {"a fractional time", edit(R"("first_ms":1740830400000)", R"("first_ms":1.5)"), false, ""},
      {"no entries", R"({"version":2})", false, "missing field `entries`"},
      {"trailing text", good + " x", false, ""},
      {"trailing white space", good + " \n", true, ""},
      {"an escaped string", edit(R"("session":"S1")", R"("session":"S\"1")"), true, ""},
      {"a map key given twice", edit(R"({"keepalive":1,"unknown":2})", R"({"unknown":1,"unknown":2})"), true, ""},
      {"a map out of order", edit(R"({"keepalive":1,"unknown":2})", R"({"unknown":2,"keepalive":1})"), true, ""},
  };
  for (const auto& c : cases) {
    auto r = read_cache(c.text);
    EXPECT_EQ(bool(r), c.reads) << c.what << ": " << (r ? "" : r.error());
    if (r && c.reads) {
      // The offset is 120 in each accepted text, even where its key was moved, so this shows that
      // the edit did not disturb the other values.
      EXPECT_EQ(r->entries.at("/t.jsonl").offset, 120u) << c.what;
    }
    if (!r && !c.error.empty()) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
    if (r) {
      // Accepted text must also yield the entry itself, not just a cache without it.
      EXPECT_EQ(r->entries.count("/t.jsonl"), 1u) << c.what;
    }
  }
}

TEST(RollupStoreText, EntriesOutOfOrderOrRepeatedAndTheTwoReadersAgreeing) {
  RollupCache cache;
  cache.entries["/a.jsonl"] = ru_sample_entry();
  RollupEntry other = ru_sample_entry();
  other.offset = 7;
  other.session = "caf\xC3\xA9";  // not plain ASCII: the general reader's
  cache.entries["/b.jsonl"] = other;
  const std::string text = cache_json(cache);
  const auto a = text.find("\"/a.jsonl\":");
  const auto b = text.find(",\"/b.jsonl\":");
  // Ends before the comma that separates the two entries, so the pieces can be joined again in
  // either order.
  const std::string a_part = text.substr(a, b - a);
  // Starts after that comma and leaves off the last two braces, which close the entries and the
  // document. Both are put back when the pieces are joined.
  const std::string b_part = text.substr(b + 1, text.size() - 2 - (b + 1));
  const std::string head = text.substr(0, a);
  auto swapped = read_cache(head + b_part + "," + a_part + "}}");
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(swapped->entries, cache.entries);
  // An entry key given twice keeps its last entry.
  auto repeated = read_cache(head + a_part + "," + b_part.substr(0, b_part.find(':')).replace(2, 1, "a") +
                             b_part.substr(b_part.find(':')) + "}}");
  // The second key was turned into "/a.jsonl" by replacing its character at index 2, behind the
  // quote and the slash. The later entry, with offset 7, must win over the one with 120.
  ASSERT_TRUE(repeated) << repeated.error();
  ASSERT_EQ(repeated->entries.size(), 1u);
  EXPECT_EQ(repeated->entries.at("/a.jsonl"), other);
  // The same document, once as written and once with white space the direct
  // reader leaves to the general one, reads alike.
  cache.entries.erase("/b.jsonl");
  // With the entry holding the accented letter removed, the text is plain ASCII, so the leading
  // space added below is what sends the second copy to the other reader.
  const std::string plain = cache_json(cache);
  auto direct = read_cache(plain);
  auto general = read_cache(" " + plain);
  ASSERT_TRUE(direct && general);
  EXPECT_EQ(direct->entries, general->entries);
  EXPECT_EQ(direct->version, general->version);
}

// A record in either of its forms, and each fault of the reading rules.
TEST(RollupStoreText, RecordsAsArraysRepeatedKeysAndFaults) {
  RollupCache cache;
  RollupEntry e = ru_sample_entry();
  // Not empty, so that an array whose markers were lost can be told from one that still has them.
  e.markers = {{"m", 4}};
  cache.entries["/t.jsonl"] = e;
  const Json doc = *json_text::parse(cache_json(cache));
  // The entry as the array of its values in field order, its turns and tokens too.
  auto as_array = [](const Json& object) {
    // Takes the values in the order items() yields them. The array form has no names, so each
    // value's place is its meaning and the order must be the one in which the fields are written.
    Json out = Json::array();
    for (const auto& [k, v] : object.items()) out.push_back(v);
    return out;
  };
  auto with_entry = [&](const Json& entry) {
    Json d = doc;
    d["entries"]["/t.jsonl"] = entry;
    return json_text::compact_dumps(d, false);
  };
  Json arrays = doc["entries"]["/t.jsonl"];
  // The inner records are converted before the entry, because as_array copies the values it finds.
  // Doing it afterwards would leave the turns and tokens as objects in entry_array.
  for (auto& turn : arrays["bindable"]) turn = as_array(turn);
  arrays["tokens"] = as_array(arrays["tokens"]);
  Json entry_array = as_array(arrays);
  Json no_markers = entry_array;
  // A full entry has 20 values and the markers are the last. Without them 19 remain, which is
  // accepted; one fewer lacks the recent message ids and is refused at 18; an extra value makes
  // 21.
  no_markers.erase(no_markers.size() - 1);
  Json short_array = no_markers;
  short_array.erase(short_array.size() - 1);
  Json long_array = entry_array;
  long_array.push_back(1);
  const std::string plain = cache_json(cache);
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = plain;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  RollupEntry unmarked = e;
  unmarked.markers.clear();
  struct Case {
    const char* what;
    std::string text;
    std::optional<RollupEntry> reads;  // else the refusal begins with `error`
    std::string error;
  };
  // The two large numbers are 2 to the power 64 and 2 to the power 32, each the first value that
  // no longer fits its field. Repeats are faults in a record's own fields, but not in maps, in
  // sets or under a key the format does not list.
  const Case cases[] = {
      {"an entry as an array", with_entry(entry_array), e, ""},
      {"an array entry without its markers", with_entry(no_markers), unmarked, ""},
      {"an array entry short of a required value", with_entry(short_array), std::nullopt,
       "invalid length 18, expected struct RollupEntry with 20 elements"},
      {"an array entry too long", with_entry(long_array), std::nullopt, "invalid length 21"},
      {"the cache itself as an array", R"([2,{"/t.jsonl":)" + json_text::compact_dumps(entry_array, false) + "}]", e, ""},
      {"offset given twice", edit(R"("offset":120,)", R"("offset":120,"offset":120,)"), std::nullopt,
       "duplicate field `offset`"},
      {"a token count given twice", edit(R"("input":1,)", R"("input":1,"input":1,)"), std::nullopt,
       "duplicate field `input`"},
      {"a turn's key given twice", edit(R"("command":false,)", R"("command":false,"command":false,)"), std::nullopt,
       "duplicate field `command`"},
      {"version given twice", edit(R"("version":2,)", R"("version":2,"version":2,)"), std::nullopt,
       "duplicate field `version`"},
      {"an unlisted key given twice, holding repeats", edit(R"("offset":120,)", R"("x":{"y":1,"y":2},"x":0,"offset":120,)"), e, ""},
      {"a count given twice keeps the last", edit(R"("markers":{"m":4})", R"("markers":{"m":1,"m":4})"), e, ""},
      {"relay ids repeated", edit(R"("relay_ids":["a","b"])", R"("relay_ids":["b","a","b"])"), e, ""},
      {"a negative tool_use", edit(R"("tool_use":3,)", R"("tool_use":-3,)"), std::nullopt, ""},
      {"head_len past 64 bits", edit(R"("head_len":100,)", R"("head_len":18446744073709551616,)"), std::nullopt, ""},
      {"a version past 32 bits", edit(R"("version":2,)", R"("version":4294967296,)"), std::nullopt, ""},
      {"a string for a count", edit(R"("lines_added":5,)", R"("lines_added":"5",)"), std::nullopt, ""},
      {"no offset", edit(R"("offset":120,)", ""), std::nullopt, "missing field `offset`"},
      {"a second document", plain + "{}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = read_cache(c.text);
    if (c.reads) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      ASSERT_EQ(r->entries.size(), 1u) << c.what;
      EXPECT_EQ(r->entries.at("/t.jsonl"), *c.reads) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // The refusal has to begin with the expected text. Where that is empty any refusal passes,
      // because the wording is not fixed for those cases.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    }
  }
  // Unlisted keys are not kept, and the set is written sorted once each.
  auto back = read_cache(edit(R"("relay_ids":["a","b"])", R"("relay_ids":["b","a","b"],"later":[1])"));
  ASSERT_TRUE(back) << back.error();
  // Writing the cache again gives the original text: the key "later" is gone and b, a, b has
  // become a, b.
  EXPECT_EQ(cache_json(*back), plain);
}

TEST(RollupStoreFile, LoadSaveRetainAndMode) {
  const fs::path dir = testing::tree() / "store" / "intel";
  const fs::path path = dir / "rollups.json";
  const fs::path kept = testing::tree() / "store" / "kept.jsonl";
  testing::write_file(kept, "x\n");
  RollupStore store;
  store.path = path;
  store.entries[kept.string()] = ru_sample_entry();
  // No such file is ever created, which makes this the entry that saving has to drop.
  store.entries[(testing::tree() / "store" / "gone.jsonl").string()] = ru_sample_entry();
  save_store(store);
  // Saving prunes the store in memory as well as the file, so the two agree afterwards.
  EXPECT_EQ(store.entries.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The cache is readable by its owner alone, and the temporary file has been renamed away, so
  // none is left behind.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "rollups.json.tmp"));
  RollupStore again = load_store(path);
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries.at(kept.string()), ru_sample_entry());

  // Any other version, and a document with one bad entry, load as empty; the
  // next save writes version 2.
  const std::string good = cache_json(RollupCache{kVersion, again.entries});
  for (const std::string& text :
       {std::string(good).replace(good.find("\"version\":2"), 11, "\"version\":1"),
        std::string(good).replace(good.find("\"version\":2"), 11, "\"version\":3"),
        std::string(good).replace(good.find("\"offset\":120,"), 13, ""), std::string("not json")}) {
    testing::write_file(path, text);
    RollupStore loaded = load_store(path);
    EXPECT_TRUE(loaded.entries.empty()) << text.substr(0, 40);
    // Nothing is left to save, yet the file is still written, so an unreadable cache is replaced
    // by a valid one and not met again in the next run.
    save_store(loaded);
    auto reread = read_cache(testing::read_file(path));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->version, kVersion);
  }

  // A save that cannot write leaves the old file as it was.
  testing::write_file(path, good);
  RollupStore blocked = load_store(path);
  fs::create_directories(dir / "rollups.json.tmp");  // the temporary cannot be opened as a file
  // Emptied so that a save that did get through would write something other than `good`, and the
  // comparison below would notice.
  blocked.entries.clear();
  save_store(blocked);
  EXPECT_EQ(testing::read_file(path), good);
}

// ---- The fold with its cache -----------------------------------------------------

struct RollupFoldAll : ::testing::Test {
  fs::path root = testing::tree() / "rfa";
  fs::path agents = root / "agents";
  fs::path cache = agents / "intel" / "rollups.json";
  // Optional because the values depend on paths under the root and are set in SetUp, not when the
  // fixture is constructed.
  std::optional<testing::EnvScope> env;

  void SetUp() override {
    fs::create_directories(root / "codex");
    // Points the transcripts, the bus, the agents' home and HOME into the test tree, so a fold
    // finds what the test wrote and not the files of the user running it. The four session
    // variables are given no value.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CLAUDE_PROJECTS_DIR", (root / "projects").string()},
        {"CODEX_HOME", (root / "codex").string()},
        {"JIV_BUS_DIR", (root / "bus").string()},
        {"JIV_AGENTS_HOME", agents.string()},
        {"HOME", root.string()},
        {"JIV_HARNESS_SESSION_ID", std::nullopt},
        {"CLAUDE_CODE_SESSION_ID", std::nullopt},
        {"CODEX_THREAD_ID", std::nullopt},
        {"JIV_AGENT_SESSION", std::nullopt}});
  }
  intel::FoldRun run() const {
    intel::FoldRun r;
    r.days = 0;
    r.harnesses = {"claude", "codex"};
    r.state_dir = root / "state";
    // No test of this fixture writes the journal, so their turns have no submit to bind to and are
    // counted as unknown.
    r.events_journal = agents / "events.jsonl";
    return r;
  }
  fs::path transcript(const std::string& session) const { return root / "projects" / "-w" / (session + ".jsonl"); }
  // On a bad cache file it records a failure and returns an empty cache, so the caller's own
  // checks can go on without touching a missing value.
  RollupCache saved() const {
    auto c = read_cache(testing::read_file(cache));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : RollupCache{};
  }
};

TEST_F(RollupFoldAll, AppendedTruncatedRewrittenAndDeletedBetweenTwoFolds) {
  const std::string a1 = ru_user("first", kRuT0) + ru_user("second", kRuT0 + 1);
  testing::write_file(transcript("grow"), a1);
  testing::write_file(transcript("cut"), a1 + ru_user("third", kRuT0 + 2));
  testing::write_file(transcript("rewrite"), a1);
  testing::write_file(transcript("gone"), a1);
  // Even under an open umask the lock file is the owner's alone.
  const mode_t umask_before = ::umask(0);
  auto first = intel::fold_all(run());
  ::umask(umask_before);
  ASSERT_TRUE(first) << first.error();
  // One entry for each of the four transcripts, which gives the second fold stored state to judge
  // in all four cases.
  EXPECT_EQ(saved().entries.size(), 4u);
  struct stat lock_stat {};
  ASSERT_EQ(::stat((cache.string() + ".lock").c_str(), &lock_stat), 0);
  // The mask takes in the set-id and sticky bits too. With the umask at 0, the mode seen is the
  // one asked for when the file was created.
  EXPECT_EQ(lock_stat.st_mode & 07777, 0600u);

  // One kind of change for each file: grown past its offset, cut to less than its offset,
  // rewritten with another head at a greater length, and removed.
  ru_append(transcript("grow"), ru_user("more", kRuT0 + 3));
  testing::write_file(transcript("cut"), ru_user("only", kRuT0));
  testing::write_file(transcript("rewrite"), ru_user("FIRST", kRuT0) + ru_user("SECOND", kRuT0 + 1) + ru_user("x", kRuT0 + 2));
  fs::remove(transcript("gone"));
  auto second = intel::fold_all(run());
  ASSERT_TRUE(second) << second.error();
  std::map<std::string, std::uint64_t> unknown;
  for (const auto& r : second->sessions) unknown[r.session] = r.counters.at("unknown");
  // "grow" is its two stored turns plus the new one. "cut" gives 1 and not the 3 turns it held
  // before, so nothing of its old entry was kept.
  EXPECT_EQ(unknown, (std::map<std::string, std::uint64_t>{{"cut", 1}, {"grow", 3}, {"rewrite", 3}}));
  const RollupCache c = saved();
  EXPECT_EQ(c.entries.size(), 3u);
  // The entry goes together with its transcript; otherwise the cache would keep growing with paths
  // that no longer exist.
  EXPECT_EQ(c.entries.count(transcript("gone").string()), 0u);
  EXPECT_EQ(c.entries.at(transcript("grow").string()).offset, fs::file_size(transcript("grow")));
}

TEST_F(RollupFoldAll, AKeyForAFileOutsideEveryRootIsNeverRead) {
  // A FIFO no one writes: any read of it would never return.
  const fs::path planted = root / "elsewhere" / "planted.jsonl";
  fs::create_directories(planted.parent_path());
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  RollupStore store;
  store.path = cache;
  store.entries[planted.string()] = ru_sample_entry();
  // The entry survives this save because the path exists. Saving may ask whether it is there but
  // must not open it, or the test would hang here.
  save_store(store);
  testing::write_file(transcript("S1"), ru_user("hello", kRuT0));
  auto r = intel::fold_all(run());
  ASSERT_TRUE(r) << r.error();
  // Sessions come from listing the transcript roots and not from the cache's keys, so the planted
  // path gives no row.
  EXPECT_EQ(r->sessions.size(), 1u);
  const RollupCache c = saved();
  // It is still in the cache, unchanged: the file exists, so it is not pruned, and it was not
  // listed, so it was not folded.
  ASSERT_EQ(c.entries.count(planted.string()), 1u);
  EXPECT_EQ(c.entries.at(planted.string()), ru_sample_entry());
}

TEST_F(RollupFoldAll, ALockFileThatCannotBeOpenedStopsTheFold) {
  // With a plain file in the directory's place, the lock's path runs through something that is no
  // directory, and the open fails whatever rights the user has.
  testing::write_file(agents / "intel", "a file where the cache's directory belongs");
  testing::write_file(transcript("S1"), ru_user("hello", kRuT0));
  auto r = intel::fold_all(run());
  // The fold must give up and not go on without the lock, since two runs could then write the
  // cache over each other.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gh-budget: cannot open lock " + (agents / "intel" / "rollups.json.lock").string() +
                           ": Not a directory");
  // The file in the way is neither removed nor replaced by a directory.
  EXPECT_EQ(testing::read_file(agents / "intel"), "a file where the cache's directory belongs");
}

TEST_F(RollupFoldAll, ASecondRunWaitsForTheLockAndThenFolds) {
  testing::write_file(transcript("S1"), ru_user("hello", kRuT0));
  // Taken before the fork, so the child cannot get to the lock first.
  auto held = file_lock::lock_exclusive(fs::path(cache.string() + ".lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    (void)!::write(to_parent[1], "s", 1);  // started, about to fold
    // The child reports through its exit code: 0 for a fold with exactly one session, 3 otherwise.
    // It leaves by _exit so that it does not run the parent's test teardown or exit handlers.
    auto r = intel::fold_all(run());
    ::_exit(r && r->sessions.size() == 1 ? 0 : 3);
  }
  ::close(to_parent[1]);
  char started = 0;
  // Blocks until the child has sent its byte, so the wait below covers a child that is running and
  // not one still being started.
  ASSERT_EQ(::read(to_parent[0], &started, 1), 1);
  ::close(to_parent[0]);
  // While the lock is held the second run folds nothing and writes no cache.
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Twenty polls with 10 ms between them watch
    // it for about 0.2 seconds.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the second run ended while the lock was held";
    ::usleep(10'000);
  }
  EXPECT_FALSE(fs::exists(cache));
  held->release();
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 6000 && done == 0; ++i) {  // up to a minute on a loaded machine
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) ::usleep(10'000);
  }
  // A child that still hangs is killed and reaped, so it does not outlive the failed test.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the second run did not end once the lock was free";
  }
  // An exit code can be read only from a child that ended by itself, so death by a signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has written the cache by now, so it waited for the lock and then did the whole fold.
  EXPECT_EQ(saved().entries.size(), 1u);
}

}  // namespace
}  // namespace jiv::intel_rollup
