/*
 * Turns one JSON request into one `reconcile` call on the questions journal and prints the answer
 * as a line of JSON. Each refusal goes to the error stream with status 2; help and a completed
 * request return 0. Arguments are judged before the reader is called, so a wrong invocation does
 * not wait on standard input.
 */
#include "feed/fleet_task/door.h"

#include <ostream>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "feed/fleet_task/fleet_task.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::fleet_task {

namespace {

using Json = json_text::Json;

// A member that is absent or not a string reads as empty, so the two cases look alike to
// `reconcile`.
std::string member_text(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int run_door(const std::vector<std::string>& args, const RequestReader& read, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    // Help wins wherever it stands among the arguments, even beside unexpected ones.
    for (const auto& a : args)
      if (a == "--help" || a == "-h") {
        out << "usage: jiv-agents fleet-task (one JSON request on stdin: op=reconcile)\n";
        return 0;
      }
    err << "jiv-agents fleet-task: unexpected arguments; the request rides stdin\n";
    return 2;
  }
  auto text = read();
  // Bytes that are not UTF-8 are no text to read a request from.
  if (!text || !text::valid_utf8(*text)) {
    err << "jiv-agents fleet-task: could not read stdin\n";
    return 2;
  }
  auto parsed = json_text::parse(*text);
  if (!parsed) {
    err << "jiv-agents fleet-task: bad request\n";
    return 2;
  }
  // A request of another shape is one without members.
  const Json request = parsed->is_object() ? *parsed : Json::object();
  const std::string op = member_text(request, "op");
  if (op != "reconcile") {
    // The op is quoted because it comes from the request; a missing one shows as an empty quoted
    // string.
    err << "jiv-agents fleet-task: unknown op " << json_text::quote(op, false) << "; expected reconcile\n";
    return 2;
  }
  const auto empty = request.find("empty");
  const auto journal = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  // Only a JSON `true` counts as empty. A request with "empty": 1 or "empty": "true" is handled as
  // one that reports a task.
  auto done = reconcile(journal, member_text(request, "lane"), member_text(request, "key"),
                        member_text(request, "cwd"), member_text(request, "text"), member_text(request, "run"),
                        empty != request.end() && empty->is_boolean() && empty->get<bool>());
  if (!done) {
    err << "jiv-agents fleet-task: " << done.error() << "\n";
    return 2;
  }
  out << json_text::compact_dumps(Json{{"outcome", done->outcome}, {"id", done->id}}, false) << "\n";
  return 0;
}

int run_door(const std::vector<std::string>& args) {
  return run_door(args, [] { return safe_read::read_request("could not read stdin"); }, std_streams::out(),
                  std_streams::err());
}

}  // namespace jiv::fleet_task
