#pragma once
// A bridge run as the operator meets it, for end-to-end tests: the built jiv
// started as `jiv mux serve --web` against a scripted stand-in session in the
// test's own tree, and a plain HTTP client for its routes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/spare_port.h"
#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/wire/messages.h"

namespace jiv::web::bridge_testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using jiv::testing::eventually;
using jiv::testing::read_file;
using jiv::testing::tree;

// Each test has a tree of its own; the mux directory is made in it on first use.
inline fs::path web_mux_dir() {
  const fs::path d = tree() / "mux";
  if (!fs::exists(d)) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  }
  return d;
}

inline uint16_t free_port() { return jiv::testing::spare_port(); }

inline std::map<std::string, std::optional<std::string>> bridge_env() {
  return {{"JIV_MUX_DIR", web_mux_dir().string()},
          {"JIV_STATE_DIR", (tree() / "state").string()},
          {"JIV_HARNESS_SESSION_ID", "starter-1"},
          {"CLAUDE_SESSION_ID", std::nullopt},
          {"CODEX_SESSION_ID", std::nullopt},
          {"CI", std::nullopt}};
}

inline jiv::testing::ProcResult jiv_cmd(std::vector<std::string> args) {
  args.insert(args.begin(), jiv::testing::bin("jiv").string());
  jiv::testing::RunOptions o;
  o.env = bridge_env();
  return jiv::testing::run(args, o);
}

// A bridge running in the background, its output in files of the test's tree.
class Bridge {
 public:
  Bridge(const std::string& session, uint16_t port, std::string bind = "127.0.0.1", std::vector<std::string> extra = {}) {
    static int n = 0;  // one counter per test program
    out_ = tree() / ("bridge-" + std::to_string(++n) + ".out");
    err_ = out_;
    err_.replace_extension(".err");
    const std::string jiv = jiv::testing::bin("jiv").string();
    const auto env = bridge_env();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The bridge starts as a shell would start it: no signal blocked that the
      // test's threads happen to block.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGINT, SIG_DFL);
      for (const auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      const std::string p = std::to_string(port);
      std::vector<std::string> words{jiv, "mux", "serve", "--web", "--server", session, "--bind", bind, "--port", p};
      words.insert(words.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(jiv.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Bridge() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  /// The exit code once the bridge has ended within the limit, else -1.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = 0;
    const bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  /// The token from the start banner, once it is printed.
  std::string token() {
    EXPECT_TRUE(eventually([&] { return out().find('\n') != std::string::npos; })) << err();
    const std::string o = out();
    const auto at = o.find("?t=");
    return at == std::string::npos ? std::string() : o.substr(at + 3, 64);
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

inline std::string layout_body() {
  return R"({"Layout":{"squads":[],"active_squad":0,"panes":[],"focus":0,"area":[24,80],"agents":[{"name":"a","exited":false}]}})";
}

inline std::string frame_body(uint64_t pane, char32_t c) {
  jiv::proto::Frame f;
  f.rows = 1;
  f.cols = 2;
  f.cells.resize(2);
  f.cells[0].c = c;
  std::string out;
  EXPECT_TRUE(jiv::proto::append_message(
      out, jiv::proto::ServerMsg{jiv::proto::ServerVariant::Frame, {jiv::proto::Value(pane), jiv::proto::Value(f)}}));
  return out;
}

inline jiv::fakes::MuxStep attach_answer() {
  return jiv::fakes::MuxStep{jiv::fakes::MuxStep::Kind::reply, {layout_body(), frame_body(1, U'a'), frame_body(2, U'b')}};
}

struct Http {
  unsigned status = 0;
  std::string body;
};

inline Http http_get(uint16_t port, const std::string& target, http::verb method = http::verb::get) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> res;
  if (method == http::verb::head) res.skip(true);
  http::read(s, buf, res);
  return Http{res.get().result_int(), res.get().body()};
}

}  // namespace jiv::web::bridge_testing
