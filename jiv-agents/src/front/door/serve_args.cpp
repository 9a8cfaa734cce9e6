/*
 * Reads the words after `mux serve` in one pass from left to right. The web parse gives up at the
 * first word it cannot accept, and a repeated option keeps its last value.
 */
#include "front/door/serve_args.h"

#include <cstdio>

#include "base/text/text.h"
#include "front/cli_args/cli_args.h"

namespace jiv::front::door {

bool wants_snapshot(std::span<const std::string> words) {
  for (const auto& w : words)
    if (w == "--snapshot") return true;
  return false;
}

std::optional<WebArgs> parse_web_args(std::span<const std::string> words) {
  WebArgs args;
  // Tracks whether a mode word was seen; `--web` sets nothing else, so `--port 80` alone yields
  // none.
  bool mode = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!text::valid_utf8(w)) return std::nullopt;
    if (w == "--web") {
      mode = true;
    } else if (w == "--stop") {
      args.stop = mode = true;
    } else if (w == "--status") {
      args.status = mode = true;
    } else if (w == "--attention-api") {
      args.attention_api = mode = true;
    } else if (w == "--bind" || w == "--port" || w == "--attention-port" || w == "--server" || w == "--session") {
      if (i + 1 >= words.size() || !text::valid_utf8(words[i + 1])) return std::nullopt;
      // Advancing `i` consumes the value, so it is not judged as an option on the next turn.
      const std::string& value = words[++i];
      if (w == "--bind") {
        args.bind = value;
      } else if (w == "--server" || w == "--session") {
        if (w == "--session") std::fprintf(stderr, "%s\n", cli_args::kSessionWarning);
        args.session = value;
      } else {
        // Parsed in 32 bits so the range is checked before narrowing: 70000 is rejected here,
        // where a bare cast would turn it into 4464.
        auto port = text::parse_decimal<std::uint32_t>(value, {.plus = true});
        if (!port || *port > 65535) return std::nullopt;
        (w == "--port" ? args.port : args.attention_port) = static_cast<std::uint16_t>(*port);
      }
    } else {
      return std::nullopt;
    }
  }
  if (!mode) return std::nullopt;
  return args;
}

}  // namespace jiv::front::door
