#include "hooks/core/payload.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::hook {

using Json = nlohmann::ordered_json;

namespace {

// Standard input up to the request cap; false after a failed read (what came
// before it is kept) or past the cap, which is said on standard error: a payload
// cut there is no payload.
bool read_capped(std::string& out) {
  auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, out);
  if (read) return true;
  if (read.error().kind == safe_read::ReadError::Kind::too_large) {
    out.clear();
    std::string line = "jiv-agents hook: cannot read payload: " + read.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return false;
}

}  // namespace

std::string read_stdin_text() {
  std::string out;
  (void)read_capped(out);
  if (!text::valid_utf8(out)) return std::string();
  return out;
}

std::optional<std::string> read_stdin_exact() {
  std::string out;
  if (!read_capped(out)) return std::nullopt;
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
