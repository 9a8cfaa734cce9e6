/*
 * Converts between the guard's path rules and the texts around them: it brings an agy payload into
 * the Claude form, picks the write targets out of a tool call, words the refusal and reads
 * transcripts for signs of a subagent. `read_denied` judges no path itself but asks the `permit`
 * it is given, using `patch_targets` to find the files of a patch. The functions share no state.
 */
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/tail/tail.h"
#include "base/text/text.h"
#include "hooks/core/payload.h"
#include "hooks/lead_guard/lead_guard.h"

namespace jiv::lead_guard_wire {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// 256 KiB; a call opened before this window is not seen.
constexpr size_t kTranscriptTail = 262144;

// The tool call left open at the end of a transcript: a tool use no result answers.
std::optional<std::string> trailing_open_call(std::string_view tail) {
  std::vector<std::pair<std::string, std::string>> uses;  // id, name
  std::set<std::string> answered;
  while (!tail.empty()) {
    auto nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    // `npos + 1` wraps to 0, so without this test the last line would be read forever.
    tail = nl == std::string_view::npos ? std::string_view{} : tail.substr(nl + 1);
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto msg = row->find("message");
    if (msg == row->end() || !msg->is_object()) continue;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) continue;
    for (const auto& item : *content) {
      std::string type = hook::str_field(item, "type");
      if (type == "tool_use") uses.emplace_back(hook::str_field(item, "id"), hook::str_field(item, "name"));
      if (type == "tool_result") answered.insert(hook::str_field(item, "tool_use_id"));
    }
  }
  for (auto it = uses.rbegin(); it != uses.rend(); ++it)
    if (!answered.count(it->first)) return it->second;
  return std::nullopt;
}

}  // namespace

Json agy_to_claude(const Json& payload) {
  if (!payload.is_object()) return Json();
  // `[]` on a const object requires the key to exist, so `contains` must come first.
  Json call = payload.contains("toolCall") ? payload["toolCall"] : Json();
  std::string name = hook::str_field(call, "name");
  Json args = call.is_object() && call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();
  // A `file_path` already present wins. Otherwise the first of these keys that holds a string is
  // copied, and the original key stays.
  if (!args.contains("file_path"))
    for (const char* k : {"FilePath", "AbsPath", "TargetFile", "Path", "FileName"})
      if (args.contains(k) && args[k].is_string()) {
        args["file_path"] = args[k];
        break;
      }
  if (!args.contains("command") && args.contains("CommandLine") && args["CommandLine"].is_string())
    args["command"] = args["CommandLine"];
  // A name not in this list is passed on unchanged.
  if (name == "write_blob")
    name = "Write";
  else if (name == "run_command")
    name = "Bash";
  else if (name == "file_change")
    name = "Edit";
  else if (name == "edit_notebook")
    name = "NotebookEdit";
  Json out = Json::object();
  out["tool_name"] = name;
  out["tool_input"] = std::move(args);
  // Without a conversation the id is null, whereas a missing workspace leaves `cwd` an empty
  // string.
  out["session_id"] = payload.contains("conversationId") ? payload["conversationId"] : Json();
  std::string cwd;
  if (auto w = payload.find("workspacePaths");
      w != payload.end() && w->is_array() && !w->empty() && (*w)[0].is_string())
    cwd = (*w)[0].get<std::string>();
  out["cwd"] = cwd;
  return out;
}

// A header counts only at the very start of a line. A move yields both its old and its new path,
// so both get judged.
std::vector<std::string> patch_targets(std::string_view command) {
  std::vector<std::string> out;
  while (!command.empty()) {
    auto nl = command.find('\n');
    std::string_view line = command.substr(0, nl);
    command = nl == std::string_view::npos ? std::string_view{} : command.substr(nl + 1);
    for (std::string_view p : {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
      if (line.substr(0, p.size()) != p) continue;
      std::string_view rest = line.substr(p.size());
      while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      if (!rest.empty()) out.emplace_back(rest);
      break;
    }
  }
  return out;
}

std::optional<std::string> read_denied(std::string_view tool, const Json& input, const std::vector<std::string>& bash,
                                       const std::function<bool(std::string_view)>& permit) {
  // For Bash the caller has already extracted the targets, and `input` is not read.
  if (tool == "Bash") {
    for (const auto& t : bash)
      if (!permit(t)) return t;
    return std::nullopt;
  }
  std::string file;
  if (input.is_object() && input.contains("file_path"))
    file = hook::str_field(input, "file_path");
  else
    file = hook::str_field(input, "notebook_path");
  // A file path settles the call; a patch text is looked at only when there is none.
  if (!file.empty()) return permit(file) ? std::nullopt : std::optional<std::string>(file);
  std::string cmd = hook::str_field(input, "command");
  if (cmd.find("*** Begin Patch") == std::string::npos) return std::nullopt;
  for (const auto& t : patch_targets(cmd))
    if (!permit(t)) return t;
  return std::nullopt;
}

std::string deny_text(std::string_view target, const fs::path& root) {
  return "lead-delegation-guard: write target '" + std::string(target) + "' is inside the repo (" + root.string() +
         "), and a promoted session does not write SOURCE.\nA lead operates the machine and does not author it: "
         "deploy and repair verbs (jiv config plugin install, jiv doctor update) run, build output and everything "
         "outside the repo allow, repo source does not. Delegate the edit or escalate. An operator can list an "
         "in-repo path in config.lead.write_roots.\n";
}

bool is_subagent_transcript(std::string_view transcript, std::string_view session) {
  // An empty session must be ruled out: the directory above `subagents/a.jsonl` has an empty name
  // and would match it.
  if (session.empty() || transcript.empty()) return false;
  fs::path dir = fs::path(std::string(transcript)).parent_path();
  return dir.filename() == "subagents" && dir.parent_path().filename() == std::string(session);
}

bool transcript_is_open_spawn(std::string_view transcript) {
  if (transcript.empty()) return false;
  // Whole lines only, so a record the window cut is never read as the last call.
  const std::string tail = tail::tail_bytes(std::string(transcript), kTranscriptTail);
  if (!text::valid_utf8(tail)) return false;
  auto open = trailing_open_call(tail);
  // Only the latest unanswered call counts, so an open Bash after an open Task gives false.
  return open && (*open == "Task" || *open == "Agent");
}

}  // namespace jiv::lead_guard_wire
