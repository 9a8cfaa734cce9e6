#include "hooks/core/payload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::hook {

using Json = nlohmann::ordered_json;

std::string read_stdin_text() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!text::valid_utf8(out)) return std::string();
  return out;
}

std::optional<std::string> read_stdin_exact() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!text::valid_utf8(out)) return std::nullopt;
  return out;
}

Json parse_payload(std::string_view t) {
  t = text::trim(t);
  if (t.empty()) return Json();
  auto v = json_text::parse(t);
  return v ? std::move(*v) : Json();
}

std::string str_field(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string nested_str(const Json& v, std::string_view outer, std::string_view inner) {
  if (!v.is_object()) return {};
  auto it = v.find(outer);
  if (it == v.end()) return {};
  return str_field(*it, inner);
}

std::filesystem::path payload_cwd(const Json& payload) {
  std::string c = str_field(payload, "cwd");
  if (!c.empty()) return c;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) return here;
  return ".";
}

int emit_allow() {
  std::fputs("{}\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::hook
