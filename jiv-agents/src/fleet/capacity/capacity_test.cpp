// The capacity state's one codec, the host's state file and the cap in force.
#include "fleet/capacity/capacity.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/probes.h"
#include "fleet/capacity/internal/host_key.h"
#include "fleet/capacity/machine_watch.h"

namespace jiv::capacity {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The daemon's way of replacing a file: a whole temporary renamed over it.
void replace_file(const fs::path& target, const std::string& text) {
  // The temporary sits beside its target, so the rename stays within one directory and swaps the
  // name in a single step: a reader opens either the old file or the new one, never a half-written
  // text. The temporary's name is fixed, so a target can have only one writer at a time.
  const fs::path temp = target.string() + ".tmp";
  t::write_file(temp, text);
  fs::rename(temp, target);
}

// The local time zone for one scope; the old one is back when it ends.
class LocalZone {
 public:
  // TZ has to be set before tzset runs, because tzset is what reads the variable; the member is
  // initialised first, then the body runs.
  explicit LocalZone(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~LocalZone() {
    // The variable is restored by hand before tzset. Left to the member's own destruction, which
    // comes after this body, tzset would read the scope's zone again and keep it.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end the scope early.
  std::optional<t::EnvScope> env_;
};

// A root of its own holding this host's state file with `text`.
fs::path root_with(const std::string& text) {
  // Each call gets a fresh directory, root-1, root-2 and so on, so no case reads the state another
  // one left.
  static int n = 0;
  fs::path root = t::tree() / ("root-" + std::to_string(++n));
  t::write_file(state_path(root), text);
  return root;
}

// Compares the exact text, so member order and number form are pinned as well as the values. Whole
// numbers in the memory figures come out with a decimal point, 16 as 16.0.
TEST(CapacityState, EncodesInKeyOrderAndDecodesBothForms) {
  CapacityState full;
  full.ceiling = 8;
  full.effective = 6;
  full.reason = "CPU-bound";
  full.since = 1767225600;
  full.slots_learned = 5;
  full.over_since = -3;
  full.calm_since = 1767225000;
  full.memory = MemoryFigure{0.5, 16, 2.5, 7};
  // The two rows cover opposite optional fields: the first has a token limit and no spend, the
  // second a spend and no limit. The absent one is left out of the text, while an empty window
  // list is still written.
  full.accounts = {AccountRow{"max", "anthropic", "subscription", true, {{"5h", 1200, 1767243600}, {"weekly", 9, 2}},
                              500000, std::nullopt},
                   AccountRow{"api", "openai", "metered", false, {}, std::nullopt, 12.5}};
  full.workers_live = 3;
  full.updated_epoch = 1767225700;
  const std::string text = encode_state(full);
  EXPECT_EQ(text,
            R"({"ceiling":8,"effective":6,"reason":"CPU-bound","since":1767225600,"slots_learned":5,"over_since":-3,)"
            R"("calm_since":1767225000,"memory":{"used_fraction":0.5,"total_gb":16.0,"compressor_occupied_gb":2.5,)"
            R"("compressor_stored_gb":7.0},"accounts":[{"account":"max","provider":"anthropic","billing":)"
            R"("subscription","show":true,"windows":[{"window":"5h","used_tokens":1200,"reset_epoch":1767243600},)"
            R"({"window":"weekly","used_tokens":9,"reset_epoch":2}],"limit_tokens":500000},{"account":"api",)"
            R"("provider":"openai","billing":"metered","show":false,"windows":[],"spend_usd":12.5}],)"
            R"("workers_live":3,"updated_epoch":1767225700})");
  EXPECT_EQ(decode_state(text), full);

  // With only the required members set, the optional ones vanish from the text, but accounts stays
  // as an empty list.
  CapacityState least;
  least.ceiling = 3;
  least.effective = 3;
  least.updated_epoch = 9;
  EXPECT_EQ(encode_state(least), R"({"ceiling":3,"effective":3,"accounts":[],"updated_epoch":9})");
  EXPECT_EQ(decode_state(encode_state(least)), least);
  // The array form: every member in order, absent ones as null.
  EXPECT_EQ(decode_state(R"( [3,3,null,null,null,null,null,null,[],null,9] )"), least);
}

TEST(CapacityState, RefusesWhatIsNotOneWholeRecord) {
  // Beyond the marked rows: 6.0 is refused where an integer is wanted, 4294967296 is one more than
  // 32 unsigned bits hold, and a memory or account object lacking members spoils the whole record.
  // The array form takes exactly eleven members, so the lists of two and of twelve are both
  // refused.
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"ceiling":8,"effective":6,"updated_epoch":1,"extra":{"a":1}})", true},  // unknown keys ignored
      {R"({"effective":6,"ceiling":8,"updated_epoch":1})", true},                   // any key order
      {"\n {\"ceiling\":8,\"effective\":6,\"updated_epoch\":1} \n", true},
      {R"({"ceiling":8,"effective":6})", false},                                    // no updated_epoch
      {R"({"ceiling":8,"updated_epoch":1})", false},
      {R"({"ceiling":8,"effective":6,"effective":7,"updated_epoch":1})", false},    // a repeated key
      {R"({"ceiling":8,"effective":6,"updated_epoch":1,"x":{"a":1,"a":2}})", false},
      {R"({"ceiling":8,"effective":6,"updated_epoch":1} x)", false},               // trailing text
      {R"({"ceiling":8,"effective":6,"updated_epoch":1}{})", false},
      {R"({"ceiling":8,"effective":-1,"updated_epoch":1})", false},
      {R"({"ceiling":8,"effective":6.0,"updated_epoch":1})", false},
      {R"({"ceiling":4294967296,"effective":6,"updated_epoch":1})", false},
      {R"({"ceiling":8,"effective":6,"reason":7,"updated_epoch":1})", false},
      {R"({"ceiling":8,"effective":6,"memory":{"used_fraction":1},"updated_epoch":1})", false},
      {R"({"ceiling":8,"effective":6,"accounts":[{"account":"a"}],"updated_epoch":1})", false},
      {R"([8,6])", false},
      {R"([8,6,null,null,null,null,null,null,[],null,1,0])", false},
      {R"({"ceiling":8,"effective":6,"updated_epoch":1)", false},  // torn
      {"", false},
      {"[]", false},
      {"7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_state(c.text).has_value(), c.parses) << c.text;
}

TEST(CapacityState, TheFileIsNamedByMachineIdThenHostName) {
  EXPECT_EQ(internal::host_key("abc", "box"), "abc");
  EXPECT_EQ(internal::host_key("", "box"), "box");
  EXPECT_EQ(internal::host_key("", ""), "unknown-host");
  // The expected name is built from the same probes the path uses, so the test holds on any host,
  // whatever its id or name.
  const std::string key = internal::host_key(claims::machine_id(), claims::hostname());
  EXPECT_EQ(state_path("/r"), fs::path("/r/capacity") / (key + ".json"));
}

TEST(CapacityState, ReadsOnlyARegularFileOfSaneSize) {
  auto good = R"({"ceiling":8,"effective":6,"updated_epoch":1})";
  EXPECT_TRUE(read_state(root_with(good)));
  EXPECT_FALSE(read_state(t::tree() / "no-such-root"));
  fs::path dir = t::tree() / "dir-root";
  // Creates a directory at the very path where the state file belongs, so the path exists but is
  // no regular file.
  fs::create_directories(state_path(dir));
  EXPECT_FALSE(read_state(dir));
  // Past a mebibyte it is not the daemon's state, whatever it starts with.
  std::string big = R"({"ceiling":8,"effective":6,"updated_epoch":1})" + std::string(1 << 20, ' ');
  // The padding is only white space, which the decoder accepts after a record, so it is the size
  // alone that gets this file refused.
  EXPECT_FALSE(read_state(root_with(big)));
}

// The zone must outlive the calls to clause(), which print local time. In a POSIX TZ value a minus
// sign means east of UTC, so IST-5:30 turns midnight UTC into 05:30.
TEST(Effective, TheCapInForceAndItsClause) {
  // Local time is read in a fixed zone: 1767225600 is 2026-01-01 00:00 UTC.
  const LocalZone zone("IST-5:30");
  struct Case {
    const char* state;  // nullptr: no file
    // The caller's ceiling, which wins over the one stored in the file: a file saying 8 read with
    // 0 here gives "1 of 1", since zero is raised to one.
    std::uint32_t ceiling;
    std::uint32_t max_live, want_ceiling;
    // True when the stored cap is in force, false when the answer falls back to the ceiling. A
    // stored 12 under a ceiling of 8 is cut to 8, and binds in the row that also has a reason and
    // a time but not in the bare one.
    bool binding;
    // The bracketed part needs both reason and since; with only one of them it is dropped. A since
    // too large to show as a time reads "unknown".
    const char* clause;
  };
  const Case cases[] = {
      {nullptr, 8, 8, 8, false, "max_live 8 (effective cap unknown, using ceiling)"},
      {nullptr, 0, 1, 1, false, "max_live 1 (effective cap unknown, using ceiling)"},
      {R"({"ceiling":8,"effective":0,"reason":"x","since":1,"updated_epoch":1})", 8, 8, 8, false,
       "max_live 8 (effective cap unknown, using ceiling)"},
      {R"({"ceiling":8,"effective":6,"updated_epoch":1})", 8, 6, 8, true, "effective cap 6 of 8"},
      {R"({"ceiling":8,"effective":12,"updated_epoch":1})", 8, 8, 8, false,
       "max_live 8 (effective cap unknown, using ceiling)"},
      {R"({"ceiling":8,"effective":12,"reason":"seeded from machine budget","since":1767225600,"updated_epoch":1})",
       8, 8, 8, true, "effective cap 8 of 8 (seeded from machine budget since 05:30)"},
      {R"({"ceiling":8,"effective":6,"reason":"CPU-bound","updated_epoch":1})", 8, 6, 8, true,
       "effective cap 6 of 8"},
      {R"({"ceiling":8,"effective":6,"since":1767225600,"updated_epoch":1})", 8, 6, 8, true,
       "effective cap 6 of 8"},
      {R"({"ceiling":8,"effective":6,"reason":"CPU-bound","since":9223372036854775807,"updated_epoch":1})", 8, 6, 8,
       true, "effective cap 6 of 8 (CPU-bound since unknown)"},
      {R"({"ceiling":8,"effective":2,"reason":"CPU-bound","since":1767225600})", 8, 8, 8, false,
       "max_live 8 (effective cap unknown, using ceiling)"},
      {R"([8,6,"CPU-bound",1767225600,null,null,null,null,[],null,1])", 0, 1, 1, true,
       "effective cap 1 of 1 (CPU-bound since 05:30)"},
      {R"({"ceiling":8,"effective":6,"effective":6,"updated_epoch":1})", 8, 8, 8, false,
       "max_live 8 (effective cap unknown, using ceiling)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "no file");
    // empty-root is never created here, so this case reads a path with no file behind it.
    fs::path root = c.state ? root_with(c.state) : t::tree() / "empty-root";
    const Effective e = effective(root, c.ceiling);
    EXPECT_EQ(e.max_live, c.max_live);
    EXPECT_EQ(e.ceiling, c.want_ceiling);
    EXPECT_EQ(e.binding, c.binding);
    EXPECT_EQ(e.clause(), c.clause);
  }
}

// The daemon replaces both files by rename while gates read them: every
// answer is one of the two states written, never an error or a third thing.
TEST(Effective, ReadersSeeOneWholeStateWhileTheFilesAreReplaced) {
  const fs::path root = t::tree() / "busy-root";
  const fs::path brake = t::tree() / "busy-brake.json";
  // Set before the threads start and declared ahead of them, so the environment does not change
  // while readers look up the brake's path.
  t::EnvScope e("JIV_MACHINE_BRAKE", brake.string());
  const std::string states[] = {R"({"ceiling":8,"effective":6,"updated_epoch":1})",
                                R"({"ceiling":8,"effective":3,"reason":"CPU-bound","updated_epoch":2})"};
  // The first brake ran out at epoch 1 and must not hold; the second ends far in the future and
  // must hold with its own reason.
  const std::string brakes[] = {R"({"until_epoch":1,"reason":"over"})",
                                R"({"until_epoch":99999999999,"reason":"runaway"})"};
  fs::create_directories(state_path(root).parent_path());
  // Both files stand before any reader starts. A missing state would answer with the ceiling, 8,
  // which the readers count as bad.
  replace_file(state_path(root), states[0]);
  replace_file(brake, brakes[0]);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        const Effective cap = effective(root, 8);
        // Cap and reason are checked as a pair: 6 goes with no reason, 3 with "CPU-bound". A
        // mixture of the two states, or the fallback to 8, fails.
        const bool one_of = (cap.max_live == 6 && !cap.reason) || (cap.max_live == 3 && cap.reason == "CPU-bound");
        const auto held = machine_watch::brake_holds();
        // No hold is right for the expired brake; a hold is right only with the text of the live
        // one.
        const bool brake_ok = !held || held->find("): runaway") != std::string::npos;
        if (!one_of || !brake_ok) ++bad;
        ++reads;
      }
    });
  for (int i = 0; i < 1000; ++i) {
    replace_file(state_path(root), states[i % 2]);
    replace_file(brake, brakes[i % 2]);
  }
  // The readers use this function's locals by reference, so they are stopped and joined before the
  // counters are judged and the locals go.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one read, zero bad answers would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace jiv::capacity
