#include "mux/server/outbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "mux/server/connection.h"

namespace jiv::mux_server {
namespace {

using proto::ServerVariant;

proto::Frame screen(uint16_t rows) {
  proto::Frame f;
  f.rows = rows;
  return f;
}

proto::ServerMsg notice(std::string text) { return server_msg(ServerVariant::Notice, {std::move(text)}); }

// What the writer would put on the wire, step by step, as short names.
std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto step = box.next();
    switch (step.kind) {
      case Outbox::Step::Kind::wait:
        out.push_back("wait");
        return out;
      case Outbox::Step::Kind::stop:
        out.push_back("stop");
        return out;
      case Outbox::Step::Kind::message:
        out.push_back(std::get<std::string>(step.msg.fields.at(0).data));
        break;
      case Outbox::Step::Kind::frame:
        out.push_back("frame " + std::to_string(step.pane) + "/" + std::to_string(step.frame.rows));
        break;
      case Outbox::Step::Kind::bye:
        for (auto& [pane, f] : step.batch)
          out.push_back("frame " + std::to_string(pane) + "/" + std::to_string(f.rows));
        out.push_back("bye");
        return out;
    }
  }
  return out;
}

TEST(MuxWriterOrder, QueuedFirstOneFrameBetweenLooksNewestFramePerPaneAndPaneOrderBeforeBye) {
  struct Case {
    std::string name;
    std::function<void(Outbox&)> fill;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"bye batch in pane order",
       [](Outbox& b) {
         for (uint64_t p : {9, 2, 5}) b.put_frame(p, screen(static_cast<uint16_t>(p)));
         b.try_push(server_msg(ServerVariant::Bye, {std::string("bye")}));
       },
       {"frame 2/2", "frame 5/5", "frame 9/9", "bye"}},
      {"bye alone", [](Outbox& b) { b.try_push(server_msg(ServerVariant::Bye, {std::string("x")})); }, {"bye"}},
      {"newest frame of a pane once",
       [](Outbox& b) {
         b.put_frame(4, screen(1));
         b.put_frame(4, screen(2));
       },
       {"frame 4/2", "wait"}},
      {"queued before pending",
       [](Outbox& b) {
         b.put_frame(1, screen(1));
         b.try_push(notice("a"));
         b.try_push(notice("b"));
       },
       {"a", "b", "frame 1/1", "wait"}},
      {"closed with pending frames stops without them",
       [](Outbox& b) {
         b.try_push(notice("last"));
         b.put_frame(1, screen(1));
         b.close();
       },
       {"last", "stop"}},
      {"frames wait for a wake", [](Outbox&) {}, {"wait"}},
  };
  for (const auto& c : cases) {
    Outbox box;
    c.fill(box);
    EXPECT_EQ(drain(box), c.want) << c.name;
  }
}

TEST(MuxWriterOrder, AMessageQueuedWhileFramesDrainGoesBeforeTheNextFrame) {
  Outbox box;
  box.put_frame(1, screen(1));
  box.put_frame(2, screen(2));
  auto first = box.next();
  ASSERT_EQ(first.kind, Outbox::Step::Kind::frame);
  box.try_push(notice("between"));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"between", "frame 2/2", "wait"}));
}

TEST(MuxWriterOrder, TheQueueHoldsTwoHundredFiftySixAndRefusesAfterClose) {
  Outbox box;
  for (std::size_t i = 0; i < kClientQueue; ++i) ASSERT_EQ(box.try_push(notice("n")), Outbox::Push::queued);
  EXPECT_EQ(box.try_push(notice("n")), Outbox::Push::full);
  box.close();
  EXPECT_EQ(box.try_push(notice("n")), Outbox::Push::closed);
}

TEST(MuxWriterSocket, TheWriterPutsTheOrderOnTheWireAndStopsAfterBye) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  boost::asio::io_context ioc;
  auto sock = std::make_shared<Socket>(ioc);
  sock->assign(boost::asio::local::stream_protocol(), sv[0]);
  auto box = std::make_shared<Outbox>();
  start_writer(sock, box);
  sock.reset();
  box->try_push(notice("hello"));
  for (uint64_t p : {9, 2, 5}) box->put_frame(p, screen(static_cast<uint16_t>(p)));
  box->try_push(server_msg(ServerVariant::Bye, {std::string("killed")}));
  box->try_push(notice("never"));
  std::thread runner([&] { ioc.run(); });
  std::vector<std::string> got;
  for (;;) {
    auto m = proto::read_message_sync<proto::ServerMsg>(sv[1]);
    if (!m) break;
    if (m->variant == ServerVariant::Frame)
      got.push_back("frame " + std::to_string(std::get<uint64_t>(m->fields[0].data)));
    else
      got.push_back(std::string(proto::variant_name(m->variant)));
  }
  runner.join();
  ::close(sv[1]);
  EXPECT_EQ(got, (std::vector<std::string>{"Notice", "frame 2", "frame 5", "frame 9", "Bye"}));
}

TEST(MuxModeSync, ChangedModesInTheFixedOrderAndNothingWhenEqual) {
  const Modes off;
  Modes on;
  on.cursor_keys = on.bracketed_paste = on.keypad = true;
  EXPECT_EQ(mode_sync_bytes(off, on), "\x1b[?1h\x1b[?2004h\x1b=");
  EXPECT_EQ(mode_sync_bytes(on, on), "");
  Modes all = on;
  all.focus = true;
  all.keyboard_flags = 5;
  EXPECT_EQ(mode_sync_bytes(on, all), "\x1b[?1004h\x1b[=5;1u");
  EXPECT_EQ(mode_sync_bytes(all, off), "\x1b[?1l\x1b[?1004l\x1b[?2004l\x1b>\x1b[=0;1u");
}

}  // namespace
}  // namespace jiv::mux_server
