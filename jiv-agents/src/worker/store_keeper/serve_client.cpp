/*
 * Answers the frames one client sends over its connection, one after the other, until it closes or
 * breaks the protocol. A request first tries to be answered from the cached graph text, spliced
 * between a few small pieces, and otherwise goes through the dispatcher, which builds a reply
 * tree. Requests hold request_gate shared from parsing to the last written byte. A drain takes the
 * same gate exclusively, so it waits for running requests and then ends the process while new ones
 * are held back. Status frames are answered without the gate, so they work while a drain is
 * waiting.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "graph/keeper_serve/dispatch.h"
#include "graph/store/table_bridge.h"
#include "worker/store_keeper/store_keeper.h"
#include "worker/store_keeper/store_socket.h"

namespace jiv::store_keeper {

namespace fs = std::filesystem;
using graph_keeper::Json;
using graph_keeper::StoreState;

namespace {

// A reply written without building a tree: the head, the shared texts, the tail.
struct Spliced {
  std::string head;
  // Shared ownership keeps a text alive while it is being sent, even if the cache lets go of it
  // meanwhile.
  std::vector<std::shared_ptr<const std::string>> shared;  // in order, between own pieces
  std::vector<std::string> own;                            // own[i] follows shared[i]
};

// Writes the pieces as one reply frame without joining them, which spares a copy of the whole
// graph text. The length must be summed beforehand because it goes out first.
bool send_spliced(int fd, const Spliced& s) {
  // The 2 counts the closing "}}" sent last, which ends the result object and the reply around it.
  std::size_t len = s.head.size() + 2;
  for (const auto& p : s.shared) len += p->size();
  for (const auto& p : s.own) len += p.size();
  // The header is encoded for an empty body and its length then overwritten, low byte first: 300
  // becomes the bytes 44, 1, 0, 0.
  std::string header = encode(kReply, {});
  auto n = static_cast<std::uint32_t>(len);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  if (!write_all(fd, header) || !write_all(fd, s.head)) return false;
  for (std::size_t i = 0; i < s.shared.size(); ++i) {
    if (!write_all(fd, *s.shared[i])) return false;
    if (i < s.own.size() && !write_all(fd, s.own[i])) return false;
  }
  return write_all(fd, "}}");
}

// The cached text holds the answer to a plain read only, so a parameter that narrows or changes
// the rows disqualifies it. The mere presence of filter or fields is enough, even when null,
// whereas the two flags count only as booleans with the non-default value.
bool read_qualifies(const Json& request) {
  auto it = request.find("params");
  if (it == request.end() || !it->is_object()) return true;
  const Json& p = *it;
  if (p.contains("filter") || p.contains("fields")) return false;
  if (auto a = p.find("include_archived"); a != p.end() && a->is_boolean() && !a->get<bool>()) return false;
  if (auto k = p.find("keep_malformed"); k != p.end() && k->is_boolean() && k->get<bool>()) return false;
  return true;
}

// The fast path of the whole-graph reads; false sends nothing and leaves the
// request to the dispatcher.
bool try_splice(StoreState& st, int fd, const Json& request, bool& sent) {
  sent = false;
  auto m = request.find("method");
  if (m == request.end() || !m->is_string()) return false;
  const std::string& method = m->get_ref<const std::string&>();
  bool is_read = method == "read";
  if (!is_read && method != "begin") return false;
  if (is_read && !read_qualifies(request)) return false;
  std::string digests;
  if (!is_read) {
    auto versions = graph_keeper::row_versions(st, nullptr);
    if (!versions) return false;
    Json d = Json::object();
    for (const auto& [id, v] : *versions) d[id] = v;
    // If the digests cannot be serialized they stay empty, and the reply to begin then goes out
    // without base_digests.
    try {
      digests = json_text::compact_dumps(d);
    } catch (...) {
      digests.clear();
    }
  }
  // A read answer carries the live claim overlay; only when no node is
  // claimed is the cached text (with each row's reading) that answer.
  if (is_read && !backlog::nodes::node_claims_by_id().empty()) return false;
  // Both pointers are declared outside the locked block, so that the text is sent after store_lock
  // is released and a slow client does not hold up the store.
  std::shared_ptr<const graph_keeper::CachedGraph> graph;
  std::shared_ptr<const std::string> text;
  {
    std::shared_lock lock(st.store_lock);
    auto gated = graph_keeper::read_graph_gated(st);
    if (!gated || !gated->is_cached()) return false;
    graph = gated->cached;
    text = is_read ? graph->read_text() : graph->entries_text();
  }
  if (!text || text->empty()) return false;
  std::uint64_t id = graph_keeper::request_id_of(request);
  Spliced s;
  if (is_read) {
    // Doubled braces are fmt's escape for one. For id 7 the client receives
    // {"id":7,"ok":true,"result":{"entries":...}}, its last two braces coming from send_spliced.
    s.head = fmt::format(R"({{"id":{},"ok":true,"result":{{"entries":)", id);
    s.shared = {text};
  } else {
    s.head = fmt::format(R"({{"id":{},"ok":true,"result":{{"version":{},"entries":)", id,
                         json_text::compact_dumps(Json(graph->version())));
    s.shared = {text};
    if (!digests.empty()) s.own = {",\"base_digests\":" + digests};
  }
  sent = true;
  send_spliced(fd, s);
  return true;
}

// A reply that carries a whole graph's rows is freed on a thread of its own,
// so that the connection's next request does not wait for it.
void let_go_reply(Json&& reply) {
  auto r = reply.find("result");
  if (r == reply.end() || !r->is_object()) return;
  auto o = r->find("outcome");
  // The rows sit either directly in the result or one level down in its outcome.
  Json* holder = o != r->end() && o->is_object() ? &*o : &*r;
  auto e = holder->find("entries");
  if (e == holder->end() || !e->is_array()) return;
  graph_store::let_go_rows(std::move(e->get_ref<Json::array_t&>()));
}

bool answer_request(StoreState& st, int fd, std::string_view body) {
  std::shared_lock gate(st.request_gate);
  std::optional<Json> request = json_text::parse(body);
  if (request && request->is_object()) {
    bool sent = false;
    if (try_splice(st, fd, *request, sent)) return true;
  }
  // A body that is not JSON is handed over raw, so the dispatcher words the error; one that parsed
  // is not parsed a second time.
  Json reply = request ? graph_keeper::handle_parsed(st, *request) : graph_keeper::handle_request(st, body);
  std::string text;
  try {
    graph_keeper::append_reply_text(text, reply);
  } catch (...) {
    // The assignment also discards whatever part of the reply was already appended before the
    // throw.
    text = R"({"id":0,"ok":false,"error":{"kind":"internal","message":"reply serialization failed"}})";
  }
  bool sent = write_all(fd, encode(kReply, text));
  let_go_reply(std::move(reply));
  return sent;
}

// Polls for the gate every 20 ms until lock_timeout has passed. On a timeout the client is told
// busy, the function returns and the keeper goes on serving others; on success it does not return.
void drain(StoreState& st, int fd, std::atomic<std::uint64_t>& stop_flag, const fs::path& sock) {
  auto deadline = std::chrono::steady_clock::now() + st.lock_timeout;
  std::unique_lock gate(st.request_gate, std::defer_lock);
  while (!gate.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      write_all(fd, encode(kReply, R"({"id":0,"ok":false,"error":{"kind":"busy","message":"a mutation is in flight"}})"));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_all(fd, encode(kReply, R"({"id":0,"ok":true,"result":"shutdown"})"));
  stop_flag.store(1);
  // Another keeper may have taken over the path by now, and removing its socket would cut it off
  // from its clients.
  if (seat_still_ours(sock, st.socket_identity)) {
    std::error_code ec;
    fs::remove(sock, ec);
    release_seat(sock);
  }
  // _exit does not flush stdio, so buffered output would otherwise be lost.
  std::fflush(nullptr);
  // Still holding the gate, so that no further request starts.
  ::_exit(0);
}

}  // namespace

// A base that does not parse or is not an object is replaced by an empty one, so store_backend is
// reported in any case. Build and drift appear only if a fingerprint was taken at start.
std::string status_document(const StoreState& st, const std::string& status_base) {
  Json doc = json_text::parse(status_base).value_or(Json::object());
  if (!doc.is_object()) doc = Json::object();
  doc["store_backend"] = "sqlite";
  if (st.start_fingerprint) {
    const auto& fp = *st.start_fingerprint;
    Json build = Json::object();
    build["path"] = fp.path.string();
    build["mtime_nanos"] = static_cast<std::int64_t>(fp.mtime_nanos);
    build["size"] = fp.size;
    doc["build"] = std::move(build);
    // The file now at the recorded path is compared with the one seen at start, which shows a
    // binary replaced under the running keeper.
    auto outcome = drift::classify(fp, drift::ExeFingerprint::of(fp.path));
    doc["drift"] = outcome == drift::Outcome::same    ? "fresh"
                   : outcome == drift::Outcome::drift ? "drifted"
                                                      : "unknown";
  }
  return json_text::compact_dumps(doc);
}

void serve_client(StoreState& st, int fd, const std::string& status_base, std::atomic<std::uint64_t>& stop_flag,
                  const fs::path& sock) {
  std::string buf;
  char chunk[8192];
  // Reads until buf holds at least the wanted bytes; one recv may bring more, so a header often
  // arrives with its body. False means the peer closed or the read failed.
  auto fill_to = [&](std::size_t want) {
    while (buf.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  while (true) {
    buf.clear();
    if (!fill_to(5)) break;
    auto tag = static_cast<std::uint8_t>(buf[0]);
    std::uint32_t len = 0;
    // The cast to unsigned char matters for bytes from 0x80 up, which could otherwise be
    // sign-extended and set the higher bits of the length.
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf[1 + i])) << (8 * i);
    // Checked before the reserve below, since four bytes can announce almost 4 GB.
    if (len > kFrameCap) {
      std::fprintf(stderr, "store keeper: protocol violation: frame of %u bytes exceeds the cap\n", len);
      break;
    }
    buf.reserve(5 + static_cast<std::size_t>(len));
    if (!fill_to(5 + static_cast<std::size_t>(len))) break;
    // Bytes past the frame are dropped: a client never pipelines.
    std::string body = buf.substr(5, len);
    if (tag == kRequest) {
      if (!answer_request(st, fd, body)) break;
    } else if (tag == kDrain) {
      // Control comes back here only after a busy answer, and the connection is then closed.
      drain(st, fd, stop_flag, sock);
      break;
    } else if (tag == kStatus) {
      write_all(fd, encode(kStatusReply, status_document(st, status_base)));
    } else {
      std::fprintf(stderr, "store keeper: protocol violation: frame tag %u with %u payload byte(s) is not a store frame\n",
                   static_cast<unsigned>(tag), len);
      break;
    }
  }
  ::close(fd);
}

}  // namespace jiv::store_keeper
