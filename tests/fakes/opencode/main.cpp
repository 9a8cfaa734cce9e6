// The opencode stand-in. "serve" runs a loopback HTTP server with the session API
// the serve driver uses (Basic password check, chunked message lists, a slow
// start and a crash knob); "run --attach" delivers one text to a served session
// as the real writer does; "run" without --attach answers one turn on stdout;
// "--version" prints FAKE_OPENCODE_VERSION; "models --pure" prints FAKE_OPENCODE_MODELS;
// "debug paths" lists OpenCode's directories with FAKE_OPENCODE_CONFIG_DIR as its
// config line (FAKE_OPENCODE_PATHS_VARIANT "bare" or "blanks" puts an unusable
// config line first, "none" leaves the config line out); "debug config --pure" and
// "debug skill --pure" print the answer files answers/opencode-debug-config and
// answers/opencode-debug-skill under the fake directory, and fail without one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace {

using nlohmann::ordered_json;
namespace fk = jiv::fakes;

std::string knob_or(const std::string& name, const std::string& fallback) { return fk::knob(name).value_or(fallback); }

// Turns each three bytes into four characters of six bits each. The casts to unsigned char keep
// bytes above 127 from being sign-extended into the neighbouring bits. The nine bytes of
// "opencode:" give twelve characters without padding.
std::string base64_encode(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and the
  // subtraction would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over: its eight bits fill one digit and two bits of the next, and "==" pads the
  // group. "a" (0x61) splits into 24 and 16, which gives "YQ==".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Turns "%20" into a space, so "/tmp/a%20b" becomes "/tmp/a b". A percent sign with fewer than two
// characters after it is copied as it stands, and so is "+".
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes one JSON object per line and opens the file anew in append mode for each record. The
// replace handler matters: request bodies may hold invalid UTF-8, on which a plain dump would
// throw.
void append_line(const std::string& file, const ordered_json& rec) {
  std::ofstream out(fk::fake_dir() / file, std::ios::app);
  out << rec.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
}

// ---- serve ----

struct Session {
  // The JSON object that creating, reading and patching a session return; the messages are kept
  // apart from it and have their own route.
  ordered_json record;
  ordered_json messages = ordered_json::array();
};

// Guards g_sessions and everything inside it, since each connection and each delayed answer runs
// on its own thread. The request counter is raised outside the lock and so is atomic. The password
// is set before the first connection thread starts and only read after that.
std::mutex g_mu;
std::map<std::string, Session> g_sessions;
std::atomic<int> g_next{0};
std::atomic<int> g_requests{0};
std::string g_password;

struct Request {
  std::string method, target, auth, body;
};

// Reads one whole request. Returns false if the peer closes or a read fails before the head is
// complete or before the promised body length has arrived.
bool read_request(int fd, Request& req) {
  std::string buf;
  char c[4096];
  size_t head_end;
  // A read may deliver any part of the head, or the head with some of the body, so the search runs
  // over all that has been gathered so far.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, static_cast<size_t>(n));
  }
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  size_t len = 0;
  while (std::getline(head, line)) {
    // getline stops at the newline and leaves the carriage return, which would otherwise end up in
    // the header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Header names are case-insensitive in HTTP, so they are lowered before the comparison.
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    if (k == "content-length") len = std::stoul(v);
    if (k == "authorization") req.auth = v;
  }
  // Skips the four bytes of the blank line; what follows already belongs to the body. Without a
  // Content-Length, len stays 0 and the loop below reads nothing more.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < len) {
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) return false;
    req.body.append(c, static_cast<size_t>(n));
  }
  return true;
}

// A write may take only part of the data, so it goes on from the offset reached. An error ends it
// silently, and the caller is not told.
void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Bodies go out chunked in small pieces, as a streaming server sends them.
void respond(int fd, int status, const std::string& body, bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    write_all(fd, head);
    // Each chunk is its size in hex, the piece and a line end. A 16-byte body goes out as chunks
    // of 7, 7 and 2, then the zero chunk that ends the body; an empty body sends only the zero
    // chunk.
    for (size_t i = 0; i < body.size(); i += 7) {
      std::string piece = body.substr(i, 7);
      std::ostringstream sz;
      sz << std::hex << piece.size();
      write_all(fd, sz.str() + "\r\n" + piece + "\r\n");
    }
    write_all(fd, "0\r\n\r\n");
  } else {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    write_all(fd, head + body);
  }
}

// Sessions and messages draw on the same counter, so numbers do not repeat across prefixes:
// "ses_fake1" may be followed by "msg_fake2".
std::string new_id(const char* prefix) { return std::string(prefix) + "fake" + std::to_string(++g_next); }

// The assistant answers the text it was given, so a test sees which ask a reply belongs to.
void answer_later(std::string sid, std::string user_id, std::string text) {
  // Sleeps before taking the lock, so other requests are served while the answer is pending.
  fk::sleep_ms(fk::knob_ms("FAKE_OPENCODE_REPLY_DELAY_MS", 50));
  std::string reply = knob_or("FAKE_OPENCODE_REPLY_PREFIX", "answer to: ") + text;
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_sessions.find(sid);
  // The session may have been deleted during the sleep; the answer is then dropped.
  if (it == g_sessions.end()) return;
  ordered_json msg = {{"info", {{"id", new_id("msg_")}, {"role", "assistant"}, {"parentID", user_id}}},
                      {"parts", ordered_json::array({{{"type", "step-start"}}, {{"type", "text"}, {"text", reply}}})}};
  it->second.messages.push_back(msg);
}

// Serves one request on its own thread and closes the connection. The order is read, log, crash
// knob, password check, route, respond; as the log line comes before the crash and the check,
// requests that end in either are recorded too.
void handle(int fd) {
  Request req;
  if (!read_request(fd, req)) {
    ::close(fd);
    return;
  }
  const int n = ++g_requests;
  const bool auth_ok = req.auth == "Basic " + base64_encode("opencode:" + g_password);
  ordered_json logged = {{"method", req.method}, {"target", req.target}, {"auth_ok", auth_ok}, {"body", req.body}};
  {
    // How many delivered texts still wait for their answer: two asks to one agent
    // that overlap show it as a delivery made while another is pending.
    std::lock_guard<std::mutex> lk(g_mu);
    // The search starts at 9, the length of "/session/". In "/session/ses_1/message" the next
    // slash is at 14, so the id is the 5 characters from 9. A target shorter than that finds no
    // slash and is logged without a pending count.
    auto slash = req.target.find('/', 9);
    if (req.method == "POST" && slash != std::string::npos && req.target.rfind("/session/", 0) == 0) {
      auto it = g_sessions.find(req.target.substr(9, slash - 9));
      if (it != g_sessions.end()) {
        int pending = 0;
        // A user message adds one and an answer takes one away, so two texts with one answer count
        // as 1. The text of the current request is not in the list yet.
        for (const auto& m : it->second.messages) pending += m["info"]["role"] == "user" ? 1 : -1;
        logged["pending"] = pending;
      }
    }
  }
  append_line("serve-requests.jsonl", logged);
  // With the knob at 2, requests 1 and 2 are served, and the third is logged and then ends the
  // whole process with code 3, without a response.
  if (auto crash = fk::knob("FAKE_OPENCODE_SERVE_CRASH_AFTER"); crash && n > std::atol(crash->c_str())) _exit(3);
  if (!auth_ok) {
    respond(fd, 401, "Unauthorized", false);
    ::close(fd);
    return;
  }
  std::string path = req.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // An empty body parses as null, and malformed JSON gives a discarded value instead of an
  // exception. Neither is an object, which is why the routes below test is_object before reading
  // fields.
  auto body = ordered_json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  std::vector<std::string> seg;
  {
    // Empty segments are dropped, so the leading slash does not count: "/session/ses_1/message"
    // gives three segments.
    std::istringstream ss(path);
    std::string s;
    while (std::getline(ss, s, '/'))
      if (!s.empty()) seg.push_back(s);
  }
  int status = 200;
  std::string out;
  bool chunked = fk::knob("FAKE_OPENCODE_CHUNKED").value_or("1") == "1";
  {
    // Held while the route reads or changes the sessions and fills status and out. It is released
    // before respond, so a client that reads slowly does not block the other threads.
    std::unique_lock<std::mutex> lk(g_mu);
    if (req.method == "GET" && path == "/global/health") {
      out = knob_or("FAKE_OPENCODE_HEALTH_BODY",
                    ordered_json{{"healthy", true}, {"version", knob_or("FAKE_OPENCODE_VERSION", "1.14.60")}}.dump());
    } else if (req.method == "POST" && path == "/session") {
      // The parameter is recognised only at the start of the query, and everything after
      // "directory=" is taken as its value.
      std::string dir = query.rfind("directory=", 0) == 0 ? percent_decode(query.substr(10)) : "";
      // The fallback is evaluated even when the knob is set, so the id counter advances either
      // way.
      std::string sid = knob_or("FAKE_OPENCODE_SESSION_ID", new_id("ses_"));
      Session s;
      s.record = {{"id", sid},
                  {"title", body.is_object() ? body.value("title", "") : ""},
                  {"directory", dir},
                  {"time", {{"created", 1}}}};
      // With a fixed id from the knob, creating a session again replaces the earlier one and its
      // messages.
      g_sessions[sid] = s;
      out = s.record.dump();
      // The knob changes only the status that is reported; the session has been stored by then and
      // later requests can find it.
      status = std::atoi(knob_or("FAKE_OPENCODE_SESSION_STATUS", "200").c_str());
    } else if (seg.size() >= 2 && seg[0] == "session") {
      auto it = g_sessions.find(seg[1]);
      // The id is looked up before the method and the rest of the path, so an unknown session
      // gives this 404 for whatever is asked of it.
      if (it == g_sessions.end()) {
        status = 404;
        out = "{\"name\":\"NotFoundError\"}";
      } else if (seg.size() == 2 && req.method == "GET") {
        out = it->second.record.dump();
      } else if (seg.size() == 2 && req.method == "PATCH") {
        status = std::atoi(knob_or("FAKE_OPENCODE_PATCH_STATUS", "200").c_str());
        // Any other status from the knob leaves the record untouched, so a refused patch does not
        // show up in a later GET.
        if (status == 200 && body.is_object()) {
          // A server that drops the archive mark keeps the record as it was.
          if (body.contains("time") && fk::knob("FAKE_OPENCODE_DROP_ARCHIVE").value_or("") != "1")
            it->second.record["time"].update(body["time"]);
          // These fields are replaced as a whole, unlike time above, which is merged so that
          // "created" survives when the patch brings another key.
          for (const char* k : {"permission", "permissions"})
            if (body.contains(k)) it->second.record[k] = body[k];
        }
        out = status == 200 ? it->second.record.dump() : knob_or("FAKE_OPENCODE_PATCH_BODY", "conflict");
      } else if (seg.size() == 2 && req.method == "DELETE") {
        // This invalidates the iterator, so nothing after it may use the session. An answer still
        // pending finds no session and is dropped.
        g_sessions.erase(it);
        status = 204;
      } else if (seg.size() == 3 && seg[2] == "message" && req.method == "GET") {
        out = it->second.messages.dump();
      } else if (seg.size() == 3 && seg[2] == "message" && req.method == "POST") {
        // Text parts are joined without a separator, and parts of another type are skipped.
        std::string text;
        if (body.is_object() && body.contains("parts"))
          for (auto& p : body["parts"])
            if (p.value("type", "") == "text") text += p.value("text", "");
        std::string uid = new_id("msg_");
        it->second.messages.push_back({{"info", {{"id", uid}, {"role", "user"}}},
                                       {"parts", ordered_json::array({{{"type", "text"}, {"text", text}}})}});
        // The response carries only the id of the stored user message. The answer is appended
        // later, with that id as its parentID, and is seen by reading the message list.
        out = ordered_json{{"id", uid}}.dump();
        // The thread copies its arguments because it outlives this request. The lock is still held
        // here, so the answer cannot be appended before this block ends, even with a delay of 0.
        if (fk::knob("FAKE_OPENCODE_SILENT").value_or("") != "1") std::thread(answer_later, seg[1], uid, text).detach();
      } else {
        status = 404;
      }
    } else {
      status = 404;
    }
  }
  // Chunking applies to GET responses alone, and a 204 has no body to chunk.
  respond(fd, status, out, chunked && status != 204 && req.method == "GET");
  ::close(fd);
}

int serve_main() {
  const char* pw = std::getenv("OPENCODE_SERVER_PASSWORD");
  // An unset password becomes an empty one; the Authorization header is still required, with
  // nothing after the colon.
  g_password = pw ? pw : "";
  // The config text is recorded before the delay and the crash knob, so a start that fails still
  // leaves it behind.
  if (const char* cfg = std::getenv("OPENCODE_CONFIG")) {
    std::ifstream in(cfg);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    append_line("serve-config.jsonl", {{"path", cfg}, {"text", text}});
  }
  // Sleeps before the socket exists, so during a slow start there is no port to connect to.
  fk::sleep_ms(fk::knob_ms("FAKE_OPENCODE_SERVE_DELAY_MS", 0));
  if (fk::knob("FAKE_OPENCODE_SERVE_CRASH").value_or("") == "1") {
    std::cerr << "opencode serve (stand-in): crashed at start\n";
    return 3;
  }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so servers running side by side do not collide.
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) return 4;
  // Reads the chosen port back into a, from where both the printed line and the pid record take
  // it.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // A server that never becomes ready prints no port.
  if (fk::knob("FAKE_OPENCODE_SERVE_MUTE").value_or("") != "1")
    std::cout << "INFO service=server listening on http://127.0.0.1:" << ntohs(a.sin_port) << std::endl;
  // Written even when the server is mute, so its pid and port can still be found.
  append_line("serve-pids.jsonl", {{"pid", ::getpid()}, {"port", ntohs(a.sin_port)}});
  // The loop has no way out: the server runs until the crash knob or a signal ends the process.
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(handle, c).detach();
  }
}

// ---- run ----

int http_post(const std::string& base, const std::string& path, const std::string& body, const std::string& pw) {
  // Only the port is taken from the address; the connection goes to loopback whatever host it
  // names. Returns -1 if it cannot connect.
  auto colon = base.rfind(':');
  int port = std::atoi(base.substr(colon + 1).c_str());
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                    base64_encode("opencode:" + pw) + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  write_all(s, req);
  std::string resp;
  char c[4096];
  ssize_t n;
  while ((n = ::read(s, c, sizeof c)) > 0) resp.append(c, static_cast<size_t>(n));
  ::close(s);
  // Takes the second word of the status line: "HTTP/1.1 200 X" gives 200. An empty response leaves
  // the status at 0.
  std::istringstream first(resp);
  std::string v;
  int status = 0;
  first >> v >> status;
  return status;
}

// What the writer found as the effort of its model in OpenCode's state.
ordered_json variant_seen(const std::string& model) {
  const char* home = std::getenv("HOME");
  if (!home || model.empty()) return nullptr;
  std::ifstream in(std::string(home) + "/.local/state/opencode/model.json");
  if (!in) return nullptr;
  // Malformed JSON becomes a discarded value, which fails the is_object test below and ends as
  // null like a missing file.
  auto v = ordered_json::parse(in, nullptr, false);
  if (!v.is_object() || !v.contains("variant") || !v["variant"].is_object() || !v["variant"].contains(model))
    return nullptr;
  return v["variant"][model];
}

int run_main(const std::vector<std::string>& args) {
  std::string attach, session, model, text;
  // args[0] is the word "run" itself. An option that needs a value but stands last is ignored.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--attach" && i + 1 < args.size())
      attach = args[++i];
    else if (args[i] == "--session" && i + 1 < args.size())
      session = args[++i];
    else if (args[i] == "--model" && i + 1 < args.size())
      model = args[++i];
    else if (args[i] == "--") {
      for (size_t j = i + 1; j < args.size(); ++j) text += (j > i + 1 ? " " : "") + args[j];
      break;
    } else if (args[i] == "--command") {
      // Takes all remaining words and puts a slash before the first: "--command review a b"
      // becomes "/review a b".
      for (size_t j = i + 1; j < args.size(); ++j) text += (j > i + 1 ? " " : "/") + args[j];
      break;
    }
  }
  // Recorded before the delay and the delivery, so the entry is there even if the delivery fails.
  append_line("run-seen.jsonl", {{"session", session},
                                 {"model", model},
                                 {"variant", variant_seen(model)},
                                 {"password_set", std::getenv("OPENCODE_SERVER_PASSWORD") != nullptr}});
  fk::sleep_ms(fk::knob_ms("FAKE_OPENCODE_RUN_DELAY_MS", 0));
  if (attach.empty()) {
    std::cout << knob_or("FAKE_OPENCODE_REPLY_PREFIX", "answer to: ") << text << "\n";
    return 0;
  }
  const char* pw = std::getenv("OPENCODE_SERVER_PASSWORD");
  ordered_json body = {{"parts", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
  if (!model.empty()) body["model"] = model;
  int status = http_post(attach, "/session/" + session + "/message", body.dump(), pw ? pw : "");
  std::cout << ordered_json{{"type", "delivered"}, {"status", status}}.dump() << "\n";
  // Only a 200 counts as delivered; a refused password, an unknown session or a failed connection
  // (-1) all exit with 1.
  return status == 200 ? 0 : 1;
}

// What OpenCode prints for its directories: one "name path" line each.
int debug_paths() {
  const std::string variant = knob_or("FAKE_OPENCODE_PATHS_VARIANT", "");
  std::cout << "data     /fake/share/opencode\n";
  if (variant == "bare") std::cout << "config\n";
  // The name is followed by blanks alone, so a reader that splits on spaces finds no path here and
  // must go on to the next config line.
  if (variant == "blanks") std::cout << "config    \n";
  if (variant != "none") std::cout << "config   " << knob_or("FAKE_OPENCODE_CONFIG_DIR", "/fake/config/opencode") << "\n";
  std::cout << "state    /fake/state/opencode\n";
  return 0;
}

// A catalog answer the test wrote; without one the command fails as an OpenCode that cannot load would.
int print_answer(const std::string& name) {
  // Opened in binary mode so that the bytes come out as the test wrote them.
  std::ifstream in(fk::fake_dir() / "answers" / name, std::ios::binary);
  if (!in) {
    std::cerr << "opencode (stand-in): no answer for " << name << "\n";
    return 1;
  }
  std::cout << in.rdbuf();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Logged ahead of the failure knobs, so a call that is made to fail still appears in the log.
  fk::log_call("opencode", args);
  if (auto code = fk::apply_failure_knobs("FAKE_OPENCODE")) return *code;
  if (!args.empty() && args[0] == "--version") {
    std::cout << knob_or("FAKE_OPENCODE_VERSION", "1.14.60") << "\n";
    return 0;
  }
  // The model list the composer reads: FAKE_OPENCODE_MODELS, one model a line.
  if (args.size() == 2 && args[0] == "models" && args[1] == "--pure") {
    std::cout << knob_or("FAKE_OPENCODE_MODELS", "opencode/big-pickle\nanthropic/claude-sonnet-5") << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "debug" && args[1] == "paths") return debug_paths();
  if (args.size() == 3 && args[0] == "debug" && (args[1] == "config" || args[1] == "skill") && args[2] == "--pure")
    return print_answer("opencode-debug-" + args[1]);
  if (!args.empty() && args[0] == "serve") return serve_main();
  if (!args.empty() && args[0] == "run") return run_main(args);
  std::cerr << "opencode (stand-in): no such command\n";
  return 2;
}
