/*
 * Checks the writer's order, the Frame messages and the mode bytes. The order is tested first on a
 * bare Outbox, where drain() plays the writer and turns each step into a short name, and then over
 * a real socket pair with start_writer. The FrameMessages tests compare the joined pieces with the
 * same message encoded whole, over sequences of frames, because the text kept from earlier frames
 * is what could make a later one wrong.
 */
#include "mux/server/outbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "mux/grid/pane.h"
#include "mux/server/connection.h"

namespace jiv::mux_server {
namespace {

using proto::ServerVariant;

// Only the row count is set; drain() prints it, so a test can tell an older screen of a pane from
// a newer one.
proto::Frame screen(uint16_t rows) {
  proto::Frame f;
  f.rows = rows;
  return f;
}

// The text is the first field, which drain() reads back as the message's name.
proto::ServerMsg notice(std::string text) { return server_msg(ServerVariant::Notice, {std::move(text)}); }

// What the writer would put on the wire, step by step, as short names.
std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  // The bound ends the loop if the outbox never reaches wait, stop or bye, so the comparison fails
  // instead of the test hanging.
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
         // The panes arrive as 9, 2, 5 and must leave as 2, 5, 9, so the order comes from the ids
         // and not from arrival. The row count equals the id, which would expose a screen filed
         // under the wrong pane.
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
         // The screen must be put before close(), as put_frame ignores a closed outbox. It is then
         // pending but still not written, because next() looks at closed_ before the screens.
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
  // try_push does not set woken_, and the first step has already used up the wake of both
  // put_frame calls. Pane 2 still follows the message because draining_ stays set.
  box.try_push(notice("between"));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"between", "frame 2/2", "wait"}));
}

TEST(MuxWriterOrder, TheQueueHoldsTwoHundredFiftySixAndRefusesAfterClose) {
  Outbox box;
  for (std::size_t i = 0; i < kClientQueue; ++i) ASSERT_EQ(box.try_push(notice("n")), Outbox::Push::queued);
  EXPECT_EQ(box.try_push(notice("n")), Outbox::Push::full);
  box.close();
  // The queue is still full here, so this also shows that closed is reported ahead of full.
  EXPECT_EQ(box.try_push(notice("n")), Outbox::Push::closed);
}

TEST(MuxWriterSocket, TheWriterPutsTheOrderOnTheWireAndStopsAfterBye) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  boost::asio::io_context ioc;
  auto sock = std::make_shared<Socket>(ioc);
  // The asio socket takes over sv[0], so only sv[1] is closed by hand at the end.
  sock->assign(boost::asio::local::stream_protocol(), sv[0]);
  auto box = std::make_shared<Outbox>();
  start_writer(sock, box);
  // Giving up the test's own reference lets the socket close once the writer lets go of it, and
  // that end of stream is what stops the read loop below.
  sock.reset();
  // Everything is put in before the thread runs the io_context, so the expected order does not
  // hang on timing. The notice queued behind Bye must not arrive.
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

std::string joined(const std::vector<std::string_view>* pieces) {
  std::string out;
  // A missing message gets a text that no encoding equals, and it differs from the one
  // whole_message uses for a failed encoding, so either failure shows up as a difference.
  if (!pieces) return "(none)";
  for (std::string_view p : *pieces) out += p;
  return out;
}

std::string whole_message(uint64_t pane, const proto::Frame& frame) {
  auto text = proto::encode_msg(server_msg(ServerVariant::Frame, {pane, frame}));
  return text ? *text : std::string("(unencodable)");
}

// Where two messages part, with a little of each from there; empty when equal.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Up to 20 bytes before the difference are shown, 80 in all: for byte 50 that is bytes 30 to
  // 109. If one text is the start of the other, the position is the shorter length, which substr
  // still accepts.
  return "at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + ": got \"" +
         got.substr(at > 20 ? at - 20 : 0, 80) + "\", want \"" + want.substr(at > 20 ? at - 20 : 0, 80) + "\"";
}

// Each pane's frames through one writer's kept text, step by step as a screen
// changes, against the message written whole from nothing.
TEST(MuxFrameMessages, AFrameWrittenFromTheKeptTextIsTheWholeEncodingOfIt) {
  struct Step {
    std::string name;
    uint64_t pane;
    std::function<void(vt::Pane&)> change;
  };
  // The bytes are captured by value because the step runs long after the call that made it has
  // returned.
  auto feed = [](std::string bytes) { return [bytes](vt::Pane& p) { p.feed(bytes); }; };
  std::string lines;
  // Forty lines overfill the 24 rows of pane 1, so rows move into the history that a later step
  // scrolls back to.
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\r\n";
  // The steps share their panes and the kept text, so their order matters: each frame is written
  // on top of what the step before it left. A new step in the middle changes the starting point of
  // those after it.
  const std::vector<Step> steps = {
      {"blank screen", 1, [](vt::Pane&) {}},
      {"a word", 1, feed("hello")},
      {"the same screen again", 1, [](vt::Pane&) {}},
      {"a key echoed", 1, feed("x")},
      {"typed over", 1, feed("\bX")},
      {"another pane between", 2, feed("other pane")},
      {"first pane again", 1, feed("y")},
      {"palette, direct colour and a background", 1,
       feed("\r\n\x1b[31mred\x1b[38;2;1;2;3m rgb\x1b[48;5;200m bg\x1b[0m plain")},
      {"bold, italic, underline, inverse", 1, feed("\r\n\x1b[1;3;4;7mflags\x1b[m")},
      {"wide characters and a quote", 1, feed("\r\n\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80 \"q\" \\")},
      {"cursor moved only", 1, feed("\x1b[5;10H")},
      {"cursor hidden", 1, feed("\x1b[?25l")},
      {"a row's colour changed in place", 1, feed("\x1b[2;1H\x1b[32mred\x1b[m\x1b[?25h")},
      {"scrolled by output", 1, feed("\x1b[24;1H" + lines)},
      {"viewed back in the history", 1, [](vt::Pane& p) { p.scroll_lines(7); }},
      {"back at the bottom", 1, [](vt::Pane& p) { p.scroll_to_bottom(); }},
      {"selection", 1,
       [](vt::Pane& p) {
         p.selection_start(3, 2);
         p.selection_extend(5, 10);
       }},
      {"selection cleared", 1, [](vt::Pane& p) { p.selection_clear(); }},
      {"smaller", 1, [](vt::Pane& p) { p.resize(10, 40); }},
      {"larger", 1, [](vt::Pane& p) { p.resize(30, 100); }},
      {"alternate screen", 1, feed("\x1b[?1049h\x1b[2J\x1b[HFULL SCREEN")},
      {"main screen again", 1, feed("\x1b[?1049l")},
      {"an update held back", 1, feed("\x1b[?2026h\x1b[3;1Hheld")},
      {"the update let go", 1, feed("\x1b[?2026l")},
      {"lines inserted and deleted", 1, feed("\x1b[4;1H\x1b[2L\x1b[6;1H\x1b[1M")},
      {"erased", 1, feed("\x1b[2J")},
  };
  std::map<uint64_t, vt::Pane> panes;
  panes.try_emplace(1, 24, 80);
  panes.try_emplace(2, 5, 20);
  // One writer is told the rows' versions, as the server's is; one is not.
  FrameMessages versioned, plain;
  for (const auto& step : steps) {
    vt::Pane& pane = panes.at(step.pane);
    step.change(pane);
    std::vector<uint64_t> versions;
    const proto::Frame frame = pane.frame(versions);
    const std::string want = whole_message(step.pane, frame);
    // Both writers get the same frame at each step, so their kept texts advance together. The
    // first may skip rows by version, while the second has no versions to go by, and both must
    // reach the same bytes.
    EXPECT_EQ(first_difference(joined(versioned.message(step.pane, frame, versions)), want), "") << step.name;
    EXPECT_EQ(first_difference(joined(plain.message(step.pane, frame)), want), "") << step.name << " (no versions)";
  }
}

// More panes than the writer keeps: the one framed longest ago gives way, and
// every pane's next frame is still its whole encoding.
TEST(MuxFrameMessages, PanesPastTheKeptOnesAndFramesOfNoGridAreWrittenWhole) {
  FrameMessages messages;
  std::vector<std::unique_ptr<vt::Pane>> panes;
  // Nineteen panes take turns for sixteen places, so a pane has lost its place by the time its
  // next round comes, and each call after the first sixteen has to evict another pane.
  const std::size_t n = FrameMessages::kKeptPanes + 3;
  for (std::size_t round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < n; ++i) {
      // The panes are made in the first round and keep their screens, so later rounds write
      // changed screens rather than fresh ones.
      if (round == 0) panes.push_back(std::make_unique<vt::Pane>(4, 12));
      panes[i]->feed("pane " + std::to_string(i) + " round " + std::to_string(round) + "\r\n");
      const proto::Frame frame = panes[i]->frame();
      const std::string got = joined(messages.message(i, frame));
      EXPECT_EQ(first_difference(got, whole_message(i, frame)), "") << "pane " << i << " round " << round;
    }
  // Frames that are no grid of rows (no columns, or cells short of rows × cols).
  proto::Frame none = screen(3), short_of_cells;
  short_of_cells.rows = 2;
  short_of_cells.cols = 2;
  // Two rows of two columns need four cells, so three fall short.
  short_of_cells.cells.resize(3);
  // All three go to pane 0, which lost its place in the last round. The first call therefore
  // starts from an empty entry, and the next two meet what the frame before them left.
  for (const proto::Frame& f : {none, short_of_cells, none}) {
    EXPECT_EQ(first_difference(joined(messages.message(0, f)), whole_message(0, f)), "");
  }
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
  // Only focus and the keyboard flags differ between these two, so the three modes already on are
  // not sent again.
  EXPECT_EQ(mode_sync_bytes(on, all), "\x1b[?1004h\x1b[=5;1u");
  // The order is cursor keys, focus, paste, keypad, keyboard flags, which is not the order of the
  // fields in Modes.
  EXPECT_EQ(mode_sync_bytes(all, off), "\x1b[?1l\x1b[?1004l\x1b[?2004l\x1b>\x1b[=0;1u");
}

}  // namespace
}  // namespace jiv::mux_server
