/*
 * Drives the client from end to end against a second instance of itself, against Debian's wormhole
 * program and, for the key agreement alone, against the Python SPAKE2. A session moves through a
 * chain of handles: opening gives a Mailbox, connect consumes it for a Wormhole, and send_file or
 * request_file consumes that, the latter yielding the Offer that accept or reject consumes. These
 * calls block, so the two ends run on separate threads or processes, and the code passes between
 * them through a promise or is fixed beforehand. The rendezvous server logs what clients ask of
 * it, which shows how far a client got.
 */
#include "net/wormhole/wormhole.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testkit/test_env.h"
#include "net/wormhole/internal/crypto.h"
#include "net/wormhole/testing/peers.h"
#include "net/wormhole/testing/rendezvous_server.h"

namespace jiv::wormhole {
namespace {

namespace fs = std::filesystem;
using testing::RendezvousServer;

// Both peers must use the same id: it is the identity bound into the SPAKE2 exchange as well as
// the application's name at the mailbox server. The interop tests work only while this equals the
// id the wormhole program uses.
constexpr const char* kAppId = "lothar.com/wormhole/text-or-file-xfer";

AppConfig config_for(const RendezvousServer& server) {
  return AppConfig{kAppId, server.url(), R"({"abilities":["transfer-v1"]})"};
}

// The reader keeps a reference to `bytes`, so the string must outlive it. The position sits behind
// a shared_ptr because std::function may copy the lambda, and the copies must advance together.
Reader reader_over(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](char* buf, size_t n) -> Result<size_t, std::string> {
    // At the end this is min(n, 0), so the reader answers 0 rather than an error. Reading 200000
    // bytes in pieces of 65536 gives three full reads, then 3392, then 0.
    const size_t k = std::min(n, bytes.size() - *at);
    std::memcpy(buf, bytes.data() + *at, k);
    *at += k;
    return k;
  };
}

// Test bytes that reveal a lost or swapped block. i * 131 alone would repeat every 256 bytes;
// adding i / 7 stretches the period to 896. Byte 7, for example, is 917 + 1 = 918, whose low eight
// bits are 150, and byte 256 is 36 where byte 0 is 0.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// What one side of a transfer between two instances of this client ended with.
struct Outcome {
  std::string error;  // empty on success
  // This and the two fields below are filled on the receiving side only; a sender's Outcome
  // carries just its error.
  std::string bytes;
  std::string name;
  uint64_t size = 0;
};

// Sends `payload` from one client to another through `server`; the receiver
// joins with the code the sender's mailbox got.
std::pair<Outcome, Outcome> transfer(const RendezvousServer& server, const std::string& payload,
                                     const std::vector<RelayHint>& relays, Abilities abilities,
                                     std::string receive_code_suffix = "") {
  // Both ends share this Runtime, so it must outlive the sender thread, which is joined before the
  // function returns.
  Runtime rt;
  std::promise<std::string> code;
  Outcome sent;
  std::thread sender([&] {
    auto mb = open_new(rt, config_for(server), 2);
    if (!mb) {
      sent.error = mb.error().message();
      // The receiver is blocked on this promise, so a failed open must still fulfil it. The empty
      // text then fails parse_code, and the receiving side ends with an error instead of hanging.
      code.set_value("");
      return;
    }
    // Must come before connect, which waits for a peer that cannot join until it has the code.
    code.set_value(mb->code());
    auto wh = connect(std::move(*mb));
    if (!wh) {
      sent.error = wh.error().message();
      return;
    }
    auto r = send_file(std::move(*wh), relays, reader_over(payload), "s.jiv-session", payload.size(), abilities);
    if (!r) sent.error = r.error().message();
  });
  Outcome got;
  // A suffix changes the password but not the nameplate: "4-purple-sausages" with "x" still leads
  // to nameplate 4, so the two sides meet there and then derive different keys.
  const std::string typed = code.get_future().get() + receive_code_suffix;
  // Called on the spot so that an early return leaves only this lambda and the join below still
  // runs. Destroying a joinable std::thread would terminate the process.
  [&] {
    auto parsed = parse_code(typed);
    if (!parsed) {
      got.error = "unparsable code " + typed;
      return;
    }
    auto mb = open_with(rt, config_for(server), *parsed);
    if (!mb) {
      got.error = mb.error().message();
      return;
    }
    auto wh = connect(std::move(*mb));
    if (!wh) {
      got.error = wh.error().message();
      return;
    }
    auto offer = request_file(std::move(*wh), relays, abilities);
    // Two layers can be empty: the Result on a failure, and the optional inside it when the peer
    // cancelled.
    if (!offer || !*offer) {
      got.error = offer ? "no offer" : offer.error().message();
      return;
    }
    got.name = (*offer)->name;
    got.size = (*offer)->size;
    auto r = accept(std::move(**offer), got.bytes);
    if (!r) got.error = r.error().message();
  }();
  // The join also makes the sender's writes to `sent` visible here before they are read.
  sender.join();
  return {sent, got};
}

TEST(WormholeCrypto, HkdfWithoutSaltMatchesTheStandardVector) {
  // RFC 5869 test case 3: SHA-256, 22 bytes of 0x0b, no salt, no info.
  const std::string okm = crypto::hkdf(std::string(22, '\x0b'), "", 42);
  // 42 bytes are more than one SHA-256 output, so the expansion has to run a second round and keep
  // 10 of its 32 bytes.
  EXPECT_EQ(crypto::to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(WormholeCrypto, SecretboxOpensOnlyWithItsKey) {
  const std::string key(32, 'k');
  const std::string boxed = crypto::seal(key, "hello");
  EXPECT_EQ(crypto::open(key, boxed), std::optional<std::string>("hello"));
  // Failure is an empty optional, never garbled plaintext. The client relies on this to notice a
  // wrong password.
  EXPECT_EQ(crypto::open(std::string(32, 'j'), boxed), std::nullopt);
  std::string flipped = boxed;
  flipped.back() ^= 1;
  EXPECT_EQ(crypto::open(key, flipped), std::nullopt);
  // 30 bytes are fewer than a secretbox's 24-byte nonce and 16-byte tag together, so the length
  // has to be checked before the parts are split.
  EXPECT_EQ(crypto::open(key, boxed.substr(0, 30)), std::nullopt);
}

TEST(WormholeCrypto, Spake2AgreesWithThePythonPeer) {
  // The Python SPAKE2 that Debian's wormhole uses answers our message with its
  // own and the key it derived; ours must derive the same key from its message.
  crypto::Spake2 ours("4-purple-sausages", kAppId);
  // start comes before finish on each instance: the peer needs our message, and finish combines
  // the peer's with the secret that start chose.
  const std::string msg = ours.start();
  const std::string script =
      "import sys\n"
      "from spake2 import SPAKE2_Symmetric\n"
      "s = SPAKE2_Symmetric(sys.argv[1].encode(), idSymmetric=sys.argv[2].encode())\n"
      "m = s.start()\n"
      "k = s.finish(bytes.fromhex(sys.argv[3]))\n"
      "print(m.hex(), k.hex())\n";
  jiv::testing::RunOptions opts;
  opts.env["PYTHONDONTWRITEBYTECODE"] = "1";
  auto r = jiv::testing::run({"/usr/bin/python3", "-c", script, "4-purple-sausages", kAppId, crypto::to_hex(msg)},
                             opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t sp = r.out.find(' ');
  ASSERT_NE(sp, std::string::npos) << r.out;
  auto theirs = crypto::from_hex(r.out.substr(0, sp));
  ASSERT_TRUE(theirs);
  auto key = ours.finish(*theirs);
  ASSERT_TRUE(key);
  // Python's print ends its line with a newline, so one is added here to compare the remainder
  // whole.
  EXPECT_EQ(crypto::to_hex(*key) + "\n", r.out.substr(sp + 1));

  // Another password derives another key; a reflected message or a non-element none.
  crypto::Spake2 wrong("4-purple-sausagez", kAppId);
  (void)wrong.start();
  // The exchange itself does not notice a wrong password: it yields a valid but different key. The
  // mismatch comes to light only when the peer's version record fails to decrypt.
  auto other = wrong.finish(*theirs);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
  crypto::Spake2 mirror("x", kAppId);
  const std::string mine = mirror.start();
  EXPECT_EQ(mirror.finish(mine), std::nullopt);
  crypto::Spake2 junk("x", kAppId);
  (void)junk.start();
  // The leading byte and the length are right here, so the refusal has to come from decoding the
  // 32 bytes as a group element.
  EXPECT_EQ(junk.finish("S" + std::string(32, '\xff')), std::nullopt);
  // The reverse case: the element is a genuine one, and only the leading side letter is wrong.
  EXPECT_EQ(junk.finish("A" + theirs->substr(1)), std::nullopt);
}

TEST(WormholeCode, ParsesTheStandardForm) {
  // The first hyphen divides the code, so later hyphens and spaces stay in the password. The
  // rejected texts have no hyphen, an empty nameplate, an empty password or a nameplate that is
  // not all digits.
  struct Case {
    std::string text;
    bool ok;
    std::string nameplate, password;
  } cases[] = {
      {"4-purple-sausages", true, "4", "purple-sausages"},
      {"12-a", true, "12", "a"},
      {"4-purple sausages", true, "4", "purple sausages"},
      {"hello", false, "", ""},
      {"-a-b", false, "", ""},
      {"4-", false, "", ""},
      {"x4-a-b", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto code = parse_code(c.text);
    ASSERT_EQ(code.has_value(), c.ok) << c.text;
    // A rejected text leaves no Code to dereference below.
    if (!c.ok) continue;
    EXPECT_EQ(code->nameplate, c.nameplate);
    EXPECT_EQ(code->password, c.password);
    EXPECT_EQ(code->text(), c.text);
  }
}

TEST(WormholeTransfer, TwoClientsMoveTheBytesDirectly) {
  RendezvousServer server;
  const std::string payload = pattern(200000);
  auto [sent, got] = transfer(server, payload, {}, Abilities{true, false});
  EXPECT_EQ(sent.error, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.name, "s.jiv-session");
  EXPECT_EQ(got.size, payload.size());
  // Compared as a bool, so that a mismatch does not print both 200000-byte strings.
  EXPECT_TRUE(got.bytes == payload);
  // The new code's nameplate was allocated, and nobody asked for a listing.
  const auto seen = server.seen();
  // The sender allocates; the receiver already holds a nameplate from the code and claims it, so
  // one allocation serves the pair.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "allocate"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "list"), 0);
}

TEST(WormholeTransfer, TwoClientsMeetThroughTheRelayWhenDirectIsOff) {
  RendezvousServer server;
  testing::TransitRelay relay(jiv::testing::tree() / "relay");
  ASSERT_TRUE(relay.up());
  const std::string payload = pattern(70000);
  // With direct TCP off on both sides, the relay is the one path left, so arrival proves that it
  // was used.
  auto [sent, got] = transfer(server, payload, {RelayHint{std::nullopt, {relay.url()}}}, Abilities{false, true});
  EXPECT_EQ(sent.error, "");
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.bytes == payload);
}

TEST(WormholeTransfer, AnEmptyFileArrivesEmpty) {
  RendezvousServer server;
  // The reader answers 0 at once. Size and bytes would also be empty in an untouched Outcome, so
  // the two empty errors are what show that the transfer was completed and acknowledged.
  auto [sent, got] = transfer(server, "", {}, Abilities{true, false});
  EXPECT_EQ(sent.error, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.size, 0u);
  EXPECT_EQ(got.bytes, "");
}

TEST(WormholeTransfer, AWrongPasswordFailsKeyConfirmationOnBothSides) {
  RendezvousServer server;
  auto [sent, got] = transfer(server, "abc", {}, Abilities{true, false}, "x");
  const std::string text =
      "Key confirmation failed. If you didn't mistype the code, this is a sign of an attacker guessing passwords. "
      "Please try again some time later.";
  EXPECT_EQ(got.error, text);
  // Each side tries to open the other's version record with its own key, so both find out
  // independently, and both already in connect, before an offer is made.
  EXPECT_EQ(sent.error, text);
}

TEST(WormholeTransfer, NoTransitPathFailsAsTransitSetUp) {
  RendezvousServer server;
  // The abilities first matter after connect, so the key agreement and version exchange still
  // succeed and the failure belongs to the transit step.
  auto [sent, got] = transfer(server, "abc", {}, Abilities{false, false});
  EXPECT_EQ(sent.error, "Error while establishing transit connection");
  EXPECT_EQ(got.error, "Error while establishing transit connection");
}

TEST(WormholeTransfer, ASenderWhoseReaderFailsStopsAndTheReceiverSeesATransitError) {
  RendezvousServer server;
  Runtime rt;
  std::promise<std::string> code;
  std::string send_error;
  std::thread sender([&] {
    auto mb = open_new(rt, config_for(server), 2);
    ASSERT_TRUE(mb);
    code.set_value(mb->code());
    auto wh = connect(std::move(*mb));
    ASSERT_TRUE(wh);
    auto calls = std::make_shared<int>(0);
    Reader halfway = [calls](char* buf, size_t n) -> Result<size_t, std::string> {
      // Calls 1 and 2 fill the buffer and call 3 fails. The offer promises 1000000 bytes, so the
      // third call comes only while the sender reads less than 500000 at a time.
      if (++*calls > 2) return Err(std::string("disk gone"));
      std::memset(buf, 'x', n);
      return n;
    };
    auto r = send_file(std::move(*wh), {}, halfway, "f", 1000000, Abilities{true, false});
    send_error = r ? "" : r.error().message();
  });
  auto mb = open_with(rt, config_for(server), *parse_code(code.get_future().get()));
  ASSERT_TRUE(mb);
  auto wh = connect(std::move(*mb));
  ASSERT_TRUE(wh);
  auto offer = request_file(std::move(*wh), {}, Abilities{true, false});
  ASSERT_TRUE(offer && *offer);
  std::string bytes;
  auto r = accept(std::move(**offer), bytes);
  sender.join();
  // The reader's own words, "disk gone", are not part of the message shown.
  EXPECT_EQ(send_error, "I/O error");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Transit error");
  // accept appends as data arrives, so after a failure `into` may hold part of the file and must
  // not be taken for the whole.
  EXPECT_LT(bytes.size(), 1000000u);
}

TEST(WormholeTransfer, ADeclinedOfferReachesTheSenderInTheReceiversWords) {
  RendezvousServer server;
  Runtime rt;
  std::promise<std::string> code;
  std::string send_error;
  std::thread sender([&] {
    auto mb = open_new(rt, config_for(server), 2);
    ASSERT_TRUE(mb);
    code.set_value(mb->code());
    auto wh = connect(std::move(*mb));
    ASSERT_TRUE(wh);
    // Fails if it is ever called. Reading before the peer had accepted would end in "I/O error"
    // instead of the receiver's words.
    Reader never = [](char*, size_t) -> Result<size_t, std::string> { return Err(std::string("read")); };
    auto r = send_file(std::move(*wh), {}, never, "f", 5, Abilities{true, false});
    send_error = r ? "" : r.error().message();
  });
  auto mb = open_with(rt, config_for(server), *parse_code(code.get_future().get()));
  ASSERT_TRUE(mb);
  auto wh = connect(std::move(*mb));
  ASSERT_TRUE(wh);
  auto offer = request_file(std::move(*wh), {}, Abilities{true, false});
  ASSERT_TRUE(offer && *offer);
  reject(std::move(**offer), "not today \x1b[2J, thank you");
  sender.join();
  // The escape byte in the reason arrives as the four visible characters \x1b, so a peer's text
  // cannot send control sequences to the user's terminal.
  EXPECT_EQ(send_error, "Something went wrong on the other side: not today \\x1b[2J, thank you");
}

TEST(WormholeRendezvous, AnUnreachableOrRefusingServerIsAConnectionError) {
  const int closed = testing::free_port();
  RendezvousServer refusing(RendezvousServer::Mode::refuse);
  Runtime rt;
  // One address has no listener and the other has a server that turns clients away; both ways of
  // opening must report the two alike.
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(closed) + "/v1", refusing.url()}) {
    auto mb = open_with(rt, AppConfig{kAppId, url, "{}"}, Code{"4", "a-b"});
    ASSERT_FALSE(mb) << url;
    EXPECT_EQ(mb.error().message(), "Error with the rendezvous server connection");
    auto fresh = open_new(rt, AppConfig{kAppId, url, "{}"}, 2);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message(), "Error with the rendezvous server connection");
  }
}

TEST(WormholeRendezvous, AnUnlistedNameplateIsClaimedAndWaitsUntilTheServerGoes) {
  RendezvousServer server;
  Runtime rt;
  auto mb = open_with(rt, config_for(server), Code{"77", "purple-sausages"});
  ASSERT_TRUE(mb);
  std::future<Result<Wormhole, Error>> waiting =
      std::async(std::launch::async, [&] { return connect(std::move(*mb)); });
  // Once "add:pake" is logged, connect has sent its half of the key agreement and has nothing left
  // to do but wait for the peer.
  ASSERT_TRUE(jiv::testing::eventually([&] {
    const auto seen = server.seen();
    return std::find(seen.begin(), seen.end(), "add:pake") != seen.end();
  }));
  const auto seen = server.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "list"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "claim"), 1);
  // No time-out of its own: it is still waiting for the peer.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Dropping the connections is what ends the wait; without it the get below would block, as no
  // peer ever joins.
  server.drop_all();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Error with the rendezvous server connection");
}

TEST(WormholeRendezvous, AServerThatNeverAnswersIsWaitedForUntilItGoes) {
  RendezvousServer server(RendezvousServer::Mode::silent);
  Runtime rt;
  auto waiting = std::async(std::launch::async, [&] { return open_new(rt, config_for(server), 2); });
  ASSERT_TRUE(jiv::testing::eventually([&] {
    const auto seen = server.seen();
    return std::find(seen.begin(), seen.end(), "allocate") != seen.end();
  }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server.drop_all();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Error with the rendezvous server connection");
  // The exact list shows that the client neither went on to claim a nameplate without an answer
  // nor connected again after the drop.
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"bind", "allocate"}));
}

TEST(WormholeErrors, EachFailureShowsItsOwnWords) {
  // Covers the kinds that the transfer and rendezvous tests do not provoke. Only peer, protocol
  // and unexpected show their detail. The detail of unexpected is joined from a std::string
  // because a plain literal would be cut at its NUL, losing the part after "got".
  struct Case {
    Error e;
    std::string want;
  } cases[] = {
      {{Error::Kind::peer, "transfer rejected"}, "Something went wrong on the other side: transfer rejected"},
      {{Error::Kind::protocol, "x"}, "Protocol error: x"},
      {{Error::Kind::unexpected, std::string("answer") + '\0' + "{\"a\":1}"},
       "Unexpected message (protocol error): Expected 'answer', but got: '{\"a\":1}'"},
      {{Error::Kind::not_acknowledged, ""}, "Transfer was not acknowledged by peer"},
      {{Error::Kind::checksum, ""}, "Receive checksum error"},
      {{Error::Kind::json, ""}, "Corrupt JSON message received"},
      {{Error::Kind::connection, ""}, "Wormhole connection error"},
      {{Error::Kind::unsupported, ""}, "Unsupported offer type"},
      {{Error::Kind::decrypt, ""}, "Cannot decrypt a received message"},
      {{Error::Kind::corrupt_message, ""}, "Corrupt message received from peer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want);
}

// ---- the independent peer: Debian's wormhole program

struct Peer {
  RendezvousServer server;
  testing::TransitRelay relay{jiv::testing::tree() / "relay"};
};

TEST(WormholeInterop, OurSendIsReceivedByTheWormholeProgram) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    Peer peer;
    ASSERT_TRUE(peer.relay.up());
    const fs::path out = jiv::testing::tree() / (relayed ? "relayed.bin" : "direct.bin");
    const std::string payload = pattern(150000);
    Runtime rt;
    auto mb = open_new(rt, config_for(peer.server), 2);
    ASSERT_TRUE(mb);
    std::vector<std::string> words{"receive", "--accept-file", "--hide-progress", "-o", out.string()};
    // Placed right after the subcommand, whose option it is: "receive --no-listen --accept-file
    // ...". With our direct ability off as well, neither side offers a direct address.
    if (relayed) words.insert(words.begin() + 1, "--no-listen");
    words.push_back(mb->code());
    // Once the program has ended, a side of ours still waiting for it is let go.
    auto program = std::async(std::launch::async, [&] {
      auto done = testing::run_wormhole_program(peer.server.url(), peer.relay.helper(), words, jiv::testing::tree());
      peer.server.drop_all();
      return done;
    });
    auto wh = connect(std::move(*mb));
    ASSERT_TRUE(wh) << wh.error().message();
    auto r = send_file(std::move(*wh), {RelayHint{std::nullopt, {peer.relay.url()}}}, reader_over(payload),
                       "x.jiv-session", payload.size(), Abilities{!relayed, true});
    // Collected after send_file, since the program cannot finish before it has the bytes, but
    // ahead of the assertion, so that its error output can explain a failure.
    auto done = program.get();
    ASSERT_TRUE(r) << r.error().message() << "\n" << done.err;
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(jiv::testing::read_file(out) == payload);
    if (relayed) {
      // The program names its connection on stderr, which confirms the path taken and not just the
      // delivery.
      EXPECT_NE(done.err.find("relay"), std::string::npos) << done.err;
    }
  }
}

TEST(WormholeInterop, TheWormholeProgramsSendIsReceivedHere) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    Peer peer;
    ASSERT_TRUE(peer.relay.up());
    const fs::path file = jiv::testing::tree() / "b.bundle";
    const std::string payload = pattern(123457);
    jiv::testing::write_file(file, payload);
    // The code is chosen in advance, so either side may arrive first: claiming a nameplate that
    // nobody has opened yet works too.
    const std::string code = relayed ? "8-quadrant-reform" : "7-adult-amulet";
    std::vector<std::string> words{"send", "--hide-progress", "--code", code, file.string()};
    if (relayed) words.insert(words.begin() + 1, "--no-listen");
    // Once the program has ended, a side of ours still waiting for it is let go.
    auto program = std::async(std::launch::async, [&] {
      auto done = testing::run_wormhole_program(peer.server.url(), peer.relay.helper(), words, jiv::testing::tree());
      peer.server.drop_all();
      return done;
    });
    Runtime rt;
    const std::vector<RelayHint> relays{RelayHint{std::nullopt, {peer.relay.url()}}};
    auto mb = open_with(rt, config_for(peer.server), *parse_code(code));
    ASSERT_TRUE(mb);
    auto wh = connect(std::move(*mb));
    ASSERT_TRUE(wh) << wh.error().message();
    auto offer = request_file(std::move(*wh), relays, Abilities{!relayed, true});
    ASSERT_TRUE(offer && *offer) << (offer ? "none" : offer.error().message());
    // The program was given a full path but offers just the file's last component.
    EXPECT_EQ((*offer)->name, "b.bundle");
    EXPECT_EQ((*offer)->size, payload.size());
    std::string bytes;
    auto r = accept(std::move(**offer), bytes);
    // Must follow accept: the program waits for the receipt that accept sends, so collecting it
    // earlier would block.
    auto done = program.get();
    ASSERT_TRUE(r) << r.error().message() << "\n" << done.err;
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(bytes == payload);
  }
}

TEST(WormholeInterop, ATextMessageOfTheWormholeProgramIsAnUnsupportedOffer) {
  Peer peer;
  ASSERT_TRUE(peer.relay.up());
  const std::string code = "6-adult-amulet";
  auto program = std::async(std::launch::async, [&] {
    auto done = testing::run_wormhole_program(peer.server.url(), peer.relay.helper(),
                                              {"send", "--code", code, "--text", "hello"}, jiv::testing::tree());
    peer.server.drop_all();
    return done;
  });
  Runtime rt;
  auto mb = open_with(rt, config_for(peer.server), *parse_code(code));
  ASSERT_TRUE(mb);
  auto wh = connect(std::move(*mb));
  ASSERT_TRUE(wh) << wh.error().message();
  auto offer = request_file(std::move(*wh), {}, Abilities{true, true});
  auto done = program.get();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "Unsupported offer type");
  // The program was told, and gave up with an error of its own.
  EXPECT_NE(done.exit_code, 0);
  // The refusal travels to the program as an error message, and these are our words printed back
  // by it.
  EXPECT_NE(done.err.find("unsupported offer type"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace jiv::wormhole
