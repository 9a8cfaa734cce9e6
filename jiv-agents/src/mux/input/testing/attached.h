#pragma once
// The real jiv attached in a terminal to the scripted mux server, which answers
// the attach with a given layout: the messages the server received since a
// point, and the detach at the end.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attach_env.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::client::testing {

struct AttachedJiv {
  std::unique_ptr<fakes::MuxServer> server;
  std::unique_ptr<mux_pty::testing::TermHarness> h;

  static std::filesystem::path mux_dir() { return jiv::testing::tree() / "m"; }

  /// Attaches in a `rows` × 120 terminal and waits until the screen shows `shown`.
  AttachedJiv(const std::string& layout, std::string_view shown, uint16_t rows = 40) {
    namespace fs = std::filesystem;
    namespace t = jiv::testing;
    using namespace std::chrono_literals;
    fs::create_directories(mux_dir());
    fs::permissions(mux_dir(), fs::perms::owner_all);
    t::write_file(mux_dir() / "main.ver", "96");
    fakes::MuxStep attach;
    attach.kind = fakes::MuxStep::Kind::reply;
    attach.bodies = {layout};
    server = std::make_unique<fakes::MuxServer>(mux_dir() / "main.sock", std::vector<fakes::MuxStep>{attach});
    fs::create_directories(t::tree() / "h");
    fs::create_directories(t::tree() / "work");
    h = mux_pty::testing::TermHarness::start(rows, 120, {t::bin("jiv").string(), "mux", "attach", "main"},
                                             attach_env(mux_dir()), t::tree() / "work");
    EXPECT_TRUE(server->wait_received(1));
    EXPECT_TRUE(h->wait_for_screen(shown)) << h->screen();
    h->keys(" ");  // the reattach digest, when shown, takes the first key
    server->wait_received(2, 2s);
  }

  size_t count() const { return server->received().size(); }
  /// The bodies received after the first `skip`, in order.
  std::vector<std::string> after(size_t skip) const {
    std::vector<std::string> out;
    const auto all = server->received();
    for (size_t i = skip; i < all.size(); ++i) out.push_back(all[i].body);
    return out;
  }
  void detach() {
    h->keys("\x02" "d");
    h->wait_exit(std::chrono::seconds(20));
  }
};

}  // namespace jiv::client::testing
