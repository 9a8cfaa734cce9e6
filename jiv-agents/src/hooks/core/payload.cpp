#include "hooks/core/payload.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "os/safe_read/safe_read.h"

namespace jiv::hook {

using Json = nlohmann::ordered_json;

namespace {

// Standard input up to the request cap. A failed read keeps what came before
// it; a payload cut at the cap is none, since half a document judged as a whole
// could read as something the caller never sent.
Result<void, safe_read::ReadError> read_all(std::string& out) {
  auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, out);
  if (!read && read.error().kind == safe_read::ReadError::Kind::too_large) out.clear();
  return read;
}

// As read_all, false when it failed; input past the cap is said on standard error.
bool read_capped(std::string& out) {
  auto read = read_all(out);
  if (read) return true;
  if (read.error().kind == safe_read::ReadError::Kind::too_large) {
    std::string line = "jiv-agents hook: cannot read payload: " + read.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return false;
}

std::string repaired(std::string text) { return text::valid_utf8(text) ? text : text::utf8_lossy(text); }

// The library's words for text that does not parse, with its place ("parse error
// at line 1, column 9: ...") and without the text it last read, which can be as
// long as the payload and holds whatever the payload holds.
std::string parse_fault(std::string error) {
  if (auto last = error.find("; last read: "); last != std::string::npos) error.resize(last);
  if (error.rfind("[json.exception", 0) == 0)
    if (auto close = error.find("] "); close != std::string::npos) error.erase(0, close + 2);
  return "not JSON (" + error + ")";
}

// A fault names at most this much of what it quotes.
constexpr std::size_t kFaultShown = 240;

}  // namespace

std::string read_stdin_text() {
  std::string out;
  (void)read_capped(out);
  return repaired(std::move(out));
}

std::optional<std::string> read_stdin_exact() {
  std::string out;
  if (!read_capped(out)) return std::nullopt;
  return repaired(std::move(out));
}

StdinPayload read_stdin_payload() {
  StdinPayload in;
  if (auto read = read_all(in.text); !read) in.fault = read.error().message();
  return in;
}

Json parse_payload(std::string_view t, std::string* fault) {
  auto say = [&](std::string why) {
    if (fault && fault->empty()) *fault = std::move(why);
    return Json();
  };
  t = text::trim(t);
  if (t.empty()) return say("it is empty");
  std::string error;
  auto v = json_text::parse(t, &error, json_text::Decoding::replace);
  if (!v) return say(parse_fault(std::move(error)));
  return std::move(*v);
}

std::string tool_call_fault(const Json& payload) {
  if (!payload.is_object()) return "it is not a JSON object";
  auto tool = payload.find("tool_name");
  if (tool == payload.end()) return "tool_name is missing";
  if (!tool->is_string()) return "tool_name is not a string";
  auto input = payload.find("tool_input");
  if (input == payload.end() || input->is_null()) {
    if (*tool == "Bash") return "tool_input.command is missing";
    return {};
  }
  if (!input->is_object()) return "tool_input is not an object";
  for (const char* key : {"command", "file_path", "notebook_path"}) {
    auto it = input->find(key);
    if (it != input->end() && !it->is_string()) return "tool_input." + std::string(key) + " is not a string";
  }
  if (*tool == "Bash" && !input->contains("command")) return "tool_input.command is missing";
  return {};
}

Json tool_payload(StdinPayload& in) {
  Json payload = parse_payload(in.text, &in.fault);
  if (in.fault.empty()) in.fault = tool_call_fault(payload);
  return payload;
}

void say_unreadable(std::string_view verb, std::string_view fault, std::string_view outcome) {
  std::string why = text::utf8_lossy(fault);
  if (why.size() > kFaultShown) {
    std::size_t cut = kFaultShown;
    while (cut > 0 && (static_cast<unsigned char>(why[cut]) & 0xC0) == 0x80) --cut;
    why.resize(cut);
    why += "...";
  }
  std::string line = "jiv-agents hook " + std::string(verb) + ": cannot read payload: " + text::visible_controls(why) +
                     "; " + std::string(outcome) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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
