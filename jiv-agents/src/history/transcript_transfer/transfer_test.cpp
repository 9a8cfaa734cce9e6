/*
 * Runs the transcript command end to end, mostly within one process: through bundle files, through
 * a local rendezvous server, against a separate wormhole program, and finally as the built binary.
 * Two machines are imitated by two store roots, and the environment decides which of them is in
 * force at a given moment. A wormhole transfer needs both halves at once, so one half runs on
 * another thread and passes its code to the test. Transfer settings are swapped for the whole
 * process, so a test that uses the network sets them before it sends or receives.
 */
#include "history/transcript_transfer/transfer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "history/transcript_transfer/bundle.h"
#include "history/transcript_transfer/internal/process_state.h"
#include "history/transcript_transfer/settings.h"
#include "net/wormhole/testing/peers.h"
#include "net/wormhole/testing/rendezvous_server.h"

namespace jiv::transcript_transfer {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using wormhole::testing::RendezvousServer;

// Also the file stem of the seeded transcript, which is how the lookup by session id finds it.
const std::string kSession = "0f3c2a1e-8d4b-4c5e-9a7f-1b2c3d4e5f60";

// An output stream another thread may read while the command still writes it.
class SharedOut : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller never looks at a string that the command is
  // still appending to.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  // No buffer is ever set, so a single character goes straight into the string, where the other
  // thread can see it. For EOF there is nothing to store, and 0 reports success because it differs
  // from EOF.
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  // A whole run is added under one lock. A line made of several << calls can still be seen half
  // written, which is why wormhole_code waits for the newline.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One machine: its own Claude and Codex stores under `root`.
struct Machine {
  // Holds only paths. Nothing is created, and the environment stays as it is until use or vars is
  // applied.
  explicit Machine(const fs::path& r) : root(r) {}
  fs::path root;
  fs::path claude() const { return root / "claude-projects"; }
  fs::path codex_home() const { return root / "codex"; }
  std::map<std::string, std::optional<std::string>> vars() const {
    return {{"JIV_CLAUDE_PROJECTS_DIR", claude().string()}, {"CODEX_HOME", codex_home().string()}};
  }
  // The result has to be kept in a named variable: a discarded one ends at once, before any
  // command has run. The environment is shared by the whole process, so two machines are used one
  // after the other.
  EnvScope use() const { return EnvScope(vars()); }
};

struct Ran {
  int code;
  std::string out, err;
};

// Enters below run, with a runtime of its own for each call, and returns only when the command is
// finished. For a transfer the other half must therefore already be running on another thread.
Ran command(const std::vector<std::string>& words) {
  wormhole::Runtime rt;
  std::ostringstream out, err;
  const int code = run_transcript(words, rt, out, err);
  return {code, out.str(), err.str()};
}

// Points the transfers of this process at a local server and relay.
void use_local(const RendezvousServer& server, const std::string& relay_url = "tcp://127.0.0.1:1",
               wormhole::Abilities abilities = {}) {
  // Starts from the built-in values so that the application id and version record stay the real
  // ones. The swap stays in force until the next one. The default relay address is only a
  // placeholder for tests that do not use a relay, and default abilities allow both direct and
  // relayed connections.
  auto s = process_state::built_in();
  s.app.rendezvous_url = server.url();
  s.relay_url = relay_url;
  s.abilities = abilities;
  process_state::swap_for_tests(s);
}

std::string transcript_text() { return "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n{\"type\":\"x\"}\n"; }

// The origin record is stored beside the transcript under the same session id, so send picks it up
// by itself. "sender-host" in a receiver's output then proves that the record travelled inside the
// bundle.
fs::path seed_claude(const Machine& m) {
  const fs::path p = m.claude() / "-work-proj" / (kSession + ".jsonl");
  jiv::testing::write_file(p, transcript_text());
  jiv::testing::write_file(
      *session_origin::record_path(p, kSession),
      session_origin::record_text({std::string(64, 'b'), "sender-host", "claude", kSession, p.string(), "2026-01-01T00:00:00+00:00"}));
  return p;
}

TEST(TranscriptCommand, UsageAndReceiveArguments) {
  const std::string usage =
      "usage: jiv agents transcript send <session-id> [--file <path>]\n"
      "       jiv agents transcript receive <code|path>\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"sned"}}) {
    auto r = command(words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  auto bare = command({"receive"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "transcript receive: a wormhole code or a bundle path is required\n");

  RendezvousServer server;
  use_local(server);
  const fs::path dir = tree() / "a-dir";
  fs::create_directories(dir);
  // None of these is a regular file or a code. The directory exists but fails the regular-file
  // test. "--file=/tmp/b" is shown as two words because the words are split at "=" and joined
  // again with a space. "4 purple" has a space where a code has hyphens.
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"hello"}, "hello"},
      {{dir.string()}, dir.string()},
      {{"--file=/tmp/b"}, "--file /tmp/b"},
      {{"4", "purple"}, "4 purple"},
  };
  for (const auto& c : cases) {
    auto r = command({"receive"});
    std::vector<std::string> words{"receive"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    r = command(words);
    EXPECT_EQ(r.code, 2) << c.shown;
    EXPECT_EQ(r.err, "transcript receive: " + c.shown + " is neither a bundle file nor a wormhole code\n");
  }
  // A server was ready the whole time, so its empty record shows that these arguments are refused
  // before any connection is made.
  EXPECT_TRUE(server.seen().empty());
}

TEST(TranscriptCommand, SendUsageErrorsInWordOrder) {
  Machine m(tree() / "m");
  auto env = m.use();
  // The expected text shows which fault is met first: with "b" and a trailing --file both wrong,
  // "b" is reported because it comes earlier. An empty word counts as no session id. A lone
  // "--json" is taken as the id, so it fails in the lookup with 1.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "transcript send: a session id is required\n"},
      {{""}, 2, "transcript send: a session id is required\n"},
      {{kSession, "--file"}, 2, "transcript send: --file needs a path\n"},
      {{"--file"}, 2, "transcript send: --file needs a path\n"},
      {{kSession, "--json"}, 2, "transcript send: unexpected argument --json\n"},
      {{kSession, "b", "--file"}, 2, "transcript send: unexpected argument b\n"},
      {{"--json"}, 1, "transcript send: no transcript for --json (claude projects and codex sessions searched)\n"},
  };
  RendezvousServer server;
  use_local(server);
  for (const auto& c : cases) {
    std::vector<std::string> words{"send"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = command(words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A failed lookup never reaches the network, even without --file.
  EXPECT_TRUE(server.seen().empty());
}

TEST(TranscriptCommand, SendToAFileAndReceiveItOnAnotherMachine) {
  Machine a(tree() / "a"), b(tree() / "b");
  const fs::path out1 = tree() / "first.bundle", out2 = tree() / "second.bundle";
  {
    auto env = a.use();
    seed_claude(a);
    // Three accepted spellings: the option before the id, the option joined to its path with "=",
    // and the option given twice. In the last one the second path wins, so "never" must not appear
    // on disk.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"send", "--file", out1.string(), kSession}, {"send", kSession, "--file=" + out1.string() + ".eq"},
             {"send", kSession, "--file", (tree() / "never").string(), "--file", out2.string()}}) {
      auto r = command(words);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(tree() / "never"));
    auto r = command({"send", kSession, "--file", out2.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "transcript send: " + out2.string() + " exists\n");
    // A directory is refused with the same text as a file, since the check asks only whether the
    // path exists.
    auto dir = command({"send", kSession, "--file", tree().string()});
    EXPECT_EQ(dir.code, 1);
    EXPECT_EQ(dir.err, "transcript send: " + tree().string() + " exists\n");
  }
  EXPECT_TRUE(fs::exists(out1.string() + ".eq"));
  // Two sends of the same session give identical bytes, so nothing in the bundle may depend on the
  // time or on the output path.
  EXPECT_EQ(jiv::testing::read_file(out1), jiv::testing::read_file(out2));
  {
    auto env = a.use();
    auto r = command({"send", "--file", (tree() / "third.bundle").string(), kSession});
    EXPECT_EQ(r.out, "bundle: " + (tree() / "third.bundle").string() +
                         "\nMove it any way you like, then: jiv agents transcript receive <path>\n");
  }
  RendezvousServer server;
  use_local(server);
  // From here the second machine's stores are in force, so the same process now acts as the
  // receiver.
  auto env = b.use();
  auto r = command({"receive", out1.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path dest = b.claude() / "-work-proj" / (kSession + ".jsonl");
  EXPECT_EQ(jiv::testing::read_file(dest), transcript_text());
  EXPECT_NE(r.out.find("unpacked: " + dest.string() + "\norigin: sender-host, claude session " + kSession + "\n"),
            std::string::npos)
      << r.out;
  auto origin = session_origin::read_beside(dest, kSession);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->host, "sender-host");
  // The sender's transcript path is kept as it was recorded there.
  EXPECT_EQ(origin->transcript_path, (a.claude() / "-work-proj" / (kSession + ".jsonl")).string());
  // The second receive finds the session here already.
  auto again = command({"receive", out1.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "transcript receive: " + dest.string() + " already exists; the session is already here\n");
  // A bundle file is read without any network.
  EXPECT_TRUE(server.seen().empty());
}

// The first name has the form of a valid code, so the bad-header error proves that the file was
// opened and the name was not tried as a code. The second name is passed as two words and must be
// joined again to match the file.
TEST(TranscriptCommand, AFileNamedLikeACodeIsReadAsAFileAndWordsJoinWithSpaces) {
  Machine a(tree() / "a");
  auto env = a.use();
  RendezvousServer server;
  use_local(server);
  const fs::path dir = tree() / "cwd";
  fs::create_directories(dir);
  jiv::testing::write_file(dir / "4-purple-sausages", "not a bundle");
  jiv::testing::write_file(dir / "my b.bundle", "neither");
  // The names are relative, so the test has to enter the directory. It returns before the first
  // expectation, and no failed check can leave later tests in the wrong place.
  const fs::path saved = fs::current_path();
  fs::current_path(dir);
  auto coded = command({"receive", "4-purple-sausages"});
  auto spaced = command({"receive", "my", "b.bundle"});
  fs::current_path(saved);
  EXPECT_EQ(coded.code, 1);
  EXPECT_EQ(coded.err, "transcript receive: not an jiv session bundle (bad header)\n");
  EXPECT_EQ(spaced.code, 1);
  EXPECT_EQ(spaced.err, "transcript receive: not an jiv session bundle (bad header)\n");
  EXPECT_TRUE(server.seen().empty());
}

// A send over the wormhole on its own thread, its output readable as it goes.
struct Sending {
  wormhole::Runtime rt;  // first: the send's thread is joined (by `code`) before it goes
  SharedOut out_buf, err_buf;
  std::ostream out{&out_buf}, err{&err_buf};
  // Declared last and so destroyed first. The future of std::async waits in its destructor, which
  // keeps the streams alive until the send has ended as well.
  std::future<int> code;

  void start(std::vector<std::string> words) {
    // std::launch::async is needed: a deferred call would start only at get(), and the code the
    // test waits for would never be printed. The words are copied, but the streams and runtime are
    // reached through this, so the object must stay where it is.
    code = std::async(std::launch::async, [this, words] { return run_send(words, rt, out, err); });
  }
  // Polls the output until the whole line has arrived. The closing newline is required because the
  // code may be seen before it is complete. 15 is the length of "Wormhole code: ". If the line
  // never comes the result is empty and the expectation has failed.
  std::string wormhole_code() {
    std::string c;
    EXPECT_TRUE(jiv::testing::eventually([&] {
      const std::string text = out_buf.text();
      const size_t at = text.find("Wormhole code: ");
      const size_t end = text.find('\n', at);
      if (at == std::string::npos || end == std::string::npos) return false;
      c = text.substr(at + 15, end - at - 15);
      return true;
    }));
    return c;
  }
};

TEST(TranscriptWormhole, SendAndReceiveBuiltWithTheSameSettingsMeet) {
  Machine a(tree() / "a"), b(tree() / "b");
  RendezvousServer server;
  // Direct connections are allowed and relayed ones are not, so the placeholder relay address is
  // never needed.
  use_local(server, "tcp://127.0.0.1:1", {true, false});
  // Optional, so that the sender's stores can be taken out of force in the middle of the test
  // while its send goes on.
  std::optional<EnvScope> env_a;
  env_a.emplace(a.vars());
  seed_claude(a);
  Sending send;
  send.start({kSession});
  const std::string code = send.wormhole_code();
  ASSERT_FALSE(code.empty());
  env_a.reset();
  // The sender has looked up and read its transcript before it printed the code.
  auto env_b = b.use();
  auto r = command({"receive", code});
  // get() waits for the sender to finish. Its output may be compared as a whole only after that,
  // since "Sent." is written at the very end.
  ASSERT_EQ(send.code.get(), 0) << send.err_buf.text();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(send.out_buf.text(), "Wormhole code: " + code + "\nOn the other computer, run: jiv agents transcript receive '" +
                                     code + "'\nWaiting for the receiver...\nSent.\n");
  EXPECT_EQ(send.err_buf.text(), "");
  EXPECT_EQ(jiv::testing::read_file(b.claude() / "-work-proj" / (kSession + ".jsonl")), transcript_text());
  EXPECT_NE(r.out.find("origin: sender-host, claude session " + kSession), std::string::npos);
  // A code of a nameplate and two words.
  auto parsed = wormhole::parse_code(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::count(parsed->password.begin(), parsed->password.end(), '-'), 1);
}

TEST(TranscriptWormhole, AWrongPasswordFailsBothSidesWithKeyConfirmation) {
  Machine a(tree() / "a");
  RendezvousServer server;
  use_local(server, "tcp://127.0.0.1:1", {true, false});
  auto env = a.use();
  seed_claude(a);
  Sending send;
  send.start({kSession});
  const std::string code = send.wormhole_code();
  auto parsed = wormhole::parse_code(code);
  ASSERT_TRUE(parsed);
  // The real nameplate leads to the sender's mailbox, and only the password differs. The two sides
  // therefore meet and derive different keys, and both must report the same failure.
  auto r = command({"receive", parsed->nameplate + "-wrong-words"});
  const std::string text =
      "Key confirmation failed. If you didn't mistype the code, this is a sign of an attacker guessing passwords. "
      "Please try again some time later.";
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "transcript receive: " + text + "\n");
  EXPECT_EQ(send.code.get(), 1);
  EXPECT_EQ(send.err_buf.text(), "transcript send: " + text + "\n");
  EXPECT_FALSE(fs::exists(a.claude() / "-work-proj" / "x"));
}

TEST(TranscriptWormhole, AnUnreachableServerFailsBeforeAnyCode) {
  Machine a(tree() / "a");
  auto env = a.use();
  seed_claude(a);
  auto s = process_state::built_in();
  // A free port has no server behind it, so opening the mailbox is the step that fails. Send has
  // no code before that step succeeds, which is why its standard output must be empty.
  s.app.rendezvous_url = "ws://127.0.0.1:" + std::to_string(wormhole::testing::free_port()) + "/v1";
  process_state::swap_for_tests(s);
  auto r = command({"receive", "4-purple-sausages"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "transcript receive: Error with the rendezvous server connection\n");
  auto sent = command({"send", kSession});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "transcript send: Error with the rendezvous server connection\n");
}

// Offers `bytes` as size `size` from a wormhole client of the test's own, with
// a reader that fails once `fail_after` bytes have gone.
struct RawSender {
  wormhole::Runtime rt;
  std::promise<std::string> code_promise;
  std::thread thread;
  std::string error;

  // The announced size is separate from the bytes, so a case can announce more than a gibibyte
  // without holding it. The thread starts in the body and not in the initialiser list because
  // error is declared after it and must exist before the thread writes to it.
  RawSender(const RendezvousServer& server, std::string bytes, uint64_t size, size_t fail_after) {
    thread = std::thread([this, &server, bytes, size, fail_after] {
      auto mb = wormhole::open_new(rt, app_config(), 2);
      if (!mb) {
        // The test blocks on this promise, so a failed start must still answer it. The empty code
        // then fails the test's own check.
        code_promise.set_value("");
        return;
      }
      code_promise.set_value(mb->code());
      auto wh = wormhole::connect(std::move(*mb));
      if (!wh) return;
      // The lambda holds its captures by value and cannot change them. Behind a shared pointer the
      // position can move on, and copies of the reader share it.
      auto at = std::make_shared<size_t>(0);
      wormhole::Reader reader = [bytes, at, fail_after](char* buf, size_t n) -> Result<size_t, std::string> {
        if (*at >= fail_after) return Err(std::string("gone"));
        // The smallest of the buffer, the bytes left and the distance to the failure point. With
        // 500000 bytes and a limit of 40000, exactly 40000 go out and the next call fails. With
        // SIZE_MAX the limit is never reached.
        const size_t k = std::min({n, bytes.size() - *at, fail_after - *at});
        std::memcpy(buf, bytes.data() + *at, k);
        *at += k;
        return k;
      };
      auto r = wormhole::send_file(std::move(*wh), relay_hints(), reader, "any name at all", size, transit_abilities());
      error = r ? "" : r.error().message();
    });
    (void)server;
  }
  ~RawSender() {
    // The test may already have joined the thread to read error, and a second join would throw.
    if (thread.joinable()) thread.join();
  }
};

TEST(TranscriptWormhole, ReceivedOffersAreCheckedOnlyByTheEnvelope) {
  Machine b(tree() / "b");
  auto env = b.use();
  RendezvousServer server;
  use_local(server, "tcp://127.0.0.1:1", {true, false});
  // The reader's limit and the announced size each bring out a different failure. 2^30 + 1 is
  // 1073741825, one byte over the cap, and is refused on its announcement alone, so no bytes are
  // supplied. The reason given there must also reach the sender. When the sender stops midway,
  // each side reports the fault in its own words. Arriving content that is no bundle counts as a
  // good transfer for the sender, and only the receiver fails.
  struct Case {
    std::string name, bytes;
    uint64_t size;
    size_t fail_after;
    std::string want_err, want_sender;
  } cases[] = {
      {"zero bytes", "", 0, 0, "transcript receive: not an jiv session bundle (bad header)\n", ""},
      {"not a bundle", std::string(50000, 'z'), 50000, SIZE_MAX, "transcript receive: not an jiv session bundle (bad header)\n", ""},
      {"sender stops midway", std::string(500000, 'y'), 500000, 40000, "transcript receive: Transit error\n", "I/O error"},
      {"over a gibibyte", "", (uint64_t{1} << 30) + 1, 0,
       "transcript receive: offer of 1073741825 bytes is larger than the 1 GiB a transcript bundle may be\n",
       "Something went wrong on the other side: offer of 1073741825 bytes is larger than the 1 GiB a transcript "
       "bundle may be"},
  };
  for (const auto& c : cases) {
    RawSender sender(server, c.bytes, c.size, c.fail_after);
    const std::string code = sender.code_promise.get_future().get();
    ASSERT_FALSE(code.empty()) << c.name;
    auto r = command({"receive", code});
    // The thread writes error last, so it may be read only after the join.
    sender.thread.join();
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.want_err) << c.name;
    EXPECT_EQ(sender.error, c.want_sender) << c.name;
  }
  // All the cases fail before placement, so not even a store directory may have been created.
  EXPECT_FALSE(fs::exists(b.claude()));
  EXPECT_FALSE(fs::exists(b.codex_home()));
}

TEST(TranscriptSettings, TheBuiltInSettingsAreTheStandardOnes) {
  const auto s = process_state::built_in();
  EXPECT_EQ(s.app.id, "lothar.com/wormhole/text-or-file-xfer");
  EXPECT_EQ(s.app.rendezvous_url.rfind("ws://", 0), 0u);
  EXPECT_NE(s.app.rendezvous_url.find(":4000/v1"), std::string::npos);
  EXPECT_EQ(s.app.app_version, R"({"abilities":["transfer-v1"]})");
  EXPECT_EQ(s.relay_url.rfind("tcp://", 0), 0u);
  EXPECT_NE(s.relay_url.find(":4001"), std::string::npos);
  EXPECT_TRUE(s.abilities.direct_tcp);
  EXPECT_TRUE(s.abilities.relay);
  // relay_hints reads the settings in force, and an earlier test in this process may have left a
  // local server there.
  process_state::swap_for_tests(s);
  const auto hints = relay_hints();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_FALSE(hints[0].name);
  EXPECT_EQ(hints[0].urls, std::vector<std::string>{s.relay_url});
}

// ---- the independent peer: Debian's wormhole program

TEST(TranscriptInterop, OurSendIsReceivedByTheWormholeProgramAndItsSendHere) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    // Each pass has its own pair of stores and its own bundle file, because a transcript already
    // present from the first pass would be refused in the second.
    Machine a(tree() / (relayed ? "ra" : "da")), b(tree() / (relayed ? "rb" : "db"));
    RendezvousServer server;
    wormhole::testing::TransitRelay relay(tree() / "relay");
    ASSERT_TRUE(relay.up());
    // In the relayed pass this side gives up direct connections and the program is told not to
    // listen, which leaves the relay as the only way through.
    use_local(server, relay.url(), {!relayed, true});
    const fs::path got = tree() / (relayed ? "relayed.bundle" : "direct.bundle");
    {
      // This send, received by the wormhole program into a file.
      auto env = a.use();
      seed_claude(a);
      Sending send;
      send.start({kSession});
      const std::string code = send.wormhole_code();
      std::vector<std::string> words{"receive", "--accept-file", "--hide-progress", "-o", got.string(), code};
      // Inserted right after the first word because the option belongs to the subcommand.
      if (relayed) words.insert(words.begin() + 1, "--no-listen");
      auto program = wormhole::testing::run_wormhole_program(server.url(), relay.helper(), words, tree());
      server.drop_all();  // a send still waiting for the program is let go
      EXPECT_EQ(program.exit_code, 0) << program.err;
      ASSERT_EQ(send.code.get(), 0) << send.err_buf.text();
    }
    // The wormhole program sends that bundle file; this receive places it.
    const std::string code = relayed ? "9-quadrant-reform" : "8-adult-amulet";
    // The code is fixed in advance here, so the receive can start without reading it from the
    // program's output.
    std::vector<std::string> words{"send", "--hide-progress", "--code", code, got.string()};
    if (relayed) words.insert(words.begin() + 1, "--no-listen");
    // This machine's stores are set before the program's thread starts: that
    // thread copies the environment to start the program.
    auto env = b.use();
    // The program must run beside the receive, since each waits for the other. The lambda refers
    // to local variables, so get() is called before the checks that could leave this scope.
    // Dropping the connections once the program has ended lets a receive that is still waiting
    // fail and not hang.
    auto program = std::async(std::launch::async, [&] {
      auto ran = wormhole::testing::run_wormhole_program(server.url(), relay.helper(), words, tree());
      server.drop_all();
      return ran;
    });
    auto r = command({"receive", code});
    auto done = program.get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(jiv::testing::read_file(b.claude() / "-work-proj" / (kSession + ".jsonl")), transcript_text());
  }
}

// ---- the built program

TEST(TranscriptProgram, TheFrontDoorRunsTheCommand) {
  // The stores point to directories that this test never creates, so the send below finds no
  // transcript and does not touch the real ones.
  jiv::testing::RunOptions opts;
  opts.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "p").string();
  opts.env["CODEX_HOME"] = (tree() / "c").string();
  auto usage = jiv::testing::run({jiv::testing::bin("jiv").string(), "agents", "transcript"}, opts);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "usage: jiv agents transcript send <session-id> [--file <path>]\n"
            "       jiv agents transcript receive <code|path>\n");
  // The byte ff is not valid UTF-8 and comes back as U+FFFD, which is EF BF BD. That replacement
  // happens in run, which the other tests bypass by entering at run_transcript or run_send. The
  // literal is split because "\xffb" would read the b as a further hex digit.
  auto bad = jiv::testing::run({jiv::testing::bin("jiv").string(), "agents", "transcript", "receive", "a\xff" "b"},
                               opts);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "transcript receive: a\xEF\xBF\xBD" "b is neither a bundle file nor a wormhole code\n");
  auto none = jiv::testing::run({jiv::testing::bin("jiv").string(), "agents", "transcript", "send", kSession}, opts);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "transcript send: no transcript for " + kSession + " (claude projects and codex sessions searched)\n");
}

}  // namespace
}  // namespace jiv::transcript_transfer
