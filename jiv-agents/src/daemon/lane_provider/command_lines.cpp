/*
 * Builds the command lines that create or resume a session in each supported harness, and turns a
 * line of harness output into a `StreamEvent`. The two argv builders and the stream reader each
 * choose a branch by harness name. An argv starts from the words that `form` renders for a
 * capability, and the branch then adds permission flags, output flags and, for most harnesses, the
 * prompt. A capability that cannot be rendered becomes a `ProviderError`, while output that is not
 * understood is handed back whole as `Unparsed`.
 */
#include "daemon/lane_provider/command_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex_exec/codex_argv.h"
#include "drivers/pi/pi.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/codex_roots.h"
#include "harness/provider/provider.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::provider {

namespace {

using Argv = std::vector<std::string>;
using ArgvResult = Result<Argv, ProviderError>;

std::string word(const fs::path& p) { return text::utf8_lossy(p.string()); }

// Renders the embedded session words for one harness and capability. In the error text the
// underscores become hyphens, so `headless_create` is shown as `headless-create`.
ArgvResult form(std::string_view harness, std::string_view name, std::optional<std::string_view> sid) {
  auto r = harness_capabilities::render_session_argv(harness, name, sid);
  if (!r) {
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '_', '-');
    return Err(ProviderError{fmt::format("embedded {} {} capability: {}", harness, shown, r.error().message())});
  }
  return std::move(*r);
}

// An empty id counts as no id. The view points into the caller's string, which must outlive it.
std::optional<std::string_view> sid_of(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return std::string_view(*s);
}

void append(Argv& a, std::initializer_list<std::string> words) { a.insert(a.end(), words); }
void append(Argv& a, const Argv& words) { a.insert(a.end(), words.begin(), words.end()); }

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Puts the flags and prompt between the program word and the remaining contract words: {P, x, y}
// becomes P, the flags, then x and y. `contract` must hold at least one word, which both callers
// check first.
Argv gemini_line(const Argv& contract, const std::string& prompt, bool yolo) {
  Argv a{contract.front(), "--skip-trust", "-p", prompt, "--output-format", "json"};
  if (yolo)
    append(a, {"--yolo"});
  else
    append(a, {"--approval-mode", "default"});
  a.insert(a.end(), contract.begin() + 1, contract.end());
  return a;
}

// With `yolo` the sandbox is bypassed, so the sandbox mode, network setting and writable paths are
// left out. Without it the git, plan and cache paths are added as writable beside the workspace.
ArgvResult codex_create(const CreateRequest& r) {
  JIV_ASSIGN_OR_RETURN(Argv a, form("codex", "headless_create", std::nullopt));
  append(a, {"--json", "-C", word(r.cwd), "--skip-git-repo-check"});
  if (r.yolo)
    append(a, {"--dangerously-bypass-approvals-and-sandbox"});
  else
    append(a, {"--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true"});
  append(a, codex_ask::hook_trust_flag());
  if (!r.yolo) {
    append(a, codex_git_writable_args(r.cwd));
    append(a, codex_plan_writable_args(r.cwd));
    append(a, codex_cache_writable_args());
  }
  if (r.effort && !r.effort->empty()) append(a, {"-c", "model_reasoning_effort=" + *r.effort});
  // The `--` ends the options, so a prompt that begins with a dash is still read as the prompt.
  append(a, {"--", render_verb_seed(r.prompt, "codex")});
  return a;
}

// Unlike a create, this passes neither `-C` nor an effort setting, and the sandbox settings come
// from one helper as config arguments. The working directory serves only that helper, so with
// `yolo` it is not used.
ArgvResult codex_resume(const ResumeRequest& r) {
  JIV_ASSIGN_OR_RETURN(Argv a, form("codex", "headless_resume", r.session_id));
  append(a, {"--json", "--skip-git-repo-check"});
  if (r.yolo) append(a, {"--dangerously-bypass-approvals-and-sandbox"});
  append(a, codex_ask::hook_trust_flag());
  if (!r.yolo) append(a, codex_sandbox_config_args_resume(r.cwd));
  append(a, {"--", render_verb_seed(r.prompt, "codex")});
  return a;
}

// Gives nothing for a value that is no object, a missing key or a value that is no string. An
// empty result equals no literal, so callers can compare it with a type name directly.
std::optional<std::string> text_at(const json_text::Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

StreamEvent codex_event(std::string_view line) {
  const auto v = json_text::parse(text::trim(line));
  if (!v || !v->is_object()) return Unparsed{std::string(line)};
  const auto type = text_at(*v, "type");
  // A start without a `thread_id` falls out of the chain and ends as `Unparsed`, so no session
  // with an empty id is reported.
  if (type == "thread.started") {
    if (auto id = text_at(*v, "thread_id")) return SessionStarted{*id};
  } else if (type == "turn.completed") {
    // The completed turn brings no text here. The answer has come earlier as `AssistantText`, and
    // the latency is given as 0.
    return Completed{"", 0};
  } else if (type == "item.started" || type == "item.completed") {
    auto item = v->find("item");
    if (item != v->end() && item->is_object()) {
      // Started and completed items are treated alike, so a command that reports both gives two
      // `ToolUse` events. Other kinds of item fall through to `Unparsed`.
      const auto kind = text_at(*item, "type");
      if (kind == "agent_message") return AssistantText{text_at(*item, "text").value_or("")};
      if (kind == "command_execution") return ToolUse{"command_execution", *item};
      if (kind == "error") return StreamError{text_at(*item, "message").value_or("")};
    }
  }
  return Unparsed{std::string(line)};
}

// Looks for the first run of hex digits that is exactly eight long and has no capitals, and takes
// it as the session id. In "backgrounded 1a2b3c4d" the runs "bac", "d" and "ded" are too short,
// and "1a2b3c4d" is returned. Eight plain digits match as well, so a date written without
// separators before the id would be taken instead.
StreamEvent claude_event(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!hex(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && hex(line[j])) ++j;
    const std::string_view run = line.substr(i, j - i);
    if (run.size() == 8 && std::none_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
      return SessionStarted{std::string(run)};
    // Jumps past the whole run, so eight digits inside a longer run are not mistaken for an id.
    i = j;
  }
  return Unparsed{std::string(line)};
}

StreamEvent gemini_event(std::string_view line) {
  const auto v = json_text::parse(text::trim(line));
  if (!v || !v->is_object()) return Unparsed{std::string(line)};
  // A response is looked for before a session id, so an object with both is a completion and its
  // id is not reported. An empty response text still completes.
  if (auto response = text_at(*v, "response")) {
    std::uint64_t latency = 0;
    if (auto stats = v->find("stats"); stats != v->end() && stats->is_object())
      if (auto models = stats->find("models"); models != stats->end() && models->is_object())
        for (const auto& m : *models) {
          if (!m.is_object()) continue;
          auto api = m.find("api");
          if (api == m.end() || !api->is_object()) continue;
          auto ms = api->find("totalLatencyMs");
          if (ms == api->end() || !ms->is_number_integer()) continue;
          // The unsigned test comes first so that large values are not read as signed. Negative
          // numbers are left out, since they would wrap to huge ones in the unsigned sum.
          if (ms->is_number_unsigned() || ms->get<std::int64_t>() >= 0) latency += ms->get<std::uint64_t>();
        }
    return Completed{*response, latency};
  }
  if (auto sid = text_at(*v, "session_id")) return SessionStarted{*sid};
  return Unparsed{std::string(line)};
}

StreamEvent zcode_event(std::string_view line) {
  const auto v = json_text::parse(text::trim(line));
  if (v && text_at(*v, "type") == "result")
    if (auto response = text_at(*v, "response")) return Completed{*response, 0};
  return Unparsed{std::string(line)};
}

// For output without structure, each line that is not blank is a completion of its own, with its
// spaces kept. An answer of three such lines gives three events.
StreamEvent plain_text_event(std::string_view line) {
  if (text::trim(line).empty()) return Unparsed{std::string(line)};
  return Completed{std::string(line), 0};
}

}  // namespace

// Provider and model can be set through the environment, and the literals are the fallback. The
// prompt must come last, directly after `--print`.
std::vector<std::string> pi_run_tail(std::string_view prompt) {
  return {"--provider", pi::env_or("JIV_PI_PROVIDER", "openai-codex"), "--model", pi::env_or("JIV_PI_MODEL", "gpt-5.5"),
          "--print", std::string(prompt)};
}

// Returns no error: if the capability cannot be rendered, the plain `claude -p --resume` line
// stands in. The line carries no prompt, because with stream-json input the messages arrive on
// standard input.
std::vector<std::string> claude_stream_json_resume_argv(const std::string& session_id) {
  auto r = harness_capabilities::render_session_argv("claude", "headless_resume", session_id);
  Argv a = r ? std::move(*r) : Argv{"claude", "-p", "--resume", session_id};
  append(a, {"--input-format", "stream-json", "--output-format", "stream-json", "--include-partial-messages",
             "--replay-user-messages"});
  return a;
}

// Accepts a version 4 UUID in the 8-4-4-4-12 form, in either letter case. `pos` stands at 8, 13,
// 18, 23 and 36 after the five groups, each later group stepping over its hyphen first.
bool is_chat_id(std::string_view id) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g) {
      if (pos >= id.size() || id[pos] != '-') return false;
      ++pos;
    }
    // Without this test `substr` would return a shorter group that could still pass as all hex, or
    // an empty one whose `front` must not be read.
    if (id.size() < pos + kGroups[g]) return false;
    const std::string_view group = id.substr(pos, kGroups[g]);
    if (!std::all_of(group.begin(), group.end(), hex)) return false;
    // The third group begins with the version digit 4, and the fourth with the variant digit 8, 9,
    // a or b.
    if (g == 2 && group.front() != '4') return false;
    if (g == 3 && std::string_view("89abAB").find(group.front()) == std::string_view::npos) return false;
    pos += kGroups[g];
  }
  // Anything left after the last group makes the id invalid.
  return pos == id.size();
}

// Gives nothing for a valid id and an explanation otherwise. Eight hex digits are tested before
// the full form so that someone who passed a session handle is told so and does not get the
// general message.
std::optional<std::string> chat_id_error(std::string_view id) {
  if (id.empty()) return std::string("cursor-agent chat id is empty; pass the full UUID that `cursor-agent create-chat` returned.");
  if (id.size() == 8 && std::all_of(id.begin(), id.end(), hex))
    return fmt::format(
        "cursor-agent chat id '{}' is 8 hex characters, which is an jiv session handle, not a chat id.\nPass the full "
        "UUID that `cursor-agent create-chat` returned.",
        id);
  if (is_chat_id(id)) return std::nullopt;
  return fmt::format("cursor-agent chat id {} is not a full UUIDv4 returned by `cursor-agent create-chat`.",
                     text::debug_quoted(id));
}

Result<std::vector<std::string>, ProviderError> attach_argv(std::string_view id) {
  if (auto e = chat_id_error(id)) return Err(ProviderError{*e});
  return form("cursor-agent", "interactive_resume", id);
}

// The session id is optional in general, and each branch decides whether it can do without one:
// grok and cursor-agent refuse, while codex does not pass it on at all.
Result<std::vector<std::string>, ProviderError> harness_create_argv(std::string_view h, const CreateRequest& r) {
  const auto sid = sid_of(r.session_id);
  if (h == "codex") return codex_create(r);
  if (h == "claude") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "interactive_create", sid));
    append(a, {"--bg", "--name", r.name, "--", render_verb_seed(r.prompt, "claude")});
    return a;
  }
  if (h == "gemini") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_create", sid));
    // `gemini_line` reads the first word, so an empty rendering has to stop here.
    if (a.empty()) return Err(ProviderError{"embedded gemini headless-create capability: no words"});
    return gemini_line(a, r.prompt, r.yolo);
  }
  if (h == "agy") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_create", sid));
    append(a, {"--dangerously-skip-permissions", "-p", r.prompt});
    return a;
  }
  if (h == "opencode") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_create", sid));
    append(a, {"--dangerously-skip-permissions"});
    append(a, opencode_run_tail(r.prompt));
    return a;
  }
  if (h == "pi") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_create", sid));
    append(a, pi_run_tail(r.prompt));
    return a;
  }
  if (h == "grok") {
    if (!sid) return Err(ProviderError{"grok create requires a caller-assigned session uuid"});
    // The prompt is not part of this line, nor of the cursor-agent line below. Both start an
    // interactive session.
    return form(h, "interactive_create", sid);
  }
  if (h == "cursor-agent") {
    if (!sid) return Err(ProviderError{"cursor-agent create requires a full chat id"});
    // Checked before rendering, so a session handle or a cut-off id never reaches the command
    // line.
    if (auto e = chat_id_error(*sid)) return Err(ProviderError{*e});
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "interactive_create", sid));
    if (auto model = env::var("JIV_CURSOR_AGENT_MODEL"); model && !model->empty()) append(a, {"--model", *model});
    return a;
  }
  if (h == "zcode" || h == "jivane") return form(h, "headless_create", sid);
  return Err(ProviderError{fmt::format("{} has no create command line", h)});
}

// The session id is required here and is passed on as given. Only the cursor-agent branch checks
// its form, through `attach_argv`.
Result<std::vector<std::string>, ProviderError> harness_resume_argv(std::string_view h, const ResumeRequest& r) {
  const std::string_view sid = r.session_id;
  if (h == "codex") return codex_resume(r);
  if (h == "claude") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_resume", sid));
    append(a, {"--", render_verb_seed(r.prompt, "claude")});
    return a;
  }
  if (h == "gemini") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_resume", sid));
    if (a.empty()) return Err(ProviderError{"embedded gemini headless-resume capability: no words"});
    return gemini_line(a, r.prompt, r.yolo);
  }
  if (h == "agy") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_resume", sid));
    if (a.empty()) return Err(ProviderError{"embedded agy headless-resume capability: no words"});
    // The flag goes directly behind the program word, ahead of the rendered resume words, and the
    // prompt is added at the end.
    a.insert(a.begin() + 1, "--dangerously-skip-permissions");
    append(a, {"-p", r.prompt});
    return a;
  }
  if (h == "opencode") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_resume", sid));
    // The flag is inserted at index 2, behind the first two words. With fewer words that position
    // would lie past the end of the vector.
    if (a.size() < 2) return Err(ProviderError{"embedded opencode headless-resume capability: too few words"});
    a.insert(a.begin() + 2, "--dangerously-skip-permissions");
    append(a, opencode_run_tail(r.prompt));
    return a;
  }
  if (h == "pi") {
    JIV_ASSIGN_OR_RETURN(Argv a, form(h, "headless_resume", sid));
    append(a, pi_run_tail(r.prompt));
    return a;
  }
  if (h == "grok") return form(h, "interactive_resume", sid);
  if (h == "cursor-agent") {
    // Shares the checked interactive line with attaching. The prompt behind `--` is the only
    // difference.
    JIV_ASSIGN_OR_RETURN(Argv a, attach_argv(sid));
    append(a, {"--", r.prompt});
    return a;
  }
  if (h == "zcode" || h == "jivane") return form(h, "headless_resume", sid);
  return Err(ProviderError{fmt::format("{} has no resume command line", h)});
}

// A name without a branch of its own, such as agy or pi, is read as plain text. For jivane no line
// is interpreted, and each comes back as `Unparsed`.
StreamEvent harness_stream_event(std::string_view h, std::string_view line) {
  if (h == "codex") return codex_event(line);
  if (h == "claude") return claude_event(line);
  if (h == "gemini") return gemini_event(line);
  if (h == "zcode") return zcode_event(line);
  if (h == "jivane") return Unparsed{std::string(line)};
  return plain_text_event(line);
}

}  // namespace jiv::provider
