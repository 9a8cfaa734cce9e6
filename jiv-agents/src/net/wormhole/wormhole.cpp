/*
 * Implements a client that meets a peer in a mailbox on a rendezvous server, agrees a key from a
 * short code, and then moves a file over a separate encrypted TCP link. Opening gives a Mailbox,
 * connecting turns it into a Wormhole, and sending or requesting uses that up; the same Session
 * passes from handle to handle, so each handle serves once. Session holds the mailbox state and
 * Transit the state of the TCP link, both touched on the session's strand. The public calls block
 * while a coroutine runs there, so a call made from the runtime's only thread would wait forever.
 */
#include "net/wormhole/wormhole.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/text/lines.h"
#include "base/text/visible.h"
#include "net/wormhole/internal/crypto.h"

namespace jiv::embedded {
extern const std::string_view pgp_words_txt;
}

namespace jiv::wormhole {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::string Error::message() const {
  switch (kind) {
    case Kind::rendezvous: return "Error with the rendezvous server connection";
    case Kind::key_confirmation:
      return "Key confirmation failed. If you didn't mistype the code, this is a sign of an attacker guessing "
             "passwords. Please try again some time later.";
    case Kind::decrypt: return "Cannot decrypt a received message";
    case Kind::corrupt_message: return "Corrupt message received from peer";
    case Kind::protocol: return "Protocol error: " + detail;
    case Kind::connection: return "Wormhole connection error";
    case Kind::transit_connect: return "Error while establishing transit connection";
    case Kind::transit: return "Transit error";
    case Kind::peer: return "Something went wrong on the other side: " + detail;
    case Kind::unsupported: return "Unsupported offer type";
    // `detail` carries two texts with a NUL between them: "answer", NUL, "{}" is split into
    // expected "answer" and got "{}". JSON text escapes a NUL, so the first one found is the
    // separator.
    case Kind::unexpected: {
      const size_t cut = detail.find('\0');
      const std::string expected = detail.substr(0, cut);
      const std::string got = cut == std::string::npos ? std::string() : detail.substr(cut + 1);
      return "Unexpected message (protocol error): Expected '" + expected + "', but got: '" + got + "'";
    }
    case Kind::json: return "Corrupt JSON message received";
    case Kind::io: return "I/O error";
    case Kind::not_acknowledged: return "Transfer was not acknowledged by peer";
    case Kind::checksum: return "Receive checksum error";
  }
  return "I/O error";
}

// Splits at the first dash, so the password may hold more of them: "7-guitarist-revenge" gives
// nameplate "7" and password "guitarist-revenge". A missing or non-digit nameplate ("-x", "a7-x")
// or an empty password ("7-") gives none.
std::optional<Code> parse_code(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= text.size()) return std::nullopt;
  for (size_t i = 0; i < dash; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return Code{std::string(text.substr(0, dash)), std::string(text.substr(dash + 1))};
}

// ---- runtime

struct Runtime::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no session has work pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // Zero is raised to one, since without a thread every blocking call would hang.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

// stop() makes run() return even with operations pending, and the joins come before the context is
// destroyed. Sessions hold sockets and a strand on this context, so their handles have to be gone
// before the runtime is.
Runtime::~Runtime() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

Error err(Error::Kind k, std::string detail = {}) { return Error{k, std::move(detail)}; }

// A JSON object from alternating keys and values. Built here rather than from a
// braced list: g++ 12 miscompiles initializer lists inside coroutines.
inline void fill(Json&) {}
// Takes one pair per step and recurses until the one-argument overload ends it. An odd number of
// arguments matches neither overload and does not compile.
template <class V, class... Rest>
void fill(Json& j, const char* key, V&& value, Rest&&... rest) {
  j[key] = std::forward<V>(value);
  fill(j, std::forward<Rest>(rest)...);
}
template <class... KV>
Json object_of(KV&&... kv) {
  Json j = Json::object();
  fill(j, std::forward<KV>(kv)...);
  return j;
}


// Compared by exact text, which is how read_their_transit drops a relay named twice.
struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

// "tcp://host:port" (also "tcp:host:port"); none for another form.
std::optional<Endpoint> parse_tcp_url(std::string_view url) {
  std::string_view rest;
  if (url.rfind("tcp://", 0) == 0)
    rest = url.substr(6);
  else if (url.rfind("tcp:", 0) == 0)
    rest = url.substr(4);
  else
    return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Splits at the last colon, so a host that itself contains colons stays whole. "tcp:host:4001"
  // gives "host" and "4001"; the port is not checked for digits here.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return Endpoint{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// The local IPv4 addresses a peer may reach directly; the loopback one only when
// the machine has no other.
std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // An interface may come without an address, so the null check has to precede the family
      // read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      if (a->ifa_flags & IFF_LOOPBACK) continue;
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    }
    ::freeifaddrs(list);
  }
  // Also reached when the interface list could not be read, so the caller gets at least one
  // address.
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

// Skips blank lines, lines starting with '#' and lines without a space, and splits the others at
// the first space.
std::vector<std::pair<std::string, std::string>> word_pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : text::lines_dropping_cr(embedded::pgp_words_txt)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
  }
  return out;
}

// A password of `n` words from the PGP list, odd and even words alternating, odd first.
std::string random_password(unsigned n) {
  // Parsed once, on the first call; the language makes this initialization safe across threads.
  static const auto pairs = word_pairs();
  const std::string bytes = crypto::random_bytes(n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // One random byte picks each pair. The cast keeps bytes above 127 positive; a negative char
    // would turn into a huge unsigned number before the remainder and pick a different pair.
    const auto& p = pairs.at(static_cast<unsigned char>(bytes[i]) % pairs.size());
    if (i) out += '-';
    out += i % 2 == 0 ? p.second : p.first;
  }
  return out;
}

}  // namespace

// ---- the session: one mailbox connection and what the peers agreed over it

struct Message {
  // The body is already decoded from hex, but still sealed for every phase except "pake".
  std::string side, phase, body;
};

struct Transit;

// State of one mailbox connection, owned jointly by the current handle and the coroutine that is
// running for it.
struct Session {
  explicit Session(asio::io_context& c) : strand(asio::make_strand(c)) {}
  // Covers a handle dropped without close_session: the socket closes, but no release or close
  // message is sent.
  ~Session() {
    if (ws) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  }
  Strand strand;
  AppConfig config;
  // Ten hex digits that tell our messages from the peer's. They also enter the keys of our
  // messages, so they must not change during a session.
  std::string side = crypto::to_hex(crypto::random_bytes(5));
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::string nameplate, mailbox, code;
  // `key` is empty until connect() has finished the key exchange. `peer_side` is empty until the
  // first peer message is taken, and then fixed.
  std::string key, peer_side;
  // Application messages are numbered "0", "1" and so on in each direction. The number goes into
  // the message key, so both peers have to count alike.
  unsigned out_phase = 0, in_phase = 0;
  // Peer messages that arrived before a step asked for their phase.
  std::vector<Message> stash;
  bool in_transfer = false;  // rendezvous failures now read as wormhole failures
  // The hints from the peer's latest transit message, held until the link is set up.
  Json their_transit = Json::object();
  std::vector<RelayHint> relays;
  Abilities abilities;
};

namespace {

// Runs `body` on the session's strand and waits for it. A library exception that
// escaped the adapters (a member of an unexpected type in a peer's message) is
// the peer breaking the protocol.
template <class T>
T blocking(Session& s, std::function<awaitable<T>()> body) {
  try {
    // `body` has to outlive the coroutine, which reads its captures from that closure; get() holds
    // this frame until the coroutine is done.
    return asio::co_spawn(s.strand, body(), asio::use_future).get();
  } catch (const std::exception& e) {
    return T(Err(Error{Error::Kind::protocol, e.what()}));
  }
}

struct Url {
  std::string host, port, target;
};

// Accepts the plain ws scheme alone. After it, "host:4000/v1" gives port "4000" and target "/v1",
// while a bare "host" gives port "80" and target "/".
std::optional<Url> parse_ws_url(std::string_view url) {
  if (url.rfind("ws://", 0) != 0) return std::nullopt;
  std::string_view rest = url.substr(5);
  const size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    u.host = std::string(hostport);
    u.port = "80";
  } else {
    u.host = std::string(hostport.substr(0, colon));
    u.port = std::string(hostport.substr(colon + 1));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

// The same broken socket thus reads as a rendezvous error while opening or connecting and as a
// connection error once a transfer has begun.
Error server_failure(const Session& s) { return err(s.in_transfer ? Error::Kind::connection : Error::Kind::rendezvous); }

awaitable<Result<void, Error>> send_server(Session& s, const Json& message) {
  Json msg = message;
  // A fresh id of four hex digits goes on a copy, so the caller's object stays as it was. Replies
  // are matched by type, not by this id.
  msg["id"] = crypto::to_hex(crypto::random_bytes(2));
  // Kept in the coroutine frame because async_write reads from it until the write completes.
  const std::string text = msg.dump();
  try {
    s.ws->text(true);
    co_await s.ws->async_write(asio::buffer(text), use_awaitable);
  } catch (const std::exception&) {
    co_return Err(server_failure(s));
  }
  co_return Result<void, Error>{};
}

// Keeps a peer message for peer_phase. One whose body is not hex is dropped without an error,
// while a member of the wrong JSON type throws and ends the call as a protocol error.
void stash_message(Session& s, const Json& m) {
  auto side = m.value("side", std::string());
  if (side == s.side) return;  // the server echoes our own messages back
  auto body = crypto::from_hex(m.value("body", std::string()));
  if (!body) return;
  s.stash.push_back({std::move(side), m.value("phase", std::string()), std::move(*body)});
}

// Reads one server message and handles what every state handles alike; answers
// it for the caller to look at its type.
awaitable<Result<Json, Error>> read_server(Session& s) {
  beast::flat_buffer buf;
  try {
    co_await s.ws->async_read(buf, use_awaitable);
  } catch (const std::exception&) {
    co_return Err(server_failure(s));
  }
  auto m = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  // Parsing reports bad text as a discarded value instead of throwing, so that is tested before
  // any member is looked up.
  if (m.is_discarded() || !m.is_object() || !m.contains("type") || !m["type"].is_string())
    co_return Err(err(Error::Kind::protocol, "the rendezvous server sent a message that is not a typed object"));
  const std::string type = m["type"];
  if (type == "error") co_return Err(server_failure(s));
  if (type == "welcome" && m.contains("welcome") && m["welcome"].is_object() && m["welcome"].contains("error"))
    co_return Err(server_failure(s));
  // Peer messages are put aside whatever the caller waits for, so one that arrives ahead of a
  // "claimed" reply is not lost.
  if (type == "message") stash_message(s, m);
  co_return m;
}

// Passes over replies of other types, such as the welcome and the acks. It sets no time limit; a
// caller that needs one has to add it.
awaitable<Result<Json, Error>> await_type(Session& s, const std::string& type) {
  for (;;) {
    auto m = co_await read_server(s);
    if (!m) co_return m;
    if ((*m)["type"] == type) co_return m;
  }
}

// The body of the peer's message of `phase`, reading the server until it comes.
// The first side that sends its key message is the peer; other sides are ignored.
awaitable<Result<std::string, Error>> peer_phase(Session& s, const std::string& phase) {
  for (;;) {
    for (auto it = s.stash.begin(); it != s.stash.end(); ++it) {
      if (it->phase != phase) continue;
      // Once the peer is known, a third side's message of the same phase stays in the stash and is
      // passed over.
      if (!s.peer_side.empty() && it->side != s.peer_side) continue;
      if (s.peer_side.empty()) s.peer_side = it->side;
      // Moved out before the erase, which invalidates `it`.
      std::string body = std::move(it->body);
      s.stash.erase(it);
      co_return body;
    }
    // Each new message may or may not be the wanted one, so the stash is searched again after
    // every read.
    auto m = co_await read_server(s);
    if (!m) co_return Err(m.error());
  }
}

// Both side and phase enter the key, so the two peers' messages of phase "0" are sealed under
// different keys. Hashing them first gives parts of fixed length, so no two pairs run together
// into the same text.
std::string phase_key(const Session& s, const std::string& side, const std::string& phase) {
  return crypto::hkdf(s.key, "wormhole:phase:" + crypto::sha256(side) + crypto::sha256(phase), 32);
}

// The body is binary and JSON strings are text, hence the hex; stash_message undoes it on the
// other end.
awaitable<Result<void, Error>> add_message(Session& s, const std::string& phase, const std::string& body) {
  co_return co_await send_server(s, object_of("type", "add", "phase", phase, "body", crypto::to_hex(body)));
}

// Needs the key from connect(). The phase number is used up even when the send fails, so no
// message key serves twice.
awaitable<Result<void, Error>> send_app(Session& s, const Json& payload) {
  const std::string phase = std::to_string(s.out_phase++);
  co_return co_await add_message(s, phase, crypto::seal(phase_key(s, s.side, phase), payload.dump()));
}

// Asks for phases strictly in order: if "1" arrives before "0", it waits in the stash. A body that
// does not open is a decrypt error; one that opens but holds no JSON object is a JSON error.
awaitable<Result<Json, Error>> recv_app(Session& s) {
  const std::string phase = std::to_string(s.in_phase++);
  auto body = co_await peer_phase(s, phase);
  if (!body) co_return Err(body.error());
  auto plain = crypto::open(phase_key(s, s.peer_side, phase), *body);
  if (!plain) co_return Err(err(Error::Kind::decrypt));
  auto j = Json::parse(*plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) co_return Err(err(Error::Kind::json));
  co_return j;
}

awaitable<Result<void, Error>> connect_server(Session& s) {
  auto url = parse_ws_url(s.config.rendezvous_url);
  if (!url) co_return Err(err(Error::Kind::rendezvous));
  try {
    tcp::resolver resolver(s.strand);
    auto found = co_await resolver.async_resolve(url->host, url->port, use_awaitable);
    // Built on the strand, so the completions of this stream do not run beside the session's other
    // work.
    s.ws.emplace(s.strand);
    auto& low = beast::get_lowest_layer(*s.ws);
    low.expires_after(30s);
    co_await low.async_connect(found, use_awaitable);
    // The WebSocket layer has its own timeouts, set just below; a deadline left on the TCP stream
    // would cut the connection later.
    low.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 30s;
    // The other person may take long to enter the code, so a quiet connection is not closed from
    // this end.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    s.ws->set_option(t);
    co_await s.ws->async_handshake(url->host + ":" + url->port, url->target, use_awaitable);
  } catch (const std::exception&) {
    co_return Err(err(Error::Kind::rendezvous));
  }
  // Bind goes before any other request, since the server labels our later messages with this side.
  // The welcome is not awaited; the next read_server call meets it and fails if it carries an
  // error.
  co_return co_await send_server(s, object_of("type", "bind", "appid", s.config.id, "side", s.side));
}

// The two steps are ordered because the claim's answer names the mailbox to open. Two peers that
// claim the same nameplate are given the same mailbox.
awaitable<Result<void, Error>> claim_and_open(Session& s) {
  auto sent = co_await send_server(s, object_of("type", "claim", "nameplate", s.nameplate));
  if (!sent) co_return sent;
  auto claimed = co_await await_type(s, "claimed");
  if (!claimed) co_return Err(claimed.error());
  if (!(*claimed).contains("mailbox") || !(*claimed)["mailbox"].is_string())
    co_return Err(err(Error::Kind::protocol, "the claim was answered without a mailbox"));
  // Set once the server has named it, so close_session sends a close only for a mailbox we were
  // given.
  s.mailbox = (*claimed)["mailbox"];
  co_return co_await send_server(s, object_of("type", "open", "mailbox", s.mailbox));
}

// Releases the nameplate and closes the mailbox, waiting a little for the
// server's answers; a server that has gone already is no failure here.
awaitable<void> close_session(Session& s, const std::string& mood) {
  if (!s.ws) co_return;
  if (!s.nameplate.empty()) (void)co_await send_server(s, object_of("type", "release", "nameplate", s.nameplate));
  if (!s.mailbox.empty()) {
    (void)co_await send_server(s, object_of("type", "close", "mailbox", s.mailbox, "mood", mood));
    // Whichever finishes first cancels the other, so a server that does not answer delays the
    // caller by five seconds at most.
    asio::steady_timer timer(s.strand, 5s);
    (void)co_await (await_type(s, "closed") || timer.async_wait(use_awaitable));
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(*s.ws).socket().close(ec);
  // A second call finds no stream and returns at once.
  s.ws.reset();
}

}  // namespace

// ---- opening and connecting

Mailbox::Mailbox() = default;
Mailbox::Mailbox(std::shared_ptr<Session> s) : session(std::move(s)) {}
Mailbox::Mailbox(Mailbox&&) noexcept = default;
Mailbox& Mailbox::operator=(Mailbox&&) noexcept = default;
Mailbox::~Mailbox() = default;
// Empty for a handle whose session has been moved on, as connect() does.
std::string Mailbox::code() const { return session ? session->code : std::string(); }
Wormhole::Wormhole() = default;
Wormhole::Wormhole(std::shared_ptr<Session> s) : session(std::move(s)) {}
Wormhole::Wormhole(Wormhole&&) noexcept = default;
Wormhole& Wormhole::operator=(Wormhole&&) noexcept = default;
Wormhole::~Wormhole() = default;
Offer::Offer() = default;
Offer::Offer(std::shared_ptr<Session> s) : session(std::move(s)) {}
Offer::Offer(Offer&&) noexcept = default;
Offer& Offer::operator=(Offer&&) noexcept = default;
Offer::~Offer() = default;

// Allocates a nameplate, makes up the password and claims the nameplate. On failure the last
// reference to the session goes away, and its destructor closes the socket.
Result<Mailbox, Error> open_new(Runtime& rt, const AppConfig& config, unsigned words) {
  auto s = std::make_shared<Session>(rt.impl().ioc);
  s->config = config;
  // The lambda owns a reference, so the session lives as long as the coroutine may touch it.
  return blocking<Result<Mailbox, Error>>(*s, [s, words]() -> awaitable<Result<Mailbox, Error>> {
    auto up = co_await connect_server(*s);
    if (!up) co_return Err(up.error());
    auto asked = co_await send_server(*s, object_of("type", "allocate"));
    if (!asked) co_return Err(asked.error());
    auto got = co_await await_type(*s, "allocated");
    if (!got) co_return Err(got.error());
    if (!(*got).contains("nameplate") || !(*got)["nameplate"].is_string())
      co_return Err(err(Error::Kind::protocol, "the allocation was answered without a nameplate"));
    s->nameplate = (*got)["nameplate"];
    // With nameplate "7" and two words the code is "7-", a word from the second column, "-", and
    // one from the first. The server sees the nameplate; the password half is not sent to it.
    s->code = s->nameplate + "-" + random_password(words);
    auto opened = co_await claim_and_open(*s);
    if (!opened) co_return Err(opened.error());
    co_return Mailbox(s);
  });
}

// Joins by a code someone else made: no allocation is asked for, because the claim leads to the
// mailbox that the nameplate already has.
Result<Mailbox, Error> open_with(Runtime& rt, const AppConfig& config, const Code& code) {
  auto s = std::make_shared<Session>(rt.impl().ioc);
  s->config = config;
  s->nameplate = code.nameplate;
  s->code = code.text();
  return blocking<Result<Mailbox, Error>>(*s, [s]() -> awaitable<Result<Mailbox, Error>> {
    auto up = co_await connect_server(*s);
    if (!up) co_return Err(up.error());
    auto opened = co_await claim_and_open(*s);
    if (!opened) co_return Err(opened.error());
    co_return Mailbox(s);
  });
}

Result<Wormhole, Error> connect(Mailbox mailbox) {
  // Takes the session out of the handle; an empty handle is answered with an error instead of a
  // null dereference.
  auto s = std::move(mailbox.session);
  if (!s) return Err(err(Error::Kind::rendezvous));
  return blocking<Result<Wormhole, Error>>(*s, [s]() -> awaitable<Result<Wormhole, Error>> {
    // The whole code goes in, nameplate included, together with the application id. Both sides
    // need the same two strings to reach the same key.
    crypto::Spake2 pake(s->code, s->config.id);
    const Json pake_body = object_of("pake_v1", crypto::to_hex(pake.start()));
    // Each side sends before it waits; if both waited first, neither would get anything.
    auto sent = co_await add_message(*s, "pake", pake_body.dump());
    if (!sent) co_return Err(sent.error());
    auto theirs = co_await peer_phase(*s, "pake");
    if (!theirs) co_return Err(theirs.error());
    auto j = Json::parse(*theirs, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("pake_v1") || !j["pake_v1"].is_string())
      co_return Err(err(Error::Kind::corrupt_message));
    auto msg = crypto::from_hex(j["pake_v1"].get<std::string>());
    if (!msg) co_return Err(err(Error::Kind::corrupt_message));
    auto key = pake.finish(*msg);
    if (!key) co_return Err(err(Error::Kind::key_confirmation));
    // Stored before the version message, whose phase key is derived from it.
    s->key = *key;
    Json versions = Json::object();
    auto mine = Json::parse(s->config.app_version, nullptr, false);
    // `app_version` is JSON text from the configuration; text that does not parse is sent as an
    // empty object.
    versions["app_versions"] = mine.is_discarded() ? Json::object() : mine;
    auto v = co_await add_message(*s, "version", crypto::seal(phase_key(*s, s->side, "version"), versions.dump()));
    if (!v) co_return Err(v.error());
    auto their_version = co_await peer_phase(*s, "version");
    if (!their_version) co_return Err(their_version.error());
    // The peer's version is the first message under the agreed key: one that
    // does not open means the two sides typed different passwords.
    auto plain = crypto::open(phase_key(*s, s->peer_side, "version"), *their_version);
    if (!plain) {
      // This mood tells the server that the key check failed, as opposed to an ordinary error.
      co_await close_session(*s, "scary");
      co_return Err(err(Error::Kind::key_confirmation));
    }
    auto parsed = Json::parse(*plain, nullptr, false);
    // The version has to be a JSON object, but its contents are not kept.
    if (parsed.is_discarded() || !parsed.is_object()) co_return Err(err(Error::Kind::corrupt_message));
    co_return Wormhole(s);
  });
}

// ---- transit

namespace {

// Plaintext bytes per record when sending; the sealed record is longer.
constexpr size_t kChunk = 16384;
// No peer writes records anywhere near this large; a larger length is a broken
// or hostile stream, refused before anything is allocated for it.
constexpr uint32_t kMaxRecord = 16u << 20;

// One attempt to link the peers and the record stream that follows. It is held by shared_ptr
// because detached attempts may still be unwinding after transit_connect has returned.
struct Transit {
  Transit(Strand st, bool is_sender, std::string k)
      : strand(st), sender(is_sender), key(std::move(k)), signal(st) {}
  Strand strand;
  bool sender;
  std::string key;
  std::string side = crypto::to_hex(crypto::random_bytes(8));
  std::optional<tcp::acceptor> acceptor;
  std::vector<Endpoint> direct, relays;
  // Every stream being tried, so that the losers can be closed once a winner is known.
  std::vector<std::shared_ptr<beast::tcp_stream>> streams;
  std::shared_ptr<beast::tcp_stream> winner;
  // Set when a connection is chosen or the wait ends; after that no other connection can become
  // the winner.
  bool decided = false;
  // Outgoing attempts still running, plus one while relays_later has yet to start its own.
  // Accepted connections are not counted.
  int outgoing = 0;
  // A timer used as an event: cancelling it wakes transit_connect early, and its expiry is the
  // overall limit.
  asio::steady_timer signal;
  // Counted separately per direction, matching the separate record keys. A number must not serve
  // twice under one key.
  uint64_t send_nonce = 0, recv_nonce = 0;

  // Both peers can compute both lines from the shared key, so the one that arrives shows whether
  // the other end knows it. The roles differ in the line, so an echo of our own does not pass.
  std::string hs(bool of_sender) const {
    const std::string id = crypto::to_hex(crypto::hkdf(key, of_sender ? "transit_sender" : "transit_receiver", 32));
    return std::string(of_sender ? "transit sender " : "transit receiver ") + id + " ready\n\n";
  }
  // The token is the same for both peers, which lets the relay pair them; `side` is random for
  // each peer and tells the two apart.
  std::string relay_hs() const {
    return "please relay " + crypto::to_hex(crypto::hkdf(key, "transit_relay_token", 32)) + " for side " + side + "\n";
  }
  std::string send_key() const {
    return crypto::hkdf(key, sender ? "transit_record_sender_key" : "transit_record_receiver_key", 32);
  }
  // Mirrors send_key(): what the sender seals with is what the receiver opens with.
  std::string recv_key() const {
    return crypto::hkdf(key, sender ? "transit_record_receiver_key" : "transit_record_sender_key", 32);
  }
  void wake() { signal.cancel(); }
};

// Takes one connection from dialling to the choice. `to` is empty for an accepted socket, which is
// already connected, and `relay` adds the relay's own exchange before the peer handshake.
awaitable<void> attempt(std::shared_ptr<Transit> t, std::shared_ptr<beast::tcp_stream> s, std::optional<Endpoint> to,
                        bool relay) {
  bool chosen = false;
  try {
    if (to) {
      tcp::resolver resolver(t->strand);
      s->expires_after(30s);
      auto found = co_await resolver.async_resolve(to->host, to->port, use_awaitable);
      co_await s->async_connect(found, use_awaitable);
    }
    if (relay) {
      // The relay pairs us once the peer has asked with the same token.
      s->expires_after(60s);
      co_await asio::async_write(*s, asio::buffer(t->relay_hs()), use_awaitable);
      // Reads exactly the three bytes of "ok\n"; anything beyond them belongs to the peer's
      // handshake.
      std::string ok(3, '\0');
      co_await asio::async_read(*s, asio::buffer(ok), use_awaitable);
      if (ok != "ok\n") throw std::runtime_error("relay refused");
    }
    s->expires_after(30s);
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    co_await asio::async_write(*s, asio::buffer(t->hs(t->sender)), use_awaitable);
    const std::string want = t->hs(!t->sender);
    std::string got(want.size(), '\0');
    co_await asio::async_read(*s, asio::buffer(got), use_awaitable);
    if (got != want) throw std::runtime_error("bad handshake");
    if (t->sender) {
      // The sender decides: the first connection to complete its handshake wins.
      if (t->decided) {
        co_await asio::async_write(*s, asio::buffer(std::string("nevermind\n")), use_awaitable);
        s->close();
      } else {
        // Set before the write suspends: another attempt that finishes its handshake meanwhile
        // sees it and sends "nevermind".
        t->decided = chosen = true;
        co_await asio::async_write(*s, asio::buffer(std::string("go\n")), use_awaitable);
        t->winner = s;
        t->wake();
      }
    } else {
      // Three bytes are enough to decide: "nevermind\n" starts with "nev", which differs from
      // "go\n".
      std::string go(3, '\0');
      co_await asio::async_read(*s, asio::buffer(go), use_awaitable);
      if (go == "go\n" && !t->decided) {
        t->decided = chosen = true;
        t->winner = s;
        t->wake();
      } else {
        s->close();
      }
    }
  } catch (const std::exception&) {
    // The chosen connection broke before it became the winner. No other can be chosen now, so the
    // waiter is woken to report failure instead of sitting out its timer.
    if (chosen && !t->winner) t->wake();
  }
  // The last outgoing attempt to fail ends the wait, unless a listener may still bring the peer.
  // An accepted connection has no `to`, so the test stops before the counter is touched.
  if (to && --t->outgoing == 0 && !t->acceptor && !t->decided) t->wake();
}

awaitable<void> accept_loop(std::shared_ptr<Transit> t) {
  for (;;) {
    try {
      tcp::socket sock = co_await t->acceptor->async_accept(use_awaitable);
      // A socket that arrives after the decision is closed as `sock` goes out of scope.
      if (t->decided) co_return;
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      t->streams.push_back(s);
      asio::co_spawn(t->strand, attempt(t, s, std::nullopt, false), asio::detached);
    } catch (const std::exception&) {
      // transit_connect closes the acceptor, which fails the pending accept and ends the loop
      // here.
      co_return;
    }
  }
}

awaitable<void> relays_later(std::shared_ptr<Transit> t, std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer wait(t->strand, delay);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  for (const auto& r : t->relays) {
    // A direct link may have won during the delay, and then no relay is contacted.
    if (t->decided) break;
    auto s = std::make_shared<beast::tcp_stream>(t->strand);
    t->streams.push_back(s);
    ++t->outgoing;
    asio::co_spawn(t->strand, attempt(t, s, r, true), asio::detached);
  }
  // Gives back the count that transit_connect took for this coroutine. Without it the first direct
  // failures could reach zero and end the wait before a relay was tried.
  if (--t->outgoing == 0 && !t->acceptor && !t->decided) t->wake();
}

// Connects to every direct hint of the peer and, a little later, through every
// relay, while our own listener takes the peer's connections; the sender's choice
// of the first finished handshake decides which one carries the records.
awaitable<Result<void, Error>> transit_connect(std::shared_ptr<Transit> t) {
  t->signal.expires_after(60s);
  if (t->acceptor) asio::co_spawn(t->strand, accept_loop(t), asio::detached);
  for (const auto& d : t->direct) {
    auto s = std::make_shared<beast::tcp_stream>(t->strand);
    t->streams.push_back(s);
    // Raised before the spawn because attempt() lowers it when it ends.
    ++t->outgoing;
    asio::co_spawn(t->strand, attempt(t, s, d, false), asio::detached);
  }
  if (!t->relays.empty()) {
    ++t->outgoing;
    // With a direct route possible the relays wait two seconds; without one they start at once.
    const bool direct_first = !t->direct.empty() || t->acceptor;
    asio::co_spawn(t->strand, relays_later(t, direct_first ? 2000ms : 0ms), asio::detached);
  }
  // With no listener, hint or relay nothing would ever wake the timer early, so this fails without
  // the wait.
  if (t->outgoing == 0 && !t->acceptor) co_return Err(err(Error::Kind::transit_connect));
  boost::system::error_code ec;
  // Both a wake and an expiry continue below; `winner` tells them apart, not `ec`.
  co_await t->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  // Also needed after an expiry, so an attempt that finishes late cannot install a winner.
  t->decided = true;
  if (t->acceptor) {
    t->acceptor->close(ec);
    t->acceptor.reset();
  }
  // Closing a loser fails its pending operation, and its attempt() then ends through the catch.
  for (auto& s : t->streams)
    if (s != t->winner) s->socket().close(ec);
  t->streams.clear();
  if (!t->winner) co_return Err(err(Error::Kind::transit_connect));
  // The handshake's 30-second deadline is still set on this stream and would cut off the transfer.
  t->winner->expires_never();
  co_return Result<void, Error>{};
}

// Writes the counter big-endian into the last 8 of 24 bytes: 258 gives 1 in byte 22, 2 in byte 23
// and zeros elsewhere.
std::string be_nonce(uint64_t n) {
  std::string out(24, '\0');
  for (int i = 0; i < 8; ++i) out[23 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// Sends one sealed record behind a four-byte big-endian length that does not count itself: 16424
// sealed bytes get the prefix 00 00 40 28. It needs the winner that transit_connect chose.
awaitable<Result<void, Error>> send_record(Transit& t, std::string_view plain) {
  const std::string boxed = crypto::seal_with(t.send_key(), be_nonce(t.send_nonce++), plain);
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(boxed.size());
  for (int i = 0; i < 4; ++i) frame[3 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += boxed;
  try {
    co_await asio::async_write(*t.winner, asio::buffer(frame), use_awaitable);
  } catch (const std::exception&) {
    co_return Err(err(Error::Kind::transit));
  }
  co_return Result<void, Error>{};
}

awaitable<Result<std::string, Error>> recv_record(Transit& t) {
  try {
    unsigned char len[4];
    co_await asio::async_read(*t.winner, asio::buffer(len), use_awaitable);
    // Each byte is widened to unsigned before the shift, since a byte above 127 shifted by 24
    // would overflow an int.
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    // Checked before the allocation. The lower bound also ensures that the 24 nonce bytes compared
    // below are there.
    if (n > kMaxRecord || n < 40) co_return Err(err(Error::Kind::transit));
    std::string boxed(n, '\0');
    co_await asio::async_read(*t.winner, asio::buffer(boxed), use_awaitable);
    // Records come numbered from zero; any other nonce is a replayed or reordered record.
    if (boxed.compare(0, 24, be_nonce(t.recv_nonce)) != 0) co_return Err(err(Error::Kind::transit));
    ++t.recv_nonce;
    auto plain = crypto::open(t.recv_key(), boxed);
    if (!plain) co_return Err(err(Error::Kind::transit));
    co_return std::move(*plain);
  } catch (const std::exception&) {
    co_return Err(err(Error::Kind::transit));
  }
}

// Builds the hint in its wire form, with a numeric port; a port text that does not start with a
// number becomes 0 instead of throwing.
Json tcp_hint(const Endpoint& e) {
  int port = 0;
  try {
    port = std::stoi(e.port);
  } catch (const std::exception&) {
  }
  return Json{{"type", "direct-tcp-v1"}, {"priority", 0.0}, {"hostname", e.host}, {"port", port}};
}

std::optional<Endpoint> endpoint_of(const Json& h) {
  // A hint of another type gives none and is skipped by the callers, so unknown kinds do no harm
  // to the rest of the list.
  if (!h.is_object() || h.value("type", "") != "direct-tcp-v1") return std::nullopt;
  if (!h.contains("hostname") || !h["hostname"].is_string() || !h.contains("port") || !h["port"].is_number_integer())
    return std::nullopt;
  return Endpoint{h["hostname"].get<std::string>(), std::to_string(h["port"].get<int64_t>())};
}

// Opens our listener when direct connections are allowed, and answers our transit message.
Json our_transit(Session& s, Transit& t) {
  Json abilities = Json::array(), hints = Json::array();
  if (s.abilities.direct_tcp) {
    abilities.push_back({{"type", "direct-tcp-v1"}});
    try {
      // Port 0 on all interfaces lets the kernel pick one port, which is then announced with each
      // local address.
      t.acceptor.emplace(t.strand, tcp::endpoint(asio::ip::address_v4::any(), 0));
      const auto port = std::to_string(t.acceptor->local_endpoint().port());
      for (const auto& a : local_addresses()) hints.push_back(tcp_hint({a, port}));
    } catch (const std::exception&) {
      // Without a listener the ability is still announced, because we can dial the peer's direct
      // hints. The reset matters: transit_connect takes a present acceptor as a reason to keep
      // waiting.
      t.acceptor.reset();
    }
  }
  if (s.abilities.relay) {
    abilities.push_back({{"type", "relay-v1"}});
    for (const auto& r : s.relays) {
      Json list = Json::array();
      for (const auto& u : r.urls)
        if (auto e = parse_tcp_url(u)) list.push_back(tcp_hint(*e));
      Json hint{{"type", "relay-v1"}, {"hints", list}};
      if (r.name) hint["name"] = *r.name;
      hints.push_back(hint);
    }
  }
  return Json{{"transit", {{"abilities-v1", abilities}, {"hints-v1", hints}}}};
}

// What the peer's transit message offers, joined with our own relays.
void read_their_transit(Session& s, Transit& t) {
  // Both peers may name the same relay, and one connection to it is enough.
  auto add_relay = [&](const Endpoint& e) {
    if (std::find(t.relays.begin(), t.relays.end(), e) == t.relays.end()) t.relays.push_back(e);
  };
  if (s.abilities.relay)
    for (const auto& r : s.relays)
      for (const auto& u : r.urls)
        if (auto e = parse_tcp_url(u)) add_relay(*e);
  const Json& hints = s.their_transit.contains("hints-v1") ? s.their_transit["hints-v1"] : Json::array();
  if (!hints.is_array()) return;
  for (const auto& h : hints) {
    if (!h.is_object()) continue;
    const std::string type = h.value("type", "");
    // Hints of a kind that our own abilities exclude are ignored, even when the peer offers them.
    if (type == "direct-tcp-v1" && s.abilities.direct_tcp) {
      if (auto e = endpoint_of(h)) t.direct.push_back(*e);
    } else if (type == "relay-v1" && s.abilities.relay && h.contains("hints") && h["hints"].is_array()) {
      for (const auto& rh : h["hints"])
        if (auto e = endpoint_of(rh)) add_relay(*e);
    }
  }
}

// Derives the link's key from the session key under a label of its own, so it differs from the
// mailbox keys. Both peers get the same one and differ in `sender`.
std::shared_ptr<Transit> make_transit(Session& s, bool sender) {
  return std::make_shared<Transit>(s.strand, sender, crypto::hkdf(s.key, s.config.id + "/transit-key", 32));
}

// Bytes that are not valid UTF-8 are replaced; the default handler would throw while an error is
// being built.
std::string shown(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

namespace {

// The bodies of the transfer steps. They take what they use by reference (the
// caller's frame outlives them) and leave closing the mailbox to the caller:
// coroutine lambdas taking arguments by value are miscompiled by g++ 12.

// The peer's own words, its control characters shown as escapes: they reach the
// user's terminal.
Error peer_error(const Json& e) {
  // A string is shown as its plain text, without JSON quotes; any other value is shown as JSON.
  return err(Error::Kind::peer, text::visible_controls(e.is_string() ? e.get<std::string>() : shown(e)));
}

Error unexpected(const char* wanted, const Json& got) {
  // Appended as a char, since a "\0" literal would count as an empty string and add no separator
  // for Error::message() to find.
  return err(Error::Kind::unexpected, std::string(wanted) + '\0' + shown(got));
}

// The peer's next message of the transfer: its transit hints are kept as they
// come, and an error it reports ends the transfer in its own words.
awaitable<Result<Json, Error>> next_transfer_message(Session& s) {
  for (;;) {
    auto m = co_await recv_app(s);
    if (!m) co_return m;
    if (m->contains("error")) co_return Err(peer_error((*m)["error"]));
    if (!m->contains("transit")) co_return m;
    // A later transit message replaces an earlier one, and one that is not an object counts as no
    // hints.
    s.their_transit = (*m)["transit"].is_object() ? (*m)["transit"] : Json::object();
  }
}

// Runs the sender's half: hints and offer, the peer's answer, the link, the records, then the
// acknowledgement. `t` and `tp` are the same object; the pointer is for the detached coroutines
// that must keep it alive.
awaitable<Result<void, Error>> send_body(Session& s, Transit& t, const std::shared_ptr<Transit>& tp,
                                         const Reader& reader, const std::string& name, uint64_t size) {
  auto sent = co_await send_app(s, our_transit(s, t));
  if (!sent) co_return sent;
  sent = co_await send_app(s, object_of("offer", object_of("file", object_of("filename", name, "filesize", size))));
  if (!sent) co_return sent;
  {
    auto m = co_await next_transfer_message(s);
    if (!m) co_return Err(m.error());
    if (!m->contains("answer") || !(*m)["answer"].is_object() || (*m)["answer"].value("file_ack", "") != "ok")
      co_return Err(unexpected("answer", *m));
  }
  // The peer's hints have to arrive before its answer, because the mailbox is not read for them
  // again.
  read_their_transit(s, t);
  auto linked = co_await transit_connect(tp);
  if (!linked) co_return linked;
  crypto::Sha256 hash;
  std::string chunk(kChunk, '\0');
  // A size of 40000 is asked for as 16384, 16384 and 7232 bytes if the reader fills each request.
  // A size of 0 sends no record and goes straight to the acknowledgement.
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    // Runs on a runtime thread while the caller waits. Fewer bytes than asked are fine; none, or
    // more than fit, end the transfer as an I/O error.
    auto got = reader(chunk.data(), want);
    if (!got || *got == 0 || *got > want) co_return Err(err(Error::Kind::io));
    const std::string_view piece(chunk.data(), *got);
    hash.update(piece);
    auto r = co_await send_record(t, piece);
    if (!r) co_return r;
    at += *got;
  }
  const std::string digest = crypto::to_hex(hash.digest());
  auto ack = co_await recv_record(t);
  if (!ack) co_return Err(ack.error());
  auto a = Json::parse(*ack, nullptr, false);
  if (a.is_discarded() || !a.is_object()) co_return Err(err(Error::Kind::json));
  if (!a.contains("ack") || a["ack"] != "ok") co_return Err(err(Error::Kind::not_acknowledged));
  // The digest is optional in the acknowledgement and compared only when the peer sent one.
  if (a.contains("sha256") && a["sha256"] != digest) co_return Err(err(Error::Kind::checksum));
  co_return Result<void, Error>{};
}

awaitable<Result<std::optional<Offer>, Error>> request_body(Session& s, const std::shared_ptr<Session>& sp) {
  {
    auto m = co_await next_transfer_message(s);
    if (!m) co_return Err(m.error());
    if (!m->contains("offer")) co_return Err(unexpected("offer", *m));
    const Json& offer = (*m)["offer"];
    if (!offer.is_object() || !offer.contains("file") || !offer["file"].is_object()) {
      (void)co_await send_app(s, object_of("error", "unsupported offer type"));
      co_return Err(err(Error::Kind::unsupported));
    }
    const Json& file = offer["file"];
    // Negative, fractional and non-numeric sizes are all refused here, which makes the uint64_t
    // conversion below exact.
    if (!file.contains("filesize") || !file["filesize"].is_number_unsigned()) co_return Err(err(Error::Kind::json));
    // The offer carries the session on, which lets accept() or reject() continue over the same
    // mailbox.
    Offer out(sp);
    // The name is passed on as the peer wrote it; a missing or non-string one becomes empty.
    out.name = file.contains("filename") && file["filename"].is_string() ? file["filename"].get<std::string>() : "";
    out.size = file["filesize"].get<uint64_t>();
    co_return std::optional<Offer>(std::move(out));
  }
}

// The receiver's half. Our hints go out before the answer, because the sender stops reading the
// mailbox once it has that answer.
awaitable<Result<void, Error>> accept_body(Session& s, Transit& t, const std::shared_ptr<Transit>& tp, uint64_t size,
                                           std::string& into) {
  auto sent = co_await send_app(s, our_transit(s, t));
  if (!sent) co_return sent;
  sent = co_await send_app(s, object_of("answer", object_of("file_ack", "ok")));
  if (!sent) co_return sent;
  read_their_transit(s, t);
  auto linked = co_await transit_connect(tp);
  if (!linked) co_return linked;
  crypto::Sha256 hash;
  // The buffer grows with what arrives, never to the announced size up front.
  uint64_t got = 0;
  while (got < size) {
    auto rec = co_await recv_record(t);
    if (!rec) co_return Err(rec.error());
    // Refuses more than was announced. Subtracting cannot wrap, since `got` is below `size` here,
    // while adding the two lengths could.
    if (rec->size() > size - got) co_return Err(err(Error::Kind::transit));
    hash.update(*rec);
    // Appends to what the caller passed in, so after a failure the records received so far are
    // still there.
    into += *rec;
    got += rec->size();
  }
  // The digest covers what arrived, and the sender compares it with the hash of what it read.
  const Json ack = object_of("ack", "ok", "sha256", crypto::to_hex(hash.digest()));
  co_return co_await send_record(t, ack.dump());
}

}  // namespace

Result<void, Error> send_file(Wormhole wormhole, const std::vector<RelayHint>& relays, Reader reader,
                              const std::string& name, uint64_t size, Abilities abilities) {
  auto s = std::move(wormhole.session);
  if (!s) return Err(err(Error::Kind::connection));
  s->relays = relays;
  s->abilities = abilities;
  s->in_transfer = true;
  // Capturing by reference works because blocking() does not return before the coroutine has
  // ended.
  return blocking<Result<void, Error>>(*s, [&]() -> awaitable<Result<void, Error>> {
    auto t = make_transit(*s, true);
    auto r = co_await send_body(*s, *t, t, reader, name, size);
    // The result is fixed before the mailbox is closed, so trouble while closing does not turn a
    // finished transfer into a failure.
    co_await close_session(*s, r ? "happy" : "errory");
    co_return r;
  });
}

Result<std::optional<Offer>, Error> request_file(Wormhole wormhole, const std::vector<RelayHint>& relays,
                                                 Abilities abilities) {
  auto s = std::move(wormhole.session);
  if (!s) return Err(err(Error::Kind::connection));
  s->relays = relays;
  s->abilities = abilities;
  s->in_transfer = true;
  using R = Result<std::optional<Offer>, Error>;
  return blocking<R>(*s, [&]() -> awaitable<R> {
    auto r = co_await request_body(*s, s);
    // Closed only on failure: after a good offer the mailbox stays open for the answer that
    // accept() or reject() sends.
    if (!r) co_await close_session(*s, "errory");
    co_return r;
  });
}

Result<void, Error> accept(Offer offer, std::string& into) {
  auto s = std::move(offer.session);
  if (!s) return Err(err(Error::Kind::connection));
  const uint64_t size = offer.size;
  return blocking<Result<void, Error>>(*s, [&]() -> awaitable<Result<void, Error>> {
    // `false` makes this end the receiver, which waits for the sender's "go" and uses the mirrored
    // record keys.
    auto t = make_transit(*s, false);
    auto r = co_await accept_body(*s, *t, t, size, into);
    co_await close_session(*s, r ? "happy" : "errory");
    co_return r;
  });
}

// Tells the peer why in an error message, which a peer running this code reports as Kind::peer.
// Failures are ignored, as the transfer is over either way, and an empty offer does nothing.
void reject(Offer offer, const std::string& why) {
  auto s = std::move(offer.session);
  if (!s) return;
  (void)blocking<Result<void, Error>>(*s, [&]() -> awaitable<Result<void, Error>> {
    (void)co_await send_app(*s, object_of("error", why));
    co_await close_session(*s, "errory");
    co_return Result<void, Error>{};
  });
}

}  // namespace jiv::wormhole
