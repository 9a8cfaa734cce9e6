// A test tool over the mux wire's codec: reads one message on standard input and
//   encode client|server        prints its whole frame (read as a parsed value)
//   frame-decode client|server  prints the compact re-encoding of the input read
//                               as a frame body
//   value-decode client|server  the same, read from an already-parsed value
// On a codec error it prints the error's text on standard error and exits 1; a
// wrong call exits 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "mux/wire/messages.h"

namespace {

using namespace jiv::proto;

template <class M>
int run(std::string_view mode, const std::string& input) {
  jiv::Result<M, ProtoError> msg = jiv::Err(ProtoError::json("no mode"));
  if (mode == "frame-decode") {
    msg = decode_message<M>(std::string_view(input));
  } else {
    auto value = parse_body(input);
    if (!value) {
      std::cerr << value.error().message() << "\n";
      return 1;
    }
    msg = decode_message<M>(*value);
  }
  if (!msg) {
    std::cerr << msg.error().message() << "\n";
    return 1;
  }
  if (mode == "encode") {
    auto frame = encode_msg(*msg);
    if (!frame) {
      std::cerr << frame.error().message() << "\n";
      return 1;
    }
    std::cout.write(frame->data(), static_cast<std::streamsize>(frame->size()));
    return 0;
  }
  std::string out;
  auto written = append_message(out, *msg);
  if (!written) {
    std::cerr << written.error().message() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "", kind = argc == 3 ? argv[2] : "";
  if ((mode != "encode" && mode != "frame-decode" && mode != "value-decode") || (kind != "client" && kind != "server")) {
    std::cerr << "usage: mux_wire_probe encode|frame-decode|value-decode client|server\n";
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return kind == "client" ? run<ClientMsg>(mode, input) : run<ServerMsg>(mode, input);
}
