#include "mail/inject/transports.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "os/file_lock/file_lock.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/state/update.h"

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/header/mail_header.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

}  // namespace

// The erase count is characters of the wire text plus two, not bytes of the body: `first\nsecond
// part` has 17 characters, so 19 DELs, and `éà!` has 3 characters in 5 bytes, so 5 DELs. A body
// that opens with a line break has an empty marker, which leaves the landing check nothing to look
// for.
TEST(WireText, OneLineMarkerAndErase) {
  struct Case {
    std::string body, wire, marker;
    std::size_t dels;
  } cases[] = {
      {"first\r\nsecond\tpart\n", "first\nsecond part", "first", 19},
      {"\nstarts with a break", "\nstarts with a break", "", 22},
      {"a\rb\x01\x7f", "a\nb", "a", 5},
      {"éà!", "éà!", "éà!", 5},
      {"\xc2\x85x", "x", "x", 3},  // a C1 control goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.body), c.wire) << c.body;
    EXPECT_EQ(typed_marker(c.body), c.marker) << c.body;
    EXPECT_EQ(erase_bytes(c.body), std::string(c.dels, '\x7f')) << c.body;
  }
}

// An unlisted name falls back to 800 ms rather than 0, so an unknown harness gets the longer pause
// before Enter.
TEST(EnterDelay, ComesFromTheContract) {
  EXPECT_EQ(default_enter_delay_ms(Lane::Claude), 800u);
  EXPECT_EQ(default_enter_delay_ms(Lane::Codex), 800u);
  EXPECT_EQ(default_enter_delay_ms(Lane::OpenCode), 0u);
  EXPECT_EQ(enter_delay_for_harness("agy"), 800u);
  EXPECT_EQ(enter_delay_for_harness("grok"), 0u);
  EXPECT_EQ(enter_delay_for_harness("pane"), 800u);  // no row: Claude's
}

// Four attempts put the extra Enter between polls 2 and 3, so a landing on poll 3 has written
// exactly one `\r`. Body `abc` is taken back with 3 + 2 = 5 DELs, but only when proof was possible
// and the operator is not typing. Zero attempts still poll once and press Enter once, just like
// one attempt.
TEST(LandingLoop, PressesEnterHalfwayThenErasesOrLeavesTheText) {
  struct Case {
    std::string what;
    std::uint32_t attempts;
    int lands_on;  ///< the poll that lands (0: never)
    bool typing, can_prove;
    std::optional<std::string> want;
    std::string written;
    int polls;
  } cases[] = {
      {"lands at once", 4, 1, false, true, std::nullopt, "", 1},
      {"lands after the second Enter", 4, 3, false, true, std::nullopt, "\r", 3},
      {"never lands", 4, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 4},
      {"operator typing", 4, 0, true, true, "left-in-composer", "\r", 4},
      {"no proof possible", 4, 0, false, false, "not-confirmed", "\r", 4},
      {"one attempt", 1, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 1},
      {"no attempts", 0, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 1},
  };
  for (const auto& c : cases) {
    int polls = 0;
    std::string written;
    LandingIo io;
    // The counter rises before it is compared, so the first poll is 1 and a `lands_on` of 0 can
    // never match.
    io.land = [&] { return ++polls == c.lands_on; };
    io.write = [&](std::string_view b) { written += b; };
    // The sleep returns at once and `sleep_until_landed` stays unset, so the loop takes its plain
    // sleeping path without costing any time.
    io.sleep = [](std::chrono::milliseconds) {};
    io.operator_typing = [&](std::int64_t) { return c.typing; };
    io.can_prove = c.can_prove;
    EXPECT_EQ(landing_loop(c.attempts, 1ms, "abc", 0, io), c.want) << c.what;
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(polls, c.polls) << c.what;
  }
}

// A line the session writes just after a look found nothing (here, while the
// look reads) must still end the wait: the watch compares against the size of
// that look, not one taken once the wait begins.
TEST(TranscriptWatch, ALineWrittenDuringALookEndsTheWait) {
  const fs::path file = t::tree() / "watched.jsonl";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the watch first reads its size.
  std::ofstream(file) << "{}\n";
  TranscriptWatch watch(file);
  int looks = 0;
  auto landed = [&] {
    ++looks;
    // The append happens inside the first look, after the watch noted the size, and the look still
    // answers no. Had the size been noted after the look, the new line would already be counted
    // and the wait would see no change.
    if (looks == 1) {
      std::ofstream(file, std::ios::app) << "{\"type\":\"user\"}\n";
      return false;
    }
    return true;
  };
  ASSERT_FALSE(watch.look(landed));
  // Ten seconds is only the upper limit: the size already differs from the noted one, so the
  // second look comes early and ends the wait. A watch that missed the change would run out the
  // time and return false.
  EXPECT_TRUE(watch.sleep_until(10s, landed));
  EXPECT_EQ(looks, 2);
  // Without a change there is nothing to look at again.
  EXPECT_FALSE(watch.sleep_until(5ms, landed));
  EXPECT_EQ(looks, 2);
}

TEST(ConfirmContentAfter, DecodesEachLineAndStartsAtTheOffset) {
  const fs::path path = t::tree() / "t.jsonl";
  const std::string old_line = R"({"message":{"content":"old · text"}})";
  t::write_file(path, old_line + "\n" + R"({"message":{"content":"caf\u00e9 \u00b7 \"quoted\""}})" + "\n" +
                          "not json but say \\\"raw\\\"\n");
  struct Case {
    // The third case starts one byte past the first line, counting its newline, so text older than
    // the offset must not count as a landing.
    std::string marker;
    std::uint64_t offset;
    bool found;
  } cases[] = {
      {"café · \"quoted\"", 0, true},
      {"old · text", 0, true},
      {"old · text", old_line.size() + 1, false},
      {"say \"raw\"", 0, true},
      {"", 0, false},
      {"absent", 0, false},
  };
  for (const auto& c : cases) {
    auto hit = confirm_content_after(path, c.marker, c.offset);
    // Two levels of answer are checked: whether the file could be searched at all, then whether
    // the marker was in it. A missing file fails the first, and must not read as "not found".
    ASSERT_TRUE(hit) << c.marker;
    EXPECT_EQ(*hit, c.found) << c.marker;
  }
  EXPECT_FALSE(confirm_content_after(t::tree() / "missing", "x", 0));
}

TEST(ResolveConfirm, EachHarnessHasItsSource) {
  // Flattens the result to its refusal word, or to an empty string when a source was found.
  auto word = [](const ConfirmOrWord& c) { return std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : ""; };
  const fs::path grok = t::tree() / "grok";
  EXPECT_EQ(word(resolve_confirm("pane", "s", "/w", nullptr, grok)), "no-confirm-source");
  EXPECT_EQ(word(resolve_confirm("gemini", "s", "/w", nullptr, grok)), "no-confirm-source");
  EXPECT_EQ(word(resolve_confirm("pi", "s", "/w", nullptr, grok)), "session-store-unreadable");
  // This harness resolves to a source that can prove nothing, which is not a refusal: the delivery
  // may still type, but cannot confirm.
  EXPECT_TRUE(std::holds_alternative<Unconfirmable>(std::get<LaneConfirm>(resolve_confirm("agy", "s", "/w", nullptr, grok))));
  t::write_file(grok / "p" / "s1" / "chat_history.jsonl", "{}\n");
  auto found = resolve_confirm("grok", "s1", "/w", nullptr, grok);
  ASSERT_TRUE(std::holds_alternative<LaneConfirm>(found));
  const auto& source = std::get<TranscriptSource>(std::get<LaneConfirm>(found));
  // The history holds `{}` and a newline, 3 bytes, so the search starts at its present end and
  // earlier content cannot pass for a landing.
  EXPECT_EQ(source.offset, 3u);
}

// Four bodies are sent but three rows come back: the one that opens with a rendered mail header is
// left out. The verb is recognised only at the very start, so ` /compact now` with its leading
// space has a null verb while `/compact now` gives `/compact`.
TEST(RawInjectAudit, OnlyBareBodiesAreJournaled) {
  const auto events = paths::AgentsHome::from_env().events_jsonl();
  // 2 + 300 + 300 = 602 bytes, enough to run past the 512 bytes kept in the payload.
  const std::string long_body = "$ " + std::string(300, 'x') + std::string(300, 'e');
  emit_raw_inject_audit_with_origin(events, std::nullopt, "s", long_body, Lane::Pane, false, std::nullopt, false);
  emit_raw_inject_audit_with_origin(events, "alice", "s", " /compact now", Lane::Keeper, true, "operator", true);
  emit_raw_inject_audit_with_origin(events, "alice", "s", "/compact now", Lane::Claude, true, std::nullopt, false);
  emit_raw_inject_audit_with_origin(
      events, "alice", "s", mail_header::render_header(false, "alice", "jvmail-00000000000a", std::nullopt) + "\nhi",
      Lane::Claude, true, std::nullopt, false);
  std::vector<nlohmann::ordered_json> rows;
  std::istringstream in(event_store::journal_text(events, {"agent_raw_inject"}));
  // Parsing without exceptions turns a bad line into a discarded value, which is not an object and
  // so is skipped.
  for (std::string line; std::getline(in, line);)
    if (auto v = nlohmann::ordered_json::parse(line, nullptr, false); v.is_object()) rows.push_back(v["data"]);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["payload"].get<std::string>().size(), 512u);
  EXPECT_EQ(rows[0]["harness"], "pane");
  EXPECT_EQ(rows[0]["lane"], "mux-pane");
  EXPECT_TRUE(rows[0]["verb"].is_null());
  EXPECT_FALSE(rows[0].contains("sender"));
  EXPECT_EQ(rows[1].dump(),
            R"({"target_session":"s","payload":" /compact now","harness":"keeper-hosted","lane":"keeper-pty","confirmed":true,"verb":null,"self_send":true,"sender":"alice","origin":"operator"})");
  EXPECT_EQ(rows[2]["verb"], "/compact");
}

}  // namespace jiv::mail_inject

namespace jiv::mail_inject {
namespace {

// A pane keeper on a socket under the mux threads directory: it decodes the frames
// it is sent, and Enter after typed input lands that input in a grok session's history.
class KeeperStandIn {
 public:
  // The socket is bound and listening before the thread starts, so a delivery may connect as soon
  // as the constructor returns, even if `serve` has not reached `accept` yet.
  KeeperStandIn(fs::path sock, fs::path history) : sock_(std::move(sock)), history_(std::move(history)) {
    fs::create_directories(sock_.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed address, so the path always ends in a
    // NUL.
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock_;
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes a thread still waiting in `accept` when no delivery
  // ever connected. The join must finish before the members go, as `serve` uses them; with a
  // client connected it lasts until that client closes.
  ~KeeperStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy taken under the lock, since the serving thread may be appending at the same
  // moment.
  std::string input() {
    std::lock_guard lock(mu_);
    return input_;
  }
  std::vector<std::uint8_t> tags() {
    std::lock_guard lock(mu_);
    return tags_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Both strings outlive a single read: `buf` keeps a frame cut off between reads, and `typed`
    // keeps the text until Enter arrives in a later frame.
    std::string buf, typed;
    char chunk[4096];
    for (ssize_t n; (n = ::read(c, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<std::size_t>(n));
      // One read can carry several frames, so decoding goes on until no whole frame is left; the
      // remainder waits for more bytes.
      while (true) {
        auto d = pane_keeper::decode(buf);
        if (d.kind != pane_keeper::Decode::frame) break;
        buf.erase(0, d.consumed);
        std::lock_guard lock(mu_);
        tags_.push_back(d.value.tag);
        input_ += d.value.bytes;
        for (char ch : d.value.bytes) {
          if (ch != '\r') {
            typed += ch;
          } else if (!typed.empty()) {
            // The stream closes at once, so the line is visible to the delivery's next look. An
            // Enter with nothing typed writes no line, so a repeated Enter adds no second message.
            std::ofstream(history_, std::ios::app) << nlohmann::json{{"role", "user"}, {"content", typed}}.dump() << "\n";
            typed.clear();
          }
        }
      }
    }
    ::close(c);
  }

  fs::path sock_, history_;
  int fd_ = -1;
  std::thread thread_;
  // Guards `input_` and `tags_`, which the serving thread fills while a test reads them.
  std::mutex mu_;
  std::string input_;
  std::vector<std::uint8_t> tags_;
};

// Adds a live row that ties the session id to its socket, which is how a delivery given only the
// id finds the keeper. A failed assertion leaves this helper only, and the test goes on without
// the row.
void keeper_row(const std::string& harness, const std::string& session, const std::string& sock) {
  state::RegistryEntry e;
  e.name = "k-" + harness;
  e.cwd = t::tree().string();
  e.harness = harness;
  e.harness_session_id = session;
  e.status = state::AgentStatus::Live;
  e.messaging_socket_path = sock;
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                   [&](state::Registry& r) { r.agents.push_back(e); }));
}

// 20 polls of 20 ms give about 400 ms in place of the default 40 × 250 ms = 10 s. The sleep stays
// unset, so these tests really wait.
DeliveryOptions quick() {
  DeliveryOptions o;
  o.attempts = 20;
  o.interval = 20ms;
  return o;
}

}  // namespace

TEST(KeeperLane, InputFramesLandInTheSessionStore) {
  const fs::path grok = t::tree() / "grok";
  const fs::path history = grok / "p" / "g1" / "chat_history.jsonl";
  // The history must exist before the delivery starts, as the session's confirm source is resolved
  // from it.
  t::write_file(history, "");
  const fs::path sock = t::tree() / "mux" / "threads" / "g.sock";
  keeper_row("grok", "g1", sock.string());
  const auto home = paths::AgentsHome::from_env().path();
  {
    KeeperStandIn keeper(sock, history);
    EXPECT_EQ(deliver_via_keeper_socket_in(home, nullptr, grok, "g1", "$ echo é\tok", quick()), std::nullopt);
    EXPECT_EQ(keeper.input(), "$ echo é ok\r");
    EXPECT_EQ(keeper.tags(), (std::vector<std::uint8_t>{pane_keeper::kInput, pane_keeper::kInput}));
  }
  EXPECT_NE(t::read_file(history).find("$ echo é ok"), std::string::npos);
  // Nobody listens any more.
  EXPECT_EQ(deliver_via_keeper_socket_in(home, nullptr, grok, "g1", "$ ls", quick()), "no-keeper-listener");
}

TEST(KeeperLane, RowsWithoutProofOrKeeperSayWhy) {
  const fs::path grok = t::tree() / "grok";
  const auto home = paths::AgentsHome::from_env().path();
  // No row exists for the session yet. Further down, a row whose socket lies outside `mux/threads`
  // gets the same word.
  EXPECT_EQ(deliver_via_keeper_socket_in(home, nullptr, grok, "a1", "$ ls", quick()), "not-injectable");
  const fs::path sock = t::tree() / "mux" / "threads" / "a.sock";
  keeper_row("agy", "a1", sock.string());
  keeper_row("gemini", "m1", (t::tree() / "elsewhere" / "m.sock").string());
  EXPECT_EQ(deliver_via_keeper_socket_in(home, nullptr, grok, "m1", "$ ls", quick()), "not-injectable");
  KeeperStandIn keeper(sock, t::tree() / "unused.jsonl");
  auto o = quick();
  o.attempts = 2;
  EXPECT_EQ(deliver_via_keeper_socket_in(home, nullptr, grok, "a1", "$ ls", o), "not-confirmed");
  // No proof is possible, so the text is not taken back: the second Enter, no DEL.
  for (int i = 0; i < 200 && keeper.input().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(keeper.input(), "$ ls\r\r");
}

}  // namespace jiv::mail_inject

namespace jiv::mail_inject {

TEST(DeliveryLock, ASessionHeldByAnotherDeliveryPastTheWaitIsNotTypedInto) {
  const fs::path sock = t::tree() / "mux" / "threads" / "busy.sock";
  keeper_row("agy", "busy-1", sock.string());
  KeeperStandIn keeper(sock, t::tree() / "unused.jsonl");
  // The lock file is named after the session, so only deliveries to this session are held back.
  auto held = file_lock::lock_exclusive(paths::AgentsHome::from_env().path() / "inject-locks" / "busy-1.lock", 0ms);
  ASSERT_TRUE(held);
  auto o = quick();
  o.lock_wait = 30ms;
  EXPECT_EQ(deliver_via_keeper_socket_in(paths::AgentsHome::from_env().path(), nullptr, t::tree() / "grok", "busy-1",
                                         "$ ls", o),
            std::string(kDeliveryBusy));
  held->release();
  EXPECT_EQ(deliver_via_keeper_socket_in(paths::AgentsHome::from_env().path(), nullptr, t::tree() / "grok", "busy-1",
                                         "$ ls", o),
            "not-confirmed");
  for (int i = 0; i < 200 && keeper.input().empty(); ++i) std::this_thread::sleep_for(5ms);
  // Polling stops at the first recorded frame, whose bytes are stored together under the lock, so
  // the text is whole while the Enters may still be to come.
  EXPECT_EQ(keeper.input().substr(0, 4), "$ ls");
}

}  // namespace jiv::mail_inject
