// `claude -p --input-format stream-json --output-format stream-json …`: a
// headless session on piped streams. It prints a system init line, then for each
// user line on stdin the user echo, an assistant line and a result line. The
// text of a turn may be a command instead:
//   EXIT n            exit with status n at once
//   ERR text          write text to stderr, then answer as usual
//   FLOOD n           n assistant lines before the result
//   BADUTF8           a line that is not UTF-8 before the answer
//   TOOL name path    ask permission for tool `name` on `path` (a control_request
//                     "can_use_tool", ids r1, r2 …), read the one control_response
//                     line that comes back, log it as a call ("control_response",
//                     with the line as its stdin), then answer as usual
// End of stdin ends the session with status 0.

#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::claude {

namespace {

using Json = nlohmann::ordered_json;

void emit(const Json& line) { std::cout << line.dump() << "\n" << std::flush; }

Json assistant(const std::string& text) {
  return Json{{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
}

std::string turn_text(const Json& line) {
  if (!line.is_object() || !line.contains("message")) return "";
  const Json& content = line["message"].value("content", Json());
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

}  // namespace

int stream_main(const std::vector<std::string>& args) {
  std::string session = "";
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--resume") session = args[i + 1];
  emit(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
  int asked = 0;
  for (std::string raw; std::getline(std::cin, raw);) {
    Json line = Json::parse(raw, nullptr, false);
    emit(Json{{"type", "user"}, {"message", line.is_object() ? line.value("message", Json()) : Json()}});
    const std::string text = turn_text(line);
    std::istringstream words(text);
    std::string cmd;
    words >> cmd;
    std::string reply = "reply to: " + text;
    if (cmd == "EXIT") {
      int code = 0;
      words >> code;
      return code;
    }
    if (cmd == "ERR") {
      std::string rest;
      std::getline(words >> std::ws, rest);
      std::cerr << rest << std::flush;
    } else if (cmd == "FLOOD") {
      long n = 0;
      words >> n;
      for (long i = 0; i < n; ++i) emit(assistant("flood " + std::to_string(i)));
    } else if (cmd == "BADUTF8") {
      std::cout << "{\"type\":\"assistant\",\"text\":\"\xff\xfe\"}\n" << std::flush;
    } else if (cmd == "TOOL") {
      std::string tool, path;
      words >> tool >> path;
      const char* key = tool == "Glob" ? "pattern" : tool == "Grep" ? "glob" : "file_path";
      const std::string id = "r" + std::to_string(++asked);
      emit(Json{{"type", "control_request"},
                {"request_id", id},
                {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", {{key, path}}}}}});
      std::string answer;
      if (!std::getline(std::cin, answer)) return 0;
      log_call("claude", {"control_response"}, answer);
      reply = "tool " + tool + " answered";
    }
    emit(assistant(reply));
    emit(Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply}});
  }
  return 0;
}

}  // namespace jiv::fakes::claude
