/*
 * Runs SQL pipelines sent over HTTP against a SQLite file and answers in JSON, or misbehaves in a
 * way the test has chosen. A single background thread, started last in the constructor, takes one
 * connection at a time: it reads the request, logs it, calls the hook, sends at most one reply and
 * closes. The test's thread changes the behaviour and reads the log through members guarded by
 * mu_. Each pipeline opens its own database connection, so a transaction or other connection state
 * does not carry over from one request to the next.
 */
#include "fakes/hrana_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace jiv::fakes {

namespace {

using Json = nlohmann::ordered_json;

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 text, pass
// through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  // An all-blank string must leave here, since substr with npos as its start would throw.
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Padded standard Base64, as a server may well send it.
std::string base64_padded(const unsigned char* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become 24 bits and four characters; missing bytes count as zero and their
  // characters become '='. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, hence
  // "TQ==".
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = unsigned(p[i]) << 16;
    if (i + 1 < n) v |= unsigned(p[i + 1]) << 8;
    if (i + 2 < n) v |= unsigned(p[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

// Takes input with or without padding. Any character outside the alphabet, white space included,
// throws. Bits left over at the end are dropped: "TQ" carries 12 bits, of which 8 make the byte
// 0x4D and 4 are discarded.
std::vector<unsigned char> base64_read(std::string t) {
  while (!t.empty() && t.back() == '=') t.pop_back();
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    throw std::runtime_error("bad base64");
  };
  std::vector<unsigned char> out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : t) {
    // Old bits run off the top of acc, which is well defined for an unsigned; only the lowest bits
    // + 8 bits are ever read.
    acc = (acc << 6) | unsigned(val(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Json value_of(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER:
      // Sent as a string because a JSON reader that uses doubles would lose digits beyond 2^53,
      // for instance in 9007199254740993.
      return Json{{"type", "integer"}, {"value", std::to_string(sqlite3_column_int64(s, c))}};
    case SQLITE_FLOAT:
      return Json{{"type", "float"}, {"value", sqlite3_column_double(s, c)}};
    case SQLITE_TEXT:
      // The length comes from SQLite rather than from a terminator, so text with an embedded NUL
      // byte is kept whole.
      return Json{{"type", "text"},
                  {"value", std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(s, c)))}};
    case SQLITE_BLOB: {
      // SQLite gives a null pointer for a zero-length blob; base64_padded does not touch it
      // because n is then 0.
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
      return Json{{"type", "blob"}, {"base64", base64_padded(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)))}};
    }
    default:
      return Json{{"type", "null"}};
  }
}

// The index i counts from 1, as SQLite does. An unknown or absent type binds NULL, while a missing
// value or an unreadable integer throws, which handle turns into a 400.
void bind_value(sqlite3_stmt* s, int i, const Json& v) {
  std::string type = v.value("type", "");
  if (type == "integer") {
    sqlite3_bind_int64(s, i, std::stoll(v.at("value").get<std::string>()));
  } else if (type == "float") {
    sqlite3_bind_double(s, i, v.at("value").get<double>());
  } else if (type == "text") {
    std::string t = v.at("value").get<std::string>();
    // SQLITE_TRANSIENT makes SQLite take its own copy; t is gone before the statement is stepped.
    sqlite3_bind_text(s, i, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  } else if (type == "blob") {
    auto b = base64_read(v.value("base64", ""));
    sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// Reads the connection's latest error, so it has to be called before another SQLite call on db
// replaces it.
Json error_object(sqlite3* db) { return Json{{"message", sqlite3_errmsg(db)}, {"code", "SQLITE_ERROR"}}; }

// Runs one statement object; the result object, or the error object in *error.
Json run_stmt(sqlite3* db, const Json& stmt, Json* error) {
  std::string sql = stmt.at("sql").get<std::string>();
  sqlite3_stmt* s = nullptr;
  // The tail pointer is not asked for: only the first statement in the text is compiled and run.
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    *error = error_object(db);
    return nullptr;
  }
  // Empty or comment-only SQL prepares without error but yields no statement, and counts as a
  // success with no rows.
  if (!s) return Json{{"cols", Json::array()}, {"rows", Json::array()}, {"affected_row_count", 0}};
  int i = 0;
  if (stmt.contains("args"))
    for (const auto& a : stmt["args"]) bind_value(s, ++i, a);
  Json cols = Json::array();
  // Columns are gathered before the first step, so a query without rows still reports them. An
  // expression has no declared type and gets null.
  for (int c = 0; c < sqlite3_column_count(s); ++c) {
    const char* decl = sqlite3_column_decltype(s, c);
    cols.push_back(Json{{"name", sqlite3_column_name(s, c)}, {"decltype", decl ? Json(decl) : Json(nullptr)}});
  }
  Json rows = Json::array();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Json row = Json::array();
    for (int c = 0; c < sqlite3_column_count(s); ++c) row.push_back(value_of(s, c));
    rows.push_back(std::move(row));
  }
  // Must be asked before sqlite3_finalize destroys the statement.
  bool readonly = sqlite3_stmt_readonly(s) != 0;
  // Finalizing a statement whose step failed leaves that error on the connection, where
  // error_object picks it up.
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    *error = error_object(db);
    return nullptr;
  }
  Json result = Json::object();
  result["cols"] = std::move(cols);
  result["rows"] = std::move(rows);
  // sqlite3_changes keeps the count of the last write, so a SELECT after an UPDATE of 3 rows would
  // otherwise report 3.
  result["affected_row_count"] = readonly ? 0 : sqlite3_changes(db);
  result["last_insert_rowid"] = std::to_string(sqlite3_last_insert_rowid(db));
  return result;
}

// Both arrays hold one entry per earlier step. A skipped step is null in both, so it is neither
// "ok" nor "error"; a step not yet reached is out of range and gives false, which "not" turns into
// true. An empty "and" holds, an empty "or" does not, and an unknown type is false.
bool condition_holds(const Json& cond, const Json& results, const Json& errors) {
  std::string type = cond.value("type", "");
  if (type == "ok") {
    auto k = cond.at("step").get<std::size_t>();
    return k < results.size() && !results[k].is_null();
  }
  if (type == "error") {
    auto k = cond.at("step").get<std::size_t>();
    return k < errors.size() && !errors[k].is_null();
  }
  if (type == "not") return !condition_holds(cond.at("cond"), results, errors);
  if (type == "and") {
    for (const auto& c : cond.at("conds"))
      if (!condition_holds(c, results, errors)) return false;
    return true;
  }
  if (type == "or") {
    for (const auto& c : cond.at("conds"))
      if (condition_holds(c, results, errors)) return true;
    return false;
  }
  return false;
}

Json ok(Json response) { return Json{{"type", "ok"}, {"response", std::move(response)}}; }

Json failed(Json error) { return Json{{"type", "error"}, {"error", std::move(error)}}; }

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// framing is either empty or whole header lines, each with its own CRLF. When it is empty, the
// body ends where the connection closes.
std::string reply_head(int status, const std::string& framing) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + framing +
         "Connection: close\r\n\r\n";
}

}  // namespace

// The first match wins; nullopt tells an absent header from one with an empty value.
std::optional<std::string> HranaRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

HranaServer::HranaServer(std::filesystem::path db) : db_(std::move(db)) {
  // WAL mode is recorded in the database file, so the connections opened later by exec and
  // run_pipeline get it too.
  exec("PRAGMA journal_mode=WAL");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

HranaServer::~HranaServer() {
  // The order matters: the thread sees the flag within a 20 ms poll and is joined before the
  // socket closes, so it cannot poll a closed or reused descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HranaServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HranaServer::exec(const std::string& sql) const {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + db_.string());
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  // The message is copied before it is freed, and the connection closed before the throw.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string err = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fake store: " + err);
}

// A new mode applies from the next request whose mode handle has not yet copied.
void HranaServer::serve() {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::serve;
}

void HranaServer::answer_status(int status, std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::status;
  status_ = status;
  canned_ = std::move(body);
}

// The bytes go out without a head, so the caller supplies the status line and headers. They share
// canned_ with answer_status; the later call replaces the earlier one's text.
void HranaServer::answer_raw(std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::raw;
  canned_ = std::move(bytes);
}

void HranaServer::go_silent() {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::silent;
}

void HranaServer::oversize(std::size_t bytes, Oversize framing) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::oversize;
  oversize_bytes_ = bytes;
  oversize_framing_ = framing;
}

void HranaServer::trickle(std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::trickle;
  trickle_every_ = every;
}

void HranaServer::use_chunked(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  chunked_ = on;
}

// Applies once, to the next pipeline that runs: its SQL takes effect but the client gets no reply.
// A canned answer or a 400 leaves it armed.
void HranaServer::drop_next_reply() {
  std::lock_guard<std::mutex> g(mu_);
  drop_next_ = true;
}

// Affects pipelines only; exec keeps its own 5000 ms.
void HranaServer::set_busy_timeout(int ms) {
  std::lock_guard<std::mutex> g(mu_);
  busy_ms_ = ms;
}

// The hook runs on the server thread, after logging and before the reply. It may call the setters,
// but a mode set there waits for the next request. It must not throw, as nothing on that thread
// would catch it.
void HranaServer::on_request(std::function<void(const HranaRequest&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  hook_ = std::move(hook);
}

std::vector<HranaRequest> HranaServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void HranaServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HranaServer::handle(int fd) {
  // Read the head, then as many body bytes as Content-Length names.
  std::string in;
  std::size_t head_end = std::string::npos;
  char buf[8192];
  // Appends whatever has arrived to in; false means a hang-up, an error or shutdown.
  auto read_more = [&]() {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n == 0) continue;
      if (n < 0) return false;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  };
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;
  HranaRequest req;
  std::size_t line_end = in.find("\r\n");
  req.request_line = in.substr(0, line_end);
  std::size_t pos = line_end + 2;
  std::size_t length = 0;
  // head_end is the CRLF that ends the last header. In "GET / HTTP/1.1\r\nA: b\r\n\r\n" pos starts
  // at 16 and head_end is 20; after "A: b" pos is 22 and the loop stops.
  while (pos < head_end) {
    std::size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    // Without a numeric Content-Length the body is taken as empty; if the header is repeated, the
    // last one counts.
    if (lower(name) == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    req.headers.emplace_back(name, value);
  }
  while (in.size() < head_end + 4 + length)
    if (!read_more()) return;
  req.body = in.substr(head_end + 4, length);

  Mode mode;
  std::function<void(const HranaRequest&)> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(req);
    mode = mode_;
    hook = hook_;
  }
  // Called with mu_ released, since the mutex is not recursive and the hook may use the setters or
  // requests().
  if (hook) hook(req);

  switch (mode) {
    case Mode::silent: {
      // Hold the connection without a word until the client hangs up.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    }
    case Mode::raw: {
      std::lock_guard<std::mutex> g(mu_);
      send_all(fd, canned_);
      return;
    }
    case Mode::status: {
      std::lock_guard<std::mutex> g(mu_);
      send_all(fd, reply_head(status_, "Content-Length: " + std::to_string(canned_.size()) + "\r\n") + canned_);
      return;
    }
    case Mode::oversize: {
      std::size_t n;
      Oversize framing;
      {
        // Copied out so that the long send below does not hold up the setters.
        std::lock_guard<std::mutex> g(mu_);
        n = oversize_bytes_;
        framing = oversize_framing_;
      }
      std::string head;
      if (framing == Oversize::announced) head = reply_head(200, "Content-Length: " + std::to_string(n) + "\r\n");
      if (framing == Oversize::chunked) head = reply_head(200, "Transfer-Encoding: chunked\r\n");
      if (framing == Oversize::streamed) head = reply_head(200, "");
      if (!send_all(fd, head)) return;
      if (framing == Oversize::chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        if (!send_all(fd, size)) return;
      }
      // The last block is cut to fit: 100000 bytes go out as 65536 and then 34464.
      std::string block(64 * 1024, ' ');
      // A client that gives up closes its end; the next send then fails.
      for (std::size_t sent = 0; sent < n; sent += block.size())
        if (!send_all(fd, block.substr(0, std::min(block.size(), n - sent)))) return;
      if (framing == Oversize::chunked) send_all(fd, "\r\n0\r\n\r\n");
      return;
    }
    case Mode::serve:
    case Mode::trickle:
      break;
  }

  std::string body;
  try {
    // Called without mu_, which run_pipeline locks itself.
    body = run_pipeline(req.body);
  } catch (const std::exception& e) {
    // A request the stand-in cannot read is the client's fault: say so as a server would.
    std::string text = std::string("bad request: ") + e.what();
    send_all(fd, reply_head(400, "Content-Length: " + std::to_string(text.size()) + "\r\n") + text);
    return;
  }
  bool chunked, drop;
  {
    // Reading and clearing the flag under one lock makes it count for a single reply.
    std::lock_guard<std::mutex> g(mu_);
    chunked = chunked_;
    drop = drop_next_;
    drop_next_ = false;
  }
  if (drop) return;
  if (mode == Mode::trickle) {
    std::chrono::milliseconds every;
    {
      std::lock_guard<std::mutex> g(mu_);
      every = trickle_every_;
    }
    std::string all = reply_head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
    // A client that gives up closes its end; the next send then fails.
    for (char c : all) {
      if (stop_ || !send_all(fd, std::string(1, c))) return;
      std::this_thread::sleep_for(every);
    }
    return;
  }
  if (!chunked) {
    send_all(fd, reply_head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    return;
  }
  // Chunks of at most 100 bytes, sizes in upper-case hex, an extension on the first.
  std::string out = reply_head(200, "Transfer-Encoding: chunked\r\n");
  // A body of 250 bytes goes out as chunks headed "64;note=first", "64" and "32".
  for (std::size_t off = 0; off < body.size(); off += 100) {
    std::string piece = body.substr(off, 100);
    char size[32];
    std::snprintf(size, sizeof size, "%zX%s\r\n", piece.size(), off == 0 ? ";note=first" : "");
    out += size + piece + "\r\n";
  }
  out += "0\r\n\r\n";
  send_all(fd, out);
}

std::string HranaServer::run_pipeline(const std::string& body) const {
  // Parsed before the database is opened, so malformed JSON never reaches it.
  Json doc = Json::parse(body);
  sqlite3* db = nullptr;
  if (sqlite3_open(db_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + db_.string());
  {
    std::lock_guard<std::mutex> g(mu_);
    sqlite3_busy_timeout(db, busy_ms_);
  }
  Json results = Json::array();
  // Results keep the order of the requests, and a failed statement does not stop the ones after
  // it; the HTTP status stays 200.
  for (const auto& r : doc.at("requests")) {
    std::string type = r.value("type", "");
    if (type == "execute") {
      Json error;
      Json result = run_stmt(db, r.at("stmt"), &error);
      results.push_back(error.is_null() ? ok(Json{{"type", "execute"}, {"result", std::move(result)}})
                                        : failed(std::move(error)));
    } else if (type == "sequence") {
      char* msg = nullptr;
      // Runs several statements up to the first error and discards any rows. Outside a
      // transaction, those before the error keep their effect.
      int rc = sqlite3_exec(db, r.at("sql").get<std::string>().c_str(), nullptr, nullptr, &msg);
      std::string err = msg ? msg : "";
      sqlite3_free(msg);
      results.push_back(rc == SQLITE_OK ? ok(Json{{"type", "sequence"}})
                                        : failed(Json{{"message", err}, {"code", "SQLITE_ERROR"}}));
    } else if (type == "batch") {
      const Json& steps = r.at("batch").at("steps");
      Json step_results = Json::array(), step_errors = Json::array();
      for (const auto& step : steps) {
        // Both stay null for a skipped step, yet are still pushed, which keeps the indexes that
        // conditions use aligned. With BEGIN, an INSERT, COMMIT if step 1 is ok and ROLLBACK if
        // step 2 is not ok, a failed INSERT skips COMMIT and runs ROLLBACK.
        Json res = nullptr, err = nullptr;
        if (!step.contains("condition") || condition_holds(step["condition"], step_results, step_errors)) {
          Json e;
          res = run_stmt(db, step.at("stmt"), &e);
          err = std::move(e);
        }
        step_results.push_back(std::move(res));
        step_errors.push_back(std::move(err));
      }
      // The batch itself is reported as ok even when steps failed; their errors are in
      // step_errors.
      results.push_back(ok(
          Json{{"type", "batch"},
               {"result", Json{{"step_results", std::move(step_results)}, {"step_errors", std::move(step_errors)}}}}));
    } else if (type == "close") {
      results.push_back(ok(Json{{"type", "close"}}));
    } else {
      results.push_back(failed(Json{{"message", "unknown request type " + type}, {"code", "UNKNOWN"}}));
    }
  }
  // Closing rolls back a transaction the pipeline left open.
  sqlite3_close(db);
  Json out = Json::object();
  // A null baton tells the client there is no stream to continue, in keeping with the connection
  // just closed.
  out["baton"] = nullptr;
  out["base_url"] = nullptr;
  out["results"] = std::move(results);
  return out.dump();
}

}  // namespace jiv::fakes
