#pragma once
// The real jiv attached in a terminal to the scripted mux server, which answers
// the attach with a given layout: the messages the server received since a
// point, the detach at the end, and the client's diagnostic logs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attach_env.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::client::testing {

/// How the attach is made.
struct AttachOptions {
  uint16_t rows = 40;                                ///< the terminal's height; it is 120 wide
  mux_pty::testing::TermHarness::Env extra = {};     ///< added after attach_env's, so they win
  std::optional<std::string> ver = "96";             ///< the server's wire version file; none: no file
  bool ready = true;  ///< whether the key the reattach digest takes is typed before the test starts
};

/// The variables of `first`, then those of `then`, which win.
inline mux_pty::testing::TermHarness::Env env_then(mux_pty::testing::TermHarness::Env first,
                                                   const mux_pty::testing::TermHarness::Env& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

struct AttachedJiv {
  std::unique_ptr<fakes::MuxServer> server;
  std::unique_ptr<mux_pty::testing::TermHarness> h;

  static std::filesystem::path mux_dir() { return jiv::testing::tree() / "m"; }

  /// Attaches in a `rows` × 120 terminal and waits until the screen shows `shown`.
  AttachedJiv(const std::string& layout, std::string_view shown, uint16_t rows = 40)
      : AttachedJiv(layout, shown, AttachOptions{.rows = rows}) {}

  /// Attaches as `o` says and waits until the screen shows `shown`.
  AttachedJiv(const std::string& layout, std::string_view shown, AttachOptions o) {
    namespace fs = std::filesystem;
    namespace t = jiv::testing;
    fs::create_directories(mux_dir());
    fs::permissions(mux_dir(), fs::perms::owner_all);
    server = std::make_unique<fakes::MuxServer>(mux_dir() / "main.sock", std::vector<fakes::MuxStep>{fakes::mux_reply(layout)});
    server->set_wire_version(o.ver);
    fs::create_directories(t::tree() / "h");
    fs::create_directories(t::tree() / "work");
    h = mux_pty::testing::TermHarness::start(o.rows, 120, {t::bin("jiv").string(), "mux", "attach", "main"},
                                             env_then(attach_env(mux_dir()), o.extra), t::tree() / "work");
    EXPECT_TRUE(server->wait_received(1));
    EXPECT_TRUE(h->wait_for_screen(shown)) << h->screen();
    if (o.ready) ready();
  }

  /// The reattach digest, when one is shown, takes the first key: a space goes
  /// first, and counts from here on start after it whether or not it was eaten.
  void ready() {
    h->keys(" ");
    server->wait_received(2, std::chrono::seconds(2));
  }

  size_t count() const { return server->received().size(); }
  /// The bodies received after the first `skip`, in order.
  std::vector<std::string> after(size_t skip) const {
    std::vector<std::string> out;
    const auto all = server->received();
    for (size_t i = skip; i < all.size(); ++i) out.push_back(all[i].body);
    return out;
  }
  /// Waits for `n` more messages after the first `base`.
  bool wait(size_t base, size_t n) const { return server->wait_received(base + n, std::chrono::seconds(20)); }
  /// Detaches with `prefix` then d, and waits for jiv to end.
  void detach(std::string_view prefix = "\x02") {
    h->keys(std::string(prefix) + "d");
    h->wait_exit(std::chrono::seconds(20));
  }
};

/// The client's diagnostic logs (client-*.log) in `dir`, in directory order.
inline std::vector<std::filesystem::path> client_logs(const std::filesystem::path& dir = AttachedJiv::mux_dir()) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("client-", 0) == 0 && e.path().extension() == ".log") out.push_back(e.path());
  }
  return out;
}

/// What the client's diagnostic logs in `dir` hold, one after the other.
inline std::string client_log_text(const std::filesystem::path& dir = AttachedJiv::mux_dir()) {
  std::string all;
  for (const auto& p : client_logs(dir)) {
    std::ifstream in(p, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace jiv::client::testing
