#include "drivers/claude_bg/claude_resume.h"

#include <cstdio>
#include <filesystem>

#include "base/text/text.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/messaging.h"
#include "drivers/claude_bg/bg_ask.h"
#include "harness/capabilities/harness_capabilities.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"

namespace jiv::claude_resume {
namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(const Json& row, const char* key) { return std::string(text::trim(text_of(row, key))); }

std::string session_of(const Json& row) {
  std::string s = trimmed(row, "claude_session_uuid");
  return s.empty() ? trimmed(row, "harness_session_id") : s;
}

bool socket_answers(const claude_ask::ClaudeHome& home, const std::string& short_id) {
  if (short_id.empty()) return false;
  auto loc = claude_ask::locate_session(home, short_id);
  return loc && claude_ask::liveness_probe(loc->messaging_socket_path.string());
}

std::optional<std::vector<std::string>> render(const char* form, std::optional<std::string_view> sid,
                                               std::optional<std::string_view> short_id) {
  auto r = harness_capabilities::render_session_argv_with_ids("claude", form, sid, short_id);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void say(const std::string& line) { std::fprintf(stderr, "jiv agents resume: %s\n", line.c_str()); }

int no_session(const std::string& name) {
  say(name + " has no session id recorded; nothing to resume.");
  return 13;
}

}  // namespace

std::variant<ResumePlan, int> claude_resume_argv(const claude_ask::ClaudeHome& home, const Json& row,
                                                 const std::string& name, const TruthState& truth) {
  const std::string sid = session_of(row), short_id = text_of(row, "short_id");
  const bool uuid = identity::is_uuid_shaped(sid);
  const bool answered = socket_answers(home, short_id);
  std::optional<std::string> word;
  if (!answered && !sid.empty() && truth) word = truth(sid);
  const bool live = answered || word == "working" || word == "watching" || word == "your-move";
  const bool finished = !answered && (word == "done" || word == "stalled");

  if (text_of(row, "substrate") == "thread" && !short_id.empty() && !answered) {
    std::error_code ec;
    if (fs::exists(home.jobs_dir_for(short_id) / "state.json", ec)) {
      if (uuid) {
        say(name +
            " is a thread worker whose job socket is down - re-seating it on the thread substrate (claude "
            "respawn, same session id)");
        auto argv = render("interactive_resume", sid, std::nullopt);
        if (!argv) return 13;
        return ResumePlan{*argv, sid};
      }
      if (!live) return no_session(name);
    }
  }
  if (!short_id.empty() && live) {
    say(name + " is live");
    auto argv = render("interactive_attach", std::nullopt, short_id);
    if (!argv) return 13;
    return ResumePlan{*argv, std::nullopt};
  }
  if (finished) {
    if (!uuid) return no_session(name);
    auto argv = render("interactive_resume", sid, std::nullopt);
    if (!argv) return 13;
    std::string settings = trimmed(row, "route_settings_path");
    if (!settings.empty()) {
      std::optional<std::string> reason;
      auto text = safe_read::read_regular(settings, 1 << 20);
      std::optional<Json> doc;
      if (text) doc = json_text::parse(*text);
      if (!doc) {
        reason = "cannot be read as a route settings file";
      } else {
        bool usable = false;
        auto env = doc->find("env");
        if (doc->is_object() && env != doc->end() && env->is_object())
          for (const auto& [k, v] : env->items()) usable = usable || (v.is_string() && !v.get<std::string>().empty());
        if (!usable) reason = "records no route";
      }
      if (reason) {
        say(name + " was launched on the route recorded at " + settings + ", and it " + *reason +
            "; refusing to relaunch it on the default account. Re-spawn with an explicit --route/-P to choose one.");
        return 13;
      }
      say("restoring recorded route from " + settings);
      argv->insert(argv->begin() + 1, {"--settings", settings});
    }
    say(name + " has exited - resuming in your terminal");
    return ResumePlan{*argv, sid};
  }
  if (!uuid) return no_session(name);
  if (live) {
    say(name +
        " is live but has no attach short_id (a pane worker); it is already running - drive it via its mux session, "
        "or re-spawn with `jiv agents spawn`.");
    return 13;
  }
  say(name + " liveness is inconclusive; refusing to open a second writer. Run 'jiv agents truth " + sid + "'.");
  return 13;
}

std::optional<std::string> claude_attach_pointer(const claude_ask::ClaudeHome& home, const Json& row,
                                                 const std::string& name, const TruthState& truth) {
  const std::string sid = session_of(row), short_id = text_of(row, "short_id");
  if (short_id.empty() || !identity::is_uuid_shaped(sid)) return std::nullopt;
  if (socket_answers(home, short_id)) return std::nullopt;
  auto word = truth ? truth(sid) : std::nullopt;
  if (word != "done" && word != "stalled") return std::nullopt;
  return name + " has exited - jiv agents resume " + name + " (continue it in your terminal)\nor: jiv agents spawn " +
         name + " --resume " + sid + " --substrate thread (detached worker)";
}

}  // namespace jiv::claude_resume
