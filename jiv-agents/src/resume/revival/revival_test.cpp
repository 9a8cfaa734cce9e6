// The revive proof over a Claude home of files and a stepped clock, the stop of
// an unproven fork through the claude stand-in, and the revival check over
// registries with and without a listening messaging socket; both verbs' roads
// through the built program.
#include "resume/revival/revival.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/claude_home.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"

namespace jiv::revive_proof {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono;
using Words = std::vector<std::string>;

// The short id is the first eight characters of the uuid below; the session files written by the
// tests tie the two together.
const std::string kShort = "1a2b3c4d";
const std::string kUuid = "1a2b3c4d-0000-4000-8000-000000000001";

// The words are read in pairs, so a lone "extra" is refused as an unknown flag. A leading plus
// sign is accepted, and a number too large to read gives the default rather than the cap.
TEST(ReviveProofArgs, PairsAndTheirDefaults) {
  struct Case {
    Words words;
    bool ok;
    long window_s, poll_ms;
  } cases[] = {
      {{"--short-id", "s"}, true, 60, 1000},
      // The poll is in milliseconds whatever its flag says.
      {{"--short-id", "s", "--poll-secs", "5"}, true, 60, 5},
      {{"--short-id", "s", "--poll-secs", "x"}, true, 60, 1000},
      {{"--short-id", "s", "--poll-secs", "+7", "--window-secs", "+3"}, true, 3, 7},
      {{"--short-id", "s", "--poll-secs", "", "--window-secs", "+"}, true, 60, 1000},
      {{"--short-id", "s", "--window-secs", "99999999999999999999999"}, true, 60, 1000},
      // A pause of nothing would spin.
      {{"--short-id", "s", "--poll-secs", "0", "--window-secs", "0"}, true, 0, 1},
      {{"--window-secs", "3"}, false, 0, 0},
      {{"--short-id"}, false, 0, 0},
      {{"--short-id", "s", "--json", "1"}, false, 0, 0},
      {{"--short-id", "s", "extra"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = parse_proof_args(c.words);
    ASSERT_EQ(a.has_value(), c.ok) << c.words.size();
    // A refused case has no values to compare; the zeros in its row of the table are only fillers.
    if (!a) continue;
    EXPECT_EQ(a->short_id, "s");
    EXPECT_EQ(a->window.count(), c.window_s);
    EXPECT_EQ(a->poll.count(), c.poll_ms);
  }
}

class ReviveProof : public ::testing::Test {
 protected:
  // Writes the session file that leads from the short id to the uuid, without which no look could
  // find a transcript. The transcript and the job state are left for each test to add.
  void SetUp() override {
    home_.home = t::tree() / "h";
    t::write_file(home_.home / ".claude/sessions/one.json",
                  R"({"jobId":")" + kShort + R"(","kind":"bg","sessionId":")" + kUuid + "\"}");
  }
  void transcript(const std::string& body) { t::write_file(transcript_path(), body); }
  // The transcript lies one directory below the projects directory, the only depth at which the
  // watch looks for it.
  fs::path transcript_path() const { return home_.home / ".claude/projects/-w" / (kUuid + ".jsonl"); }
  void job(const std::string& state) {
    t::write_file(home_.home / ".claude/jobs" / kShort / "state.json", R"({"state":")" + state + "\"}");
  }
  // A clock that moves only when the watch sleeps, counting its pauses.
  Clock stepped() {
    // Both functions use the fixture's own members, so the clock must not outlive the test. Time
    // and pauses carry on from one watch to the next within a test.
    return {[this] { return now_; },
            [this](milliseconds d) {
              pauses_.push_back(d);
              now_ += d;
            }};
  }
  Proof watch(seconds window, milliseconds poll) { return verify(home_, kShort, window, poll, stepped()); }

  claude_ask::ClaudeHome home_;
  steady_clock::time_point now_{};
  std::vector<milliseconds> pauses_;
};

// With a window of 0 the deadline equals the starting time: the first look fails and the watch
// ends before any pause.
TEST_F(ReviveProof, AWindowOfNothingLooksOnce) {
  auto p = watch(seconds(0), milliseconds(5));
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(p.reason, "transcript absent, job state unknown after 0s");
  // The watch itself stops nothing, so its stop outcome is unset here and is printed as false.
  EXPECT_EQ(p.to_line(), R"({"ok":false,"transcript":null,"job_state":null,"reason":"transcript absent, job state )"
                         R"(unknown after 0s","stopped":false})");
}

TEST_F(ReviveProof, AnEmptyTranscriptIsNotThere) {
  transcript("");
  job("running");
  auto p = watch(seconds(1), milliseconds(250));
  EXPECT_FALSE(p.ok);
  EXPECT_FALSE(p.transcript);
  EXPECT_EQ(p.job_state, "running");
  // 1000 ms in steps of 250 ms makes four pauses and five looks, the last one exactly at the
  // deadline.
  EXPECT_EQ(pauses_.size(), 4u);
  EXPECT_EQ(p.reason, "transcript absent, job state running after 1s");
}

TEST_F(ReviveProof, ABlockedJobWaitsToTheDeadline) {
  transcript("{}\n");
  job("blocked");
  auto p = watch(seconds(2), milliseconds(500));
  EXPECT_FALSE(p.ok);
  // The transcript is reported even though the proof failed; only the blocked job held it back.
  EXPECT_EQ(p.transcript, transcript_path().string());
  // Compares the number of pauses and the length of each: 2 s at 500 ms is four equal pauses.
  EXPECT_EQ(pauses_, std::vector<milliseconds>(4, milliseconds(500)));
  EXPECT_EQ(p.reason, "transcript present, job state blocked after 2s");
}

TEST_F(ReviveProof, ARunningOrUnknownJobWithItsTranscriptProvesAtOnce) {
  transcript("{}\n");
  // No state file exists yet, so the job state is unknown, and the transcript alone is enough.
  auto unknown = watch(seconds(30), milliseconds(5));
  EXPECT_TRUE(unknown.ok);
  EXPECT_FALSE(unknown.job_state);
  job("running");
  auto running = watch(seconds(30), milliseconds(5));
  EXPECT_TRUE(running.ok);
  EXPECT_EQ(running.to_line(),
            R"({"ok":true,"transcript":")" + transcript_path().string() + R"(","job_state":"running"})");
  // Both watches succeeded on their first look. This also leaves the list empty for the count of
  // pauses further down.
  EXPECT_TRUE(pauses_.empty());
  // The transcript may come late: the watch keeps looking for it.
  fs::remove(transcript_path());
  job("stopped");
  Clock late = stepped();
  // The stepping function is copied out before it is replaced; a call to late.sleep from inside
  // the new one would call itself without end.
  auto sleep = late.sleep;
  late.sleep = [&](milliseconds d) {
    sleep(d);
    // The transcript and the running state appear during the second pause, so the third look, 200
    // ms into the watch, proves the session and no further pause follows.
    if (pauses_.size() == 2) {
      transcript("{}\n");
      job("running");
    }
  };
  auto p = verify(home_, kShort, seconds(10), milliseconds(100), late);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(pauses_.size(), 2u);
}

// ---- the verbs through the built program ----

struct Road : ::testing::Test {
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
  }
  t::ProcResult agents(const Words& words, std::map<std::string, std::optional<std::string>> env = {}) {
    t::RunOptions o;
    o.env = {{"PATH", t::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin"},
             {"JIV_FAKE_DIR", fake_.string()}};
    // Applied after the defaults, so a test can replace PATH or JIV_FAKE_DIR as well as add
    // variables.
    for (auto& [k, v] : env) o.env[k] = v;
    Words argv{t::bin("jiv-agents").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return t::run(argv, o);
  }
  fs::path fake_;
};

// Runs the verb three times. The first two share a home, and the second relies on the job state
// that the first one's stop left behind, so their order matters.
TEST_F(Road, AnUnprovenForkIsStopped) {
  const fs::path home = t::tree() / "home";
  t::write_file(home / ".claude/jobs" / kShort / "state.json", R"({"state":"blocked"})");
  auto r = agents({"claude-birth-exec", "revive-proof", "--short-id", kShort, "--window-secs", "0"},
                  {{"HOME", home.string()}});
  // An unproven revival is an answer, not an error: the exit code stays 0 and the JSON carries the
  // result.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":false,"transcript":null,"job_state":"blocked","reason":"transcript absent, job state )"
                   R"(blocked after 0s","stopped":true})"
                   "\n");
  // The stand-in marked the job stopped.
  EXPECT_NE(t::read_file(home / ".claude/jobs" / kShort / "state.json").find("stopped"), std::string::npos);

  auto refused = agents({"claude-birth-exec", "revive-proof", "--short-id", kShort, "--window-secs", "0"},
                        {{"HOME", home.string()}, {"FAKE_CLAUDE_STOP_FAIL", "no such job"}});
  EXPECT_EQ(refused.exit_code, 0);
  auto doc = json_text::parse(refused.out);
  ASSERT_TRUE(doc) << refused.out;
  EXPECT_EQ((*doc)["stopped"], false);
  EXPECT_EQ((*doc)["reason"],
            "transcript absent, job state stopped after 0s; the fork's stop failed - it still holds its slot");

  // A home of its own keeps the stopped state out of this run. It has no state file, so the
  // transcript proves the session on the first look despite the default window of 60 s.
  auto proven_home = t::tree() / "proven";
  t::write_file(proven_home / ".claude/sessions/a.json",
                R"({"jobId":")" + kShort + R"(","kind":"bg","sessionId":")" + kUuid + "\"}");
  t::write_file(proven_home / ".claude/projects/-w" / (kUuid + ".jsonl"), "{}\n");
  auto proven = agents({"claude-birth-exec", "revive-proof", "--short-id", kShort}, {{"HOME", proven_home.string()}});
  EXPECT_EQ(proven.exit_code, 0);
  // The message goes to stderr, which leaves stdout to the JSON line.
  EXPECT_EQ(proven.err, "spawn: revival liveness verified for " + kShort + "; transcript " +
                            (proven_home / ".claude/projects/-w" / (kUuid + ".jsonl")).string() + "\n");
}

// A socket that accepts, so the messaging probe finds the session alive.
struct Listener {
  explicit Listener(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address holds a path of fixed length; snprintf cuts a longer one and always ends it with
    // a null character.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No accept call is needed: the system completes a connection to a listening socket as long as
    // its queue has room.
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
};

TEST_F(Road, RevivalCheckByNameAndBySession) {
  const fs::path sock = t::tree() / "m.sock";
  const std::string log = (t::tree() / "x.log").string();
  // Three rows for three situations: "c1" has no messaging socket, "c2" names a socket nobody
  // listens on yet, and "k1" belongs to another harness.
  t::write_file(paths::AgentsHome::from_env().registry_json(),
                R"({"schema_version":)" + std::to_string(state::kRegistrySchemaVersion) + R"(,"agents":[)"
                R"({"name":"c1","harness":"claude","harness_session_id":"U1","cwd":"","log_path":")" + log + R"("},)"
                R"({"name":"c2","harness":"claude","harness_session_id":"U2","cwd":"","log_path":")" + log +
                    R"(","messaging_socket_path":")" + sock.string() + R"("},)"
                R"({"name":"k1","harness":"codex","harness_session_id":"U3","cwd":"","log_path":")" + log + R"("}]})");
  // Name and session are judged separately. "c1" with "U9" is found by name but not revived, since
  // the row holds another session; "zz" with "U1" falls back to the session id and reports the
  // row's own name.
  struct Case {
    Words words;
    std::string out;
  } cases[] = {
      {{"--name", "c1", "--resume", "U1"}, R"({"revive":true,"by":"name","name":"c1"})"},
      {{"--name", " c1 ", "--resume", "U9"}, R"({"revive":false,"by":"name","name":"c1"})"},
      {{"--name", "zz", "--resume", "U1"}, R"({"revive":true,"by":"session","name":"c1"})"},
      {{"--name", "zz", "--resume", "U9"}, R"({"revive":false,"by":null})"},
      {{"--name", "c1", "--resume", "U1", "--harness", "codex"}, R"({"revive":false,"by":"name","name":"c1"})"},
      {{"--name", "c1", "--resume", "U1", "--harness"}, R"({"revive":false,"by":"name","name":"c1"})"},
      {{"--name", "k1", "--resume", "U3"}, R"({"revive":false,"by":"name","name":"k1"})"},
      {{"--name", "c2", "--resume", "U2"}, R"({"revive":true,"by":"name","name":"c2"})"},
  };
  for (const auto& c : cases) {
    Words w{"revival-check"};
    w.insert(w.end(), c.words.begin(), c.words.end());
    auto r = agents(w);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.words[1];
  }
  // A messaging socket that answers: nothing to revive.
  Listener live(sock);
  // The same words gave a revival in the table above; only the listening socket changes the
  // answer.
  auto answered = agents({"revival-check", "--name", "c2", "--resume", "U2"});
  EXPECT_EQ(answered.out, "{\"revive\":false,\"by\":\"name\",\"name\":\"c2\"}\n");
}

// The session is checked before the name, so a call that lacks both complains about --resume.
// Values of nothing but blanks count as missing.
TEST_F(Road, RevivalCheckRefusals) {
  struct Case {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{"--name", " "}, 2, "revival-check: --resume is required\n"},
      {{"--resume", " "}, 2, "revival-check: --resume is required\n"},
      {{"--resume", "U1"}, 2, "revival-check: --name is required\n"},
      {{"--resume", "U1", "--name", "\t"}, 2, "revival-check: --name is required\n"},
  };
  for (const auto& c : cases) {
    Words w{"revival-check"};
    w.insert(w.end(), c.words.begin(), c.words.end());
    auto r = agents(w);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A directory where the registry file should be makes reading it fail, which has its own exit
  // code, 13.
  fs::create_directories(paths::AgentsHome::from_env().registry_json());
  auto r = agents({"revival-check", "--name", "c1", "--resume", "U1"});
  EXPECT_EQ(r.exit_code, 13);
  // Only the start of the message is compared, because the rest is the text of the underlying
  // error.
  EXPECT_EQ(r.err.rfind("revival-check: registry unreadable: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace jiv::revive_proof
