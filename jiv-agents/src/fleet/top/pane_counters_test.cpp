/*
 * Runs pane_counter_rows on real files and a real store, with a fresh journal directory for each
 * scenario. The helpers build event lines as text, so a test can place a bad time or an odd pane
 * id exactly where it wants one. The tests cover the differences with the born and gone lists, the
 * choice of session and of its two samples, and which bytes of which files are read. Sample times
 * are offsets from one shared base, which keeps the expected windows exact.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "fleet/top/top.h"
#include "journal/event_store/append.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv::agents_top;

// Creates the directory but no journal file, so a test can also run with nothing to read. The
// counter keeps one scenario's samples out of the next.
fs::path fresh_journal() {
  static int n = 0;
  const fs::path p = jiv::testing::tree() / ("panes-" + std::to_string(++n)) / "events.jsonl";
  fs::create_directories(p.parent_path());
  return p;
}

// ts and panes go in unescaped: a ts such as yesterday makes an untimed sample, and panes must
// already be the text of a JSON array.
std::string sample(const std::string& ts, const std::string& session, const std::string& panes) {
  return R"({"ts":")" + ts + R"(","type":"mux_pane_counters","source":"rust","data":{"session":")" + session +
         R"(","panes":)" + panes + "}}";
}

// Only bytes_in and cpu_ns can be set, so the other three counters always difference to 0.
std::string pane(int id, int bytes, int cpu = 0) {
  return R"({"pane_id":)" + std::to_string(id) + R"(,"node":"ab-1","name":"w","cmd":["sh"],"bytes_in":)" +
         std::to_string(bytes) + R"(,"grid_updates":5,"frames_composited":2,"frames_emitted":1,"cpu_ns":)" +
         std::to_string(cpu) + "}";
}

// Times within the last hour, so the store's window holds them.
std::string at(int offset_ms) {
  // static fixes the base at the first call; a new now() on each call would shift the distance
  // between samples and break the exact windows.
  static const auto base = std::chrono::system_clock::now() - std::chrono::minutes(10);
  return jiv::time_text::rfc3339_ms(
      std::chrono::time_point_cast<jiv::time_text::Clock::duration>(base + std::chrono::milliseconds(offset_ms)));
}

}  // namespace

TEST(TopPaneCounters, TheNewestSessionsLastTwoSamplesDifferenced) {
  // Pane 1 grows, pane 2 falls from 900 to 100 and counts as restarted, and pane 3 stands still.
  // The id 4.0 is a float, so that pane is not read and must not show up in gone.
  const std::string previous = sample(at(0), "A", "[" + pane(1, 100, 1000) + "," + pane(2, 900) + "," + pane(3, 5) +
                                                      R"(,{"pane_id":4.0,"bytes_in":1}])");
  // The panes are listed out of order to show that rows come back sorted by id; pane 5 is new.
  const std::string latest = sample(at(30'050), "A", "[" + pane(3, 5) + "," + pane(1, 150, 2'501'000) + "," +
                                                        pane(2, 100) + "," + pane(5, 1) + "]");
  // Through the file, through the store, and split between them.
  for (int how = 0; how < 3; ++how) {
    const fs::path j = fresh_journal();
    if (how == 0) {
      jiv::testing::write_file(j, previous + "\n" + latest + "\n");
    } else {
      auto stored = jiv::event_store::append_envelope(j, previous);
      ASSERT_TRUE(stored) << stored.error().message();
      if (how == 1) {
        stored = jiv::event_store::append_envelope(j, latest);
        ASSERT_TRUE(stored) << stored.error().message();
      } else {
        // Keeps what the file held after the store append and adds the latest sample as one more
        // line.
        jiv::testing::write_file(j, jiv::testing::read_file(j) + latest + "\n");
      }
    }
    const Json r = pane_counter_rows(j);
    EXPECT_EQ(r["status"], "ok") << how;
    EXPECT_EQ(r["rows"].dump(),
              R"([{"pane_id":1,"node":"ab-1","name":"w","cmd":["sh"],"bytes_in":50,"grid_updates":0,)"
              R"("frames_composited":0,"frames_emitted":0,"cpu_ns":2500000},{"pane_id":3,"node":"ab-1","name":"w",)"
              R"("cmd":["sh"],"bytes_in":0,"grid_updates":0,"frames_composited":0,"frames_emitted":0,"cpu_ns":0}])")
        << how;
    EXPECT_EQ(r["born"], Json::parse("[2,5]")) << how;
    EXPECT_EQ(r["gone"], Json::parse("[2]")) << how;
    EXPECT_EQ(r["session"], "A");
    // 30,050 ms is 300.5 tenths of a second, which rounds up to 301.
    EXPECT_EQ(r["window_s"], 30.1) << how;
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "rows", "born", "gone", "session", "window_s"}));
  }
}

TEST(TopPaneCounters, TheSessionWithTheNewestSampleIsPicked) {
  // In the B case two A samples are at hand, yet the newest session wins with its single one. The
  // junk case has a line that does not parse and one with the type name only in note; both pass
  // the text search and must be dropped after it. An untimed sample still serves as the previous
  // one, so the status is ok but the window is null.
  struct Case {
    const char* name;
    std::string text;
    std::string status;
    Json window;
  } cases[] = {
      {"one sample", sample(at(0), "A", "[]") + "\n", "insufficient-samples", nullptr},
      {"B is newest with one sample",
       sample(at(0), "A", "[]") + "\n" + sample(at(30'000), "A", "[]") + "\n" + sample(at(40'000), "B", "[]") + "\n",
       "insufficient-samples", nullptr},
      {"30,049 ms", sample(at(0), "A", "[]") + "\n" + sample(at(30'049), "A", "[]") + "\n", "ok", 30.0},
      {"out of order with junk lines",
       sample(at(30'000), "A", "[]") + "\nnot json \"mux_pane_counters\"\n" + sample(at(0), "A", "[]") + "\r\n" +
           R"({"type":"other","note":"mux_pane_counters"})" + "\n",
       "ok", 30.0},
      {"an untimed sample sorts first", sample("yesterday", "A", "[]") + "\n" + sample(at(0), "A", "[]") + "\n", "ok",
       nullptr},
  };
  for (const auto& c : cases) {
    const fs::path j = fresh_journal();
    jiv::testing::write_file(j, c.text);
    const Json r = pane_counter_rows(j);
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["window_s"], c.window) << c.name;
  }
  // No file and no stored event means too few samples, not a failed read.
  EXPECT_EQ(pane_counter_rows(fresh_journal())["status"], "insufficient-samples");
}

TEST(TopPaneCounters, TheSiblingFilesAndTheTailBound) {
  // The journal's last 512 KiB starts inside a sample line: that one is not read.
  const fs::path j = fresh_journal();
  std::string head = sample(at(0), "A", "[" + pane(1, 1) + "]") + "\n";
  while (head.size() < 100'000) head += R"({"type":"pad","data":"0123456789012345678901234567890123456789"})" "\n";
  const std::string cut = sample(at(10'000), "A", "[" + pane(1, 2) + "]");
  // The full size is head, cut, filler and two newlines, which this filler makes head + cut/2 +
  // 524,288. The tail therefore starts halfway into the cut line.
  const std::size_t filler = 524'288 - 2 - cut.size() + cut.size() / 2;
  const std::string full = head + cut + "\n" + std::string(filler, ' ') + "\n";
  ASSERT_EQ(full.size() - 524'288, head.size() + cut.size() / 2);
  jiv::testing::write_file(j, full);
  fs::path rotated = j, ephemeral = j;
  rotated += ".ephemeral.1";
  ephemeral += ".ephemeral";
  jiv::testing::write_file(rotated, sample(at(20'000), "A", "[" + pane(1, 5) + "]") + "\n");
  jiv::testing::write_file(ephemeral, sample(at(30'000), "A", "[" + pane(1, 9) + "]") + "\n");
  Json r = pane_counter_rows(j);
  EXPECT_EQ(r["status"], "ok");
  ASSERT_EQ(r["rows"].size(), 1u);
  // 9 - 5, from the two siblings' samples 10,000 ms apart.
  EXPECT_EQ(r["rows"][0]["bytes_in"], 4);
  EXPECT_EQ(r["window_s"], 10.0);
  // Only the two siblings: the journal's head and the cut line were never read.
  fs::remove(ephemeral);
  // Only the sample at 20,000 ms remains. Had either journal sample been read, there would be two
  // and the status would be ok.
  r = pane_counter_rows(j);
  EXPECT_EQ(r["status"], "insufficient-samples") << r.dump();

  // A sibling that opens but cannot be read (a directory where the rotated
  // file stands: unreadable for root too) makes the whole reading unreadable.
  fs::remove(rotated);
  fs::create_directory(rotated);
  r = pane_counter_rows(j);
  EXPECT_EQ(r["status"], "unreadable") << r.dump();
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_EQ(r.rbegin().key(), "error");
}
