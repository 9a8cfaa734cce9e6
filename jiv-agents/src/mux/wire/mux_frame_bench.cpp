// Encoding and decoding one 200 x 60 pane screen (about 540 KB of JSON), the
// message a server sends most, beside the JSON library alone parsing and
// serialising the same body. The codec pays the library's parse plus its own
// typed reading and writing; the ratio shows what that costs.
#include <cstdio>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "mux/wire/messages.h"
#include "mux/wire/records.h"
#include "mux/wire/typed.h"

namespace {

jiv::proto::Frame screen() {
  using namespace jiv::proto;
  Frame f;
  f.rows = 60;
  f.cols = 200;
  f.cells.resize(std::size_t{f.rows} * f.cols);
  for (std::size_t i = 0; i < f.cells.size(); ++i) {
    Cell& c = f.cells[i];
    c.c = static_cast<char32_t>('a' + i % 26);
    if (i % 7 == 0) c.fg = Color{Color::Kind::Indexed, static_cast<uint8_t>(i % 256)};
    if (i % 11 == 0) c.bg = Color{Color::Kind::Rgb, 0, 10, 20, 30};
    c.flags = static_cast<uint8_t>(i % 3);
  }
  f.cursor_visible = true;
  return f;
}

}  // namespace

int main() {
  using namespace jiv;
  const proto::Frame f = screen();
  auto frame = proto::encode_msg(f);
  if (!frame) return 1;
  const std::string body = frame->substr(4);
  std::fprintf(stdout, "frame body: %zu bytes\n", body.size());
  auto check = proto::decode_body<proto::Frame>(body);
  if (!check || !(*check == f)) return 1;

  const int runs = 40;
  auto frame_timed = bench::time_calls_in_turn(
      {[&] {
         auto out = proto::encode_msg(f);
         auto back = proto::decode_body<proto::Frame>(std::string_view(*out).substr(4));
         if (!back || back->cells.size() != f.cells.size()) std::abort();
       },
       [&] {
         auto v = json_text::Json::parse(body);
         std::string text = v.dump();
         if (text.size() != body.size()) std::abort();
       }},
      runs);
  bench::report("mux frame encode+decode (200x60)", frame_timed[0], frame_timed[1]);

  // The same screen as the message a server sends: the table-driven message codec
  // around the record, beside the library alone over that message's body.
  const proto::ServerMsg msg{proto::ServerVariant::Frame, {uint64_t{7}, f}};
  auto msg_frame = proto::encode_msg(msg);
  if (!msg_frame) return 1;
  const std::string msg_body = msg_frame->substr(4);
  auto timed = bench::time_calls_in_turn(
      {[&] {
         auto out = proto::encode_msg(msg);
         auto back = proto::decode_message<proto::ServerMsg>(std::string_view(*out).substr(4));
         if (!back || back->fields.size() != 2) std::abort();
       },
       [&] {
         auto v = json_text::Json::parse(msg_body);
         std::string text = v.dump();
         if (text.size() != msg_body.size()) std::abort();
       }},
      runs);
  bench::report("mux Frame message encode+decode (200x60)", timed[0], timed[1]);
  return 0;
}
