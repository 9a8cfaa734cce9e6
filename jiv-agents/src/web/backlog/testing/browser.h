#pragma once
// A real headless Chromium for page tests, driven over its DevTools protocol:
// the browser is started with a profile in the test's tree, a page is opened
// on a URL, and script is evaluated in it (promises awaited, values returned).
// For a static page, `dump_dom` hands back the DOM Chromium built from a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::web::browser_testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = json_text::Json;

/// The Chromium the install step provides.
inline std::optional<fs::path> chromium_path() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(p)) return fs::path(p);
  return std::nullopt;
}

/// The `chromium` on PATH, if any.
inline std::optional<fs::path> chromium_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / "chromium";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

/// The DOM a headless Chromium builds from the page file `page`, serialised
/// (`--dump-dom`). The browser runs with a profile, home, caches and scratch in the
/// test's tree, without its sandbox only when the tests run as root (the
/// sandbox refuses root), and is killed at `timeout_ms`. Without chromium on
/// PATH the test fails: page tests are never skipped. Empty on any failure.
inline std::string dump_dom(const fs::path& page, int timeout_ms = 180000) {
  const auto program = chromium_on_path();
  if (!program) {
    ADD_FAILURE() << "chromium not installed: run scripts/install-deps";
    return {};
  }
  static int runs = 0;
  const fs::path home = jiv::testing::tree() / ("chromium-dump-" + std::to_string(++runs));
  fs::create_directories(home / "profile");
  fs::create_directories(home / "tmp");
  std::vector<std::string> argv = {program->string(), "--headless", "--disable-gpu", "--disable-background-networking",
                                   "--no-first-run", "--user-data-dir=" + (home / "profile").string()};
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + fs::absolute(page).string());
  jiv::testing::RunOptions o;
  o.timeout_ms = timeout_ms;
  o.env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           // Its scratch directories land in the tree too, not in the machine's /tmp.
           {"TMPDIR", (home / "tmp").string()}};
  const auto r = jiv::testing::run(argv, o);
  if (r.exit_code != 0 || r.out.empty()) {
    ADD_FAILURE() << "chromium --dump-dom exited " << r.exit_code << ": " << r.err.substr(0, 2000);
    return {};
  }
  return r.out;
}

/// One page of the browser: a DevTools session over a WebSocket.
class Page {
 public:
  Page(std::uint16_t port, const std::string& ws_path) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), ws_path);
  }
  /// One protocol call and its `result` (null on an error answer).
  Json call(const std::string& method, Json params = Json::object()) {
    const int id = ++next_;
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    ws_.write(asio::buffer(msg.dump()));
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      auto reply = json_text::parse(beast::buffers_to_string(buf.data()));
      if (!reply || !reply->contains("id") || (*reply)["id"] != id) continue;
      if (reply->contains("error")) return Json();
      return (*reply)["result"];
    }
  }
  /// The value of `expression` evaluated in the page (promises awaited).
  Json eval(const std::string& expression) {
    Json p = Json::object();
    p["expression"] = expression;
    p["awaitPromise"] = true;
    p["returnByValue"] = true;
    const Json r = call("Runtime.evaluate", p);
    if (!r.is_object() || r.contains("exceptionDetails")) return Json();
    return r["result"].value("value", Json());
  }
  /// True once `expression` is true, polled for up to `limit`.
  bool wait_for(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return jiv::testing::eventually([&] { return eval(expression) == true; }, limit);
  }
  /// The text of `expression`, empty when it is not a string.
  std::string text(const std::string& expression) {
    const Json v = eval(expression);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  int next_ = 0;
};

/// A headless browser started for one test and killed at its end.
class Browser {
 public:
  Browser() {
    const auto program = chromium_path();
    if (!program) return;
    profile_ = jiv::testing::tree() / "chromium-profile";
    fs::create_directories(profile_);
    // Its home and scratch directories land in the test's tree too, not in the
    // machine's /tmp, where each run would leave one behind. The environment is
    // built before the fork: the child only execs.
    const fs::path home = jiv::testing::tree() / "chromium-home";
    fs::create_directories(home / "tmp");
    const std::map<std::string, std::string> own = {{"HOME", home.string()},
                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_CACHE_HOME", (home / "cache").string()},
                                                    {"TMPDIR", (home / "tmp").string()}};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (!own.contains(std::string(kv.substr(0, kv.find('='))))) env_text.emplace_back(kv);
    }
    for (const auto& [k, v] : own) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = "--user-data-dir=" + profile_.string();
    std::vector<const char*> argv = {program->c_str(), "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                                     "--disable-background-networking", "--remote-debugging-port=0",
                                     "--remote-allow-origins=*", dir.c_str(), "about:blank", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The browser's own chatter goes to a file of the test's tree, not the test's output.
      const std::string log = (profile_.parent_path() / "chromium.log").string();
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(program->c_str(), const_cast<char* const*>(argv.data()), envp.data());
      ::_exit(127);
    }
    const fs::path port_file = profile_ / "DevToolsActivePort";
    // A loaded machine may take many seconds to start a browser.
    jiv::testing::eventually([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }, std::chrono::seconds(60));
    const std::string text = jiv::testing::read_file(port_file);
    if (!text.empty()) port_ = static_cast<std::uint16_t>(std::stoul(text.substr(0, text.find('\n'))));
  }
  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool ready() const { return port_ != 0; }

  /// A new page on `url`.
  std::unique_ptr<Page> open(const std::string& url) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::string encoded;
    for (unsigned char c : url) {
      if (std::isalnum(c) || std::string_view("-._~:/").find(static_cast<char>(c)) != std::string_view::npos) {
        encoded.push_back(static_cast<char>(c));
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    http::request<http::string_body> req{http::verb::put, "/json/new?" + encoded, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    const auto target = json_text::parse(res.body());
    if (!target || !target->contains("webSocketDebuggerUrl")) return nullptr;
    const std::string ws = (*target)["webSocketDebuggerUrl"].get<std::string>();
    const auto at = ws.find("/devtools/");
    auto page = std::make_unique<Page>(port_, ws.substr(at));
    // A new target starts on about:blank, whose document is already complete:
    // until the navigation commits, a caller's readiness check would pass on it.
    if (!page->wait_for("location.href !== 'about:blank'")) return nullptr;
    return page;
  }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

/// True once `fresh` (a script expression) holds: the page was replaced by a
/// fresh load of itself. The new document loads on the virtual clock too, so
/// the clock is let run half a second at a time until it has.
inline bool reloaded(Page& page, const std::string& fresh) {
  for (int step = 0; step < 60; ++step) {
    if (page.eval(fresh) == true) return true;
    Json policy = Json::object();
    policy["policy"] = "advance";
    policy["budget"] = 500;
    page.call("Emulation.setVirtualTimePolicy", policy);
    if (page.wait_for(fresh, std::chrono::seconds(1))) return true;
  }
  return false;
}

}  // namespace jiv::web::browser_testing
