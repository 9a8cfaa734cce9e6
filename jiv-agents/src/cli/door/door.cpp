/*
 * Reads a verb's request, parses it and prints the answer. Failures to read come back as text,
 * which the JSON reader turns into one line on standard error, so a caller only has to check for
 * an empty result.
 */
#include "cli/door/door.h"

#include <cstdio>

#include "os/safe_read/safe_read.h"

namespace jiv::door {

namespace {

constexpr std::string_view kFlag = "--payload-file=";

}  // namespace

Result<std::string, std::string> read_payload(std::span<const std::string> args) {
  for (const auto& a : args) {
    // Searching at position 0 alone makes this a starts-with test. The first match decides, so
    // later payload arguments are ignored.
    if (a.rfind(kFlag, 0) != 0) continue;
    std::string path = a.substr(kFlag.size());
    if (path.empty()) return Err(std::string("empty payload file path"));
    // A request is a few kilobytes; the cap only keeps a wrong file or an endless
    // stream from being read whole.
    auto text = safe_read::read_regular(path, safe_read::kRequestCap);
    if (!text) return Err(text.error().message());
    return *text;
  }
  return safe_read::read_request("read error on standard input");
}

std::optional<json_text::Json> read_json_payload(std::string_view verb, std::span<const std::string> args) {
  auto text = read_payload(args);
  if (!text) {
    // A string_view need not end in a null byte, so its length is passed along, as the int that
    // printf requires.
    std::fprintf(stderr, "%.*s: cannot read payload: %s\n", static_cast<int>(verb.size()), verb.data(),
                 text.error().c_str());
    return std::nullopt;
  }
  std::string error;
  auto payload = json_text::parse(*text, &error);
  if (!payload) {
    std::fprintf(stderr, "%.*s: bad payload: %s\n", static_cast<int>(verb.size()), verb.data(), error.c_str());
    return std::nullopt;
  }
  return payload;
}

void print_answer(const json_text::Json& answer) {
  std::printf("%s\n", json_text::compact_dumps(answer).c_str());
  std::fflush(stdout);
}

}  // namespace jiv::door
