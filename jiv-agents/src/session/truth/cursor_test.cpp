#include "session/truth/cursor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "session/truth/model_observation.h"
#include "session/truth/testing/opencode_fixture.h"

namespace jiv::session_truth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string assistant(const std::string& text, const std::string& model = "") {
  std::string m = model.empty() ? "" : R"(,"model":")" + model + "\"";
  return R"({"type":"assistant","message":{"role":"assistant","content":")" + text + "\"" + m + "}}\n";
}
std::string user(const std::string& text) { return R"({"type":"user","message":{"content":")" + text + "\"}}\n"; }
std::string peer(const std::string& text) { return user("<jiv_mail from=\\\"x\\\">" + text + "</jiv_mail>"); }
const std::string kBoundary = R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-01-02T03:04:05Z"})"
                              "\n";

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// A cache on a clock the test moves.
struct Fixture {
  Instant now = Instant{} + 1000h;
  TruthCursors cache{[this] { return now; }};

  // The calling order of the truth road: the cursor, else a cold read and its insert.
  std::optional<TailSummary> read(const fs::path& p, bool* rebuilt = nullptr) {
    auto got = cache.read_cached(p, claude_fold());
    if (!got) return std::nullopt;
    if (got->kind == Cached::Kind::Summary) return got->summary;
    if (rebuilt) *rebuilt = true;
    auto cold = rebuild_file(p, claude_fold());
    if (!cold) return std::nullopt;
    return cache.insert_rebuilt(p, *cold);
  }
};

TEST(ReadCached, HalfALineWaitsAndIsFoldedOnceWhenComplete) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("one"));
  bool rebuilt = false;
  ASSERT_EQ(f.read(p, &rebuilt)->records, 1u);
  EXPECT_TRUE(rebuilt);
  const std::string line = assistant("two");
  append(p, line.substr(0, 20));
  auto half = f.read(p);
  EXPECT_EQ(half->records, 1u);
  EXPECT_EQ(half->last_text, "one");
  append(p, line.substr(20));
  EXPECT_EQ(f.read(p)->records, 2u);
  EXPECT_EQ(f.read(p)->records, 2u);
  EXPECT_EQ(f.read(p)->last_text, "two");
}

TEST(ReadCached, ReplacedOrTruncatedFilesAskForARebuild) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("a") + user("b"));
  ASSERT_TRUE(f.read(p));

  // A new inode, even a longer file, is a new transcript.
  const fs::path other = testing::tree() / "other.jsonl";
  testing::write_file(other, user("a") + user("b") + user("c") + user("d"));
  fs::rename(other, p);
  auto got = f.cache.read_cached(p, claude_fold());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Cached::Kind::Rebuild);
  EXPECT_FALSE(f.cache.has_cursor(p));
  ASSERT_EQ(f.read(p)->records, 4u);

  // Truncated below the cursor, in place.
  fs::resize_file(p, 10);
  EXPECT_EQ(f.cache.read_cached(p, claude_fold())->kind, Cached::Kind::Rebuild);
}

TEST(ReadCached, TruncatedAndRegrownPastTheOffsetGoesOnFromIt) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("a"));
  ASSERT_EQ(f.read(p)->records, 1u);
  const auto size = fs::file_size(p);
  fs::resize_file(p, 0);
  append(p, std::string(size - 1, ' ') + "\n" + user("b"));
  auto got = f.cache.read_cached(p, claude_fold());
  ASSERT_EQ(got->kind, Cached::Kind::Summary);
  EXPECT_EQ(got->summary.records, 2u);
  EXPECT_EQ(got->summary.last_text, "b");
}

TEST(ReadCached, UnchangedLengthReadsNothing) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("aaaa"));
  ASSERT_TRUE(f.read(p));
  // Same length, other bytes in place: without a read the summary stays.
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string same = user("bbbb");
  ASSERT_EQ(::pwrite(fd, same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
  ::close(fd);
  EXPECT_EQ(f.read(p)->last_text, "aaaa");
}

TEST(ReadCached, ABoundaryAmongAppendedLinesRestartsTheSummary) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, assistant("before", "opus") + user("q"));
  ASSERT_EQ(f.read(p)->records, 2u);
  append(p, user("x") + kBoundary + user("after"));
  auto s = f.read(p);
  EXPECT_EQ(s->records, 1u);
  EXPECT_EQ(s->last_text, "after");
  EXPECT_EQ(s->boundary_at, 1735787045.0);
  EXPECT_EQ(s->model, "opus");
}

TEST(ReadCached, DeletedOrNotARegularFileIsAbsent) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("a"));
  ASSERT_TRUE(f.read(p));
  fs::remove(p);
  EXPECT_EQ(f.cache.read_cached(p, claude_fold()), std::nullopt);
  EXPECT_TRUE(f.cache.has_cursor(p));  // until pruning removes it
  f.now += 600s;
  EXPECT_EQ(f.cache.read_cached(p, claude_fold()), std::nullopt);
  EXPECT_FALSE(f.cache.has_cursor(p));

  const fs::path dir = testing::tree() / "dir.jsonl";
  fs::create_directories(dir);
  for (const fs::path& odd : {dir, fs::path("/dev/null")}) {
    EXPECT_EQ(f.read(odd), std::nullopt) << odd;
    EXPECT_EQ(rebuild_file(odd, claude_fold()), std::nullopt) << odd;
  }
}

TEST(ReadCached, BadLinesAreSkippedAlone) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, user("a") + "not json\n" + "{\"type\":\"user\",\"message\":{\"content\":\"\xff\xfe\"}}\n" +
                             "\xc3\x28 broken\n" + "   \n" + user("b"));
  auto s = f.read(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_text, "b");
  EXPECT_EQ(s->records, 3u);  // the invalid bytes read as U+FFFD, still a turn
}

// A line of `size` bytes (newline included) that is a peer's mail.
std::string peer_line(std::size_t size) {
  std::string head = R"({"type":"user","message":{"content":"<jiv_mail from=\"x\">)";
  std::string tail = "</jiv_mail>\"}}\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(RebuildFile, WidensUpToFourMebibytesAndNoFurther) {
  const fs::path p = testing::tree() / "big.jsonl";
  const std::size_t line = 1024;
  std::string body;
  const std::size_t total = 10 * 1024 * 1024 / line;
  const std::size_t own_at = total - 5 * 1024 * 1024 / line;
  body.reserve(total * line);
  for (std::size_t i = 0; i < total; ++i) {
    std::string l = peer_line(line);
    if (i == own_at) {
      l = assistant("mine");
      l.insert(l.size() - 3, std::string(line - l.size(), ' '));
    }
    body += l;
  }
  testing::write_file(p, body);
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.last_non_peer_turn, std::nullopt);
  // Lines end on window edges, so the 4 MiB window holds exactly 4096 whole lines
  // and the partial-line drop takes the first of them.
  EXPECT_EQ(cold->summary.records, 4 * 1024 - 1);
  EXPECT_EQ(cold->offset, fs::file_size(p));
}

// A window wide enough to be folded in pieces leaves what folding its lines
// one by one leaves: the turns, stamps, models and titles that end each piece
// are the ones the next piece's facts must give way to or build on.
TEST(RebuildFile, AWindowFoldedInPiecesLeavesWhatOnePassLeaves) {
  const std::vector<std::string> kinds = {
      peer_line(700),
      R"({"type":"assistant","timestamp":"2025-01-02T03:04:05Z","message":{"model":"opus","content":"done?"}})" "\n",
      R"({"type":"user","timestamp":"2025-01-02T03:05:06Z","message":{"content":"go on"}})" "\n",
      R"({"type":"agent-name","agentName":"builder"})" "\n",
      R"({"type":"user","timestamp":"later","message":{"content":"<jiv_mail from=\"p\">x</jiv_mail>"}})" "\n",
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    const fs::path p = testing::tree() / ("pieces" + std::to_string(round) + ".jsonl");
    std::string body;
    std::vector<std::string> lines;
    // Each kind but the peer's mail falls rarely, so that many pieces hold none.
    while (body.size() < 3 * 1024 * 1024) {
      const std::size_t pick = rng() % 200;
      const std::string& l = kinds[pick < 196 ? 0 : pick - 195];
      lines.push_back(l);
      body += l;
    }
    testing::write_file(p, body);
    TailSummary one_pass;
    for (const auto& l : lines) fold_claude(one_pass, std::string_view(l).substr(0, l.size() - 1));
    auto cold = rebuild_file(p, claude_fold());
    ASSERT_TRUE(cold);
    EXPECT_EQ(cold->summary, one_pass) << round;
    EXPECT_GT(one_pass.model_hits, 1u);  // the fixture reaches what the fold looks at
  }
}

// The widest window is read in shares, each holding the lines that start in
// it: lines that cross a share's end by a little or by more than a share,
// blank, CRLF and broken lines, a last line still being written, and a boundary
// give what folding the window's lines one by one gives, cursor included.
TEST(RebuildFile, TheWidestWindowReadInSharesLeavesWhatOnePassLeaves) {
  const std::vector<std::string> kinds = {
      peer_line(500),
      peer_line(9 * 1024),
      peer_line(700 * 1024),
      "\n",
      "   \r\n",
      R"({"type":"user","timestamp":"2025-01-02T03:05:06Z","message":{"content":"crlf"}})" "\r\n",
      "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}\n",
      "not json at all\n",
  };
  const std::string own =
      R"({"type":"assistant","timestamp":"2025-01-02T03:04:05Z","message":{"model":"opus","content":"done?"}})" "\n";
  const std::string named = R"({"type":"agent-name","agentName":"builder"})" "\n";
  struct Case {
    std::size_t size;
    bool boundary;
    std::string partial;
  } cases[] = {
      {5 * 1024 * 1024 + 333, false, ""},
      {6 * 1024 * 1024, false, "{\"type\":\"user\",\"mess"},
      {3 * 1024 * 1024 + 17, false, ""},
      {5 * 1024 * 1024, true, ""},
  };
  std::mt19937 rng(5);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    const fs::path p = testing::tree() / ("shares" + std::to_string(round++) + ".jsonl");
    std::vector<std::pair<uint64_t, std::string>> lines;  // offset, text with its newline
    std::string body;
    auto add = [&](const std::string& l) {
      lines.emplace_back(body.size(), l);
      body += l;
    };
    bool bounded = !c.boundary, owned = false;
    while (body.size() < c.size) {
      if (!bounded && body.size() > c.size / 2) add(kBoundary), bounded = true;
      if (!owned && body.size() > c.size * 3 / 4) add(own), add(named), owned = true;
      const std::size_t pick = rng() % 100;
      add(kinds[pick < 80 ? 0 : pick < 88 ? 1 : pick < 89 ? 2 : 3 + pick % 5]);
    }
    for (int i = 0; i < 60; ++i) add(peer_line(400));
    body += c.partial;
    testing::write_file(p, body);

    // The window's lines are those after its first newline, each folded in turn.
    const uint64_t start = body.size() > 4 * 1024 * 1024 ? body.size() - 4 * 1024 * 1024 : 0;
    TailSummary one_pass;
    uint64_t end = 0;
    for (const auto& [offset, l] : lines) {
      if (start > 0 && offset <= start) continue;
      std::string_view t = std::string_view(l).substr(0, l.size() - 1);
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      const std::string decoded = text::valid_utf8(t) ? std::string(t) : text::utf8_lossy(t);
      if (text::trim(decoded, text::Blanks::Unicode).empty()) continue;
      if (claude_boundary(decoded))
        one_pass = TailSummary::after_boundary(one_pass, decoded);
      else
        fold_claude(one_pass, decoded);
      end = offset + l.size();
    }
    auto cold = rebuild_file(p, claude_fold());
    ASSERT_TRUE(cold);
    EXPECT_EQ(cold->summary, one_pass);
    EXPECT_EQ(cold->offset, end);
    EXPECT_EQ(one_pass.model, "opus");  // the fixture's own turn is in the window
    EXPECT_EQ(one_pass.boundary_at.has_value(), c.boundary);
  }
}

TEST(RebuildFile, ABoundaryPastTheFirstWindowsIsReached) {
  const fs::path p = testing::tree() / "b.jsonl";
  std::string body = assistant("old", "opus") + std::string(kBoundary);
  for (int i = 0; i < 300; ++i) body += peer_line(1024);
  testing::write_file(p, std::string(300 * 1024, ' ') + "\n" + body);
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.boundary_at, 1735787045.0);
  EXPECT_EQ(cold->summary.records, 300u);
  EXPECT_EQ(cold->summary.model, "opus");  // found before the boundary
}

// Only the lines that hold the boundary's bytes are asked, the last first: a
// later line that holds them but is none is passed over, and a boundary line
// that is not UTF-8 is still one, in a cold read and in an appended piece alike.
TEST(RebuildFile, TheLastLineThatIsABoundaryStartsTheSummary) {
  const std::string quoting = R"({"type":"user","note":"compact_boundary","message":{"content":"quoted"}})"
                              "\n";
  const std::string broken = "{\"type\":\"system\",\"subtype\":\"compact_boundary\",\"x\":\"\xff\","
                             "\"timestamp\":\"2025-01-02T03:04:06Z\"}\n";
  struct Case {
    std::string body;
    double boundary_at;
    uint64_t records;
  } cases[] = {
      {assistant("before") + kBoundary + user("one") + quoting + user("two"), 1735787045.0, 3},
      {assistant("before") + kBoundary + user("one") + broken + quoting, 1735787046.0, 1},
      {broken + quoting + kBoundary + assistant("last"), 1735787045.0, 1},
  };
  for (const auto& c : cases) {
    const fs::path p = testing::tree() / "q.jsonl";
    testing::write_file(p, c.body);
    auto cold = rebuild_file(p, claude_fold());
    ASSERT_TRUE(cold);
    EXPECT_EQ(cold->summary.boundary_at, c.boundary_at) << c.body;
    EXPECT_EQ(cold->summary.records, c.records) << c.body;
    // The same lines appended to a cursor fold to the same summary.
    Fixture f;
    testing::write_file(p, assistant("seed"));
    ASSERT_TRUE(f.read(p));
    append(p, c.body);
    auto warm = f.read(p);
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->boundary_at, c.boundary_at) << c.body;
    EXPECT_EQ(warm->records, c.records) << c.body;
  }
}

TEST(RebuildFile, SmallFileIsReadFromItsFirstLine) {
  const fs::path p = testing::tree() / "small.jsonl";
  testing::write_file(p, assistant("first") + peer("x") + "{\"partial");
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.records, 2u);
  EXPECT_EQ(cold->offset, assistant("first").size() + peer("x").size());
}

TEST(RebuildFile, ModelBeforeTheBoundaryInsideTheWindowWins) {
  const fs::path p = testing::tree() / "t.jsonl";
  std::string body = assistant("long ago", "old-model");
  for (int i = 0; i < 200; ++i) body += user(std::string(1000, 'u'));
  body += assistant("just before", "new-model") + kBoundary + user("after");
  testing::write_file(p, body);
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.records, 1u);
  EXPECT_EQ(cold->summary.model, "new-model");
  EXPECT_EQ(cold->summary.model_hits, 1u);
  EXPECT_EQ(observed_model("claude", p, cold->summary)["model"], "new-model");
}

TEST(TruthCursors, LifetimesCountWholeSeconds) {
  Fixture f;
  f.cache.note_miss("m");
  f.cache.cache_verdict("v", std::string("working"));
  f.cache.cache_verdict("none", std::nullopt);
  const Instant start = f.now;
  f.now = start + 14900ms;
  EXPECT_EQ(f.cache.cached_verdict("v"), std::optional<Verdict>(Verdict(std::string("working"))));
  EXPECT_EQ(f.cache.cached_verdict("none"), std::optional<Verdict>(Verdict(std::nullopt)));
  f.now = start + 15s;
  EXPECT_EQ(f.cache.cached_verdict("v"), std::nullopt);
  f.now = start + 59s;
  EXPECT_TRUE(f.cache.recent_miss("m"));
  f.now = start + 60s;
  EXPECT_FALSE(f.cache.recent_miss("m"));
  f.now = start + 59s;
  EXPECT_FALSE(f.cache.recent_miss("m"));  // the stale entry was removed
  // An instant ahead of now is of age zero.
  f.cache.note_miss("ahead");
  f.now = start;
  EXPECT_TRUE(f.cache.recent_miss("ahead"));
}

TEST(TruthCursors, CachedPathNeedsTheFileAndGoesWhenStale) {
  Fixture f;
  const fs::path p = testing::tree() / "t.jsonl";
  testing::write_file(p, "");
  f.cache.cache_path("k", p);
  EXPECT_EQ(f.cache.cached_path("k"), p);
  f.now += 10s;
  fs::remove(p);
  EXPECT_EQ(f.cache.cached_path("k"), std::nullopt);
  testing::write_file(p, "");
  EXPECT_EQ(f.cache.cached_path("k"), std::nullopt);  // the entry is gone
  f.cache.cache_path("k", p);
  f.now += 60s;
  EXPECT_EQ(f.cache.cached_path("k"), std::nullopt);
}

TEST(TruthCursors, ClaudeListingIsKeptForTheSameRootsInOrder) {
  Fixture f;
  const fs::path a = testing::tree() / "a", b = testing::tree() / "b";
  testing::write_file(a / "proj/11111111-1111-1111-1111-111111111111.jsonl", "");
  testing::write_file(b / "proj/22222222-2222-2222-2222-222222222222.jsonl", "");
  EXPECT_EQ(f.cache.claude_hits({a, b}, 60s).size(), 2u);
  testing::write_file(a / "proj/33333333-3333-3333-3333-333333333333.jsonl", "");
  EXPECT_EQ(f.cache.claude_hits({a, b}, 60s).size(), 2u);
  const auto& other_order = f.cache.claude_hits({b, a}, 60s);
  ASSERT_EQ(other_order.size(), 3u);
  EXPECT_EQ(other_order[0].file_name, "22222222-2222-2222-2222-222222222222.jsonl");
  testing::write_file(a / "proj/44444444-4444-4444-4444-444444444444.jsonl", "");
  f.now += 5s;
  EXPECT_EQ(f.cache.claude_hits({b, a}, 5s).size(), 4u);
}

TEST(TruthCursors, CodexListingByRootAndAge) {
  Fixture f;
  const fs::path home = testing::tree() / "codex";
  testing::write_file(home / "sessions/2026/01/01/rollout-a.jsonl", "");
  testing::EnvScope env("CODEX_HOME", home.string());
  EXPECT_EQ(f.cache.codex_files(std::nullopt, 60s).size(), 1u);
  testing::write_file(home / "sessions/2026/01/02/rollout-b.jsonl", "");
  EXPECT_EQ(f.cache.codex_files(home / "sessions", 60s).size(), 1u);  // the same directory
  f.now += 60s;
  EXPECT_EQ(f.cache.codex_files(std::nullopt, 60s).size(), 2u);
  EXPECT_TRUE(f.cache.codex_files(home / "elsewhere", 60s).empty());
}

TEST(TruthCursors, StoreSummaryKeptOnlyForEqualVersions) {
  Fixture f;
  testing_fixture::OpencodeDb db(testing::tree() / "oc.db", true);
  const OpencodeSource src{db.path(), "ses_a"};
  db.message("m1", "ses_a", 1, 1, R"({"role":"assistant"})");
  db.part("p1", "m1", "ses_a", 1, 1, R"({"type":"text","text":"one"})");
  EXPECT_EQ(f.cache.store_summary("k", 7, src).records, 1u);
  db.message("m2", "ses_a", 2, 2, R"({"role":"user"})");
  db.part("p2", "m2", "ses_a", 2, 2, R"({"type":"text","text":"two"})");
  EXPECT_EQ(f.cache.store_summary("k", 7, src).records, 1u);
  EXPECT_EQ(f.cache.store_summary("k", 8, src).records, 2u);
  db.message("m3", "ses_a", 3, 3, R"({"role":"user"})");
  db.part("p3", "m3", "ses_a", 3, 3, R"({"type":"text","text":"three"})");
  EXPECT_EQ(f.cache.store_summary("k", std::nullopt, src).records, 3u);
  EXPECT_TRUE(f.cache.has_store("k"));
  f.now += 600s;
  f.cache.prune_idle();
  EXPECT_FALSE(f.cache.has_store("k"));
}

TEST(ScanBack, BudgetChunksAndCarries) {
  const fs::path p = testing::tree() / "s.jsonl";
  // A long line straddles the chunk edges; the needle sits on it and on a line
  // that starts just before the budget's lower bound.
  const std::string early = "needle early\n";
  const std::string big = "needle big " + std::string(600 * 1024, 'b') + "\n";
  testing::write_file(p, early + big + "tail\n");
  auto take = [](std::string_view line) { return std::optional<std::string>(std::string(line.substr(0, 11))); };
  const uint64_t end = fs::file_size(p);
  EXPECT_EQ(scan_back(p, end, "needle", end, take), "needle big ");
  EXPECT_EQ(scan_back(p, early.size() + 5, "needle", 1024, take), "needle earl");
  // The line of the needle starts before the lower bound: never searched.
  EXPECT_EQ(scan_back(p, early.size() + 4, "needle", early.size(), take), std::nullopt);
  EXPECT_EQ(scan_back(p, 0, "needle", 100, take), std::nullopt);
  // A line that holds the needle but gives nothing is passed over.
  auto only_early = [](std::string_view line) {
    return line.starts_with("needle early") ? std::optional<std::string>("e") : std::nullopt;
  };
  EXPECT_EQ(scan_back(p, end, "needle", end, only_early), "e");
}

// The search back, in shares or chunk by chunk, meets the lines one read of
// the bytes before `end` would split: the newest line holding the needle that
// answers wins, a line cut by the budget's lower bound is never asked, and the
// text after the last newline before `end` is a line too.
TEST(ScanBack, AnswersAsTheNewestWholeLineBeforeTheEnd) {
  std::mt19937 rng(3);
  const std::size_t lengths[] = {20, 300, 5000, 70 * 1024, 300 * 1024};
  std::string body;
  while (body.size() < 6 * 1024 * 1024) {
    const std::size_t n = lengths[rng() % 5];
    const unsigned kind = rng() % 6;  // 0: answers, 1: holds the needle but gives nothing
    std::string l = kind == 0 ? "needle good " + std::to_string(body.size()) : kind == 1 ? "needle none" : "plain";
    l.resize(std::max(l.size(), n), 'x');
    if (rng() % 7 == 0) l[l.size() / 2] = '\xff';
    body += l + "\n";
  }
  const fs::path p = testing::tree() / "scan.jsonl";
  testing::write_file(p, body);
  auto take = [](std::string_view line) -> std::optional<std::string> {
    if (!line.starts_with("needle good ")) return std::nullopt;
    return std::string(line.substr(0, line.find('x')));
  };
  // The lines of [lower, end) as one read would split them, newest first.
  auto expected = [&](uint64_t end, uint64_t budget) -> std::optional<std::string> {
    const uint64_t lower = end > budget ? end - budget : 0;
    std::size_t from = lower;
    if (lower > 0) {
      const std::size_t nl = body.find('\n', lower);
      if (nl == std::string::npos || nl >= end) return std::nullopt;
      from = nl + 1;
    }
    std::optional<std::string> last;
    for (std::size_t pos = from; pos < end;) {
      const std::size_t nl = std::min<std::size_t>(body.find('\n', pos), end);
      const std::string line = body.substr(pos, nl - pos);
      const std::string decoded = text::valid_utf8(line) ? line : text::utf8_lossy(line);
      if (decoded.find("needle") != std::string::npos)
        if (auto a = take(decoded)) last = a;
      pos = nl + 1;
    }
    return last;
  };
  int answered = 0;
  for (int round = 0; round < 60; ++round) {
    const uint64_t end = 1 + rng() % body.size();
    const uint64_t budget = round % 3 == 0 ? 5 * 1024 * 1024 : 1 + rng() % (4 * 1024 * 1024);
    SCOPED_TRACE(::testing::Message() << "end " << end << " budget " << budget);
    const auto want = expected(end, budget);
    answered += want.has_value();
    EXPECT_EQ(scan_back(p, end, "needle", budget, take), want);
  }
  EXPECT_GT(answered, 10);  // the fixture reaches answers, and misses
  EXPECT_LT(answered, 60);
}

TEST(TruthCursorsConcurrency, ReadersFoldEveryAppendedLineOnce) {
  const fs::path p = testing::tree() / "c.jsonl";
  testing::write_file(p, "");
  LockedCursors cursors;
  // The cursor exists before the appends start, so every later read is incremental.
  cursors.with([&](TruthCursors& c) {
    auto got = c.read_cached(p, claude_fold());
    ASSERT_EQ(got->kind, Cached::Kind::Rebuild);
    c.insert_rebuilt(p, *rebuild_file(p, claude_fold()));
  });
  constexpr int kLines = 10000;
  pid_t writer = ::fork();
  if (writer == 0) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    for (int i = 1; i <= kLines; ++i) {
      std::string line = user("n" + std::to_string(i));
      // Each line in two writes, so readers meet half lines.
      const std::size_t half = line.size() / 2;
      if (::write(fd, line.data(), half) < 0 || ::write(fd, line.data() + half, line.size() - half) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      uint64_t seen = 0;
      while (!done.load()) {
        auto got = cursors.with([&](TruthCursors& c) { return c.read_cached(p, claude_fold()); });
        if (!got || got->kind != Cached::Kind::Summary) {
          ++faults;
          continue;
        }
        const auto& s = got->summary;
        // Every record folded once and whole: the count names the last line's number.
        if (s.records < seen || (s.records > 0 && s.last_text != "n" + std::to_string(s.records))) ++faults;
        seen = s.records;
      }
    });
  int status = 0;
  const pid_t waited = ::waitpid(writer, &status, 0);
  done = true;
  for (auto& r : readers) r.join();
  ASSERT_EQ(waited, writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(faults.load(), 0);
  auto last = cursors.with([&](TruthCursors& c) { return c.read_cached(p, claude_fold()); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->summary.records, static_cast<uint64_t>(kLines));
  EXPECT_EQ(last->summary.last_text, "n" + std::to_string(kLines));
}

TEST(Global, OneInstanceAcrossThreads) {
  std::vector<LockedCursors*> seen(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { seen[i] = &global(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &global());
  EXPECT_EQ(global().with([](TruthCursors& c) { return c.recent_miss("none"); }), false);
}

}  // namespace
}  // namespace jiv::session_truth
