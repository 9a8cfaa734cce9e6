/*
 * Decides which permission flags a launch carries and builds the agy command line that uses them.
 * keeper_posture tries a named mode first, then a bypass the harness contract marks as always on,
 * then yolo, and otherwise adds no flags. agy_mint_argv takes that posture for the thread lane and
 * adds model and effort. Refusals are returned as values, and a caller gets either a full result
 * or the reason.
 */
#include "drivers/agy/agy_launch.h"

#include "base/text/text.h"
#include "drivers/codex/codex_posture.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::agy_launch {

namespace {

struct Bypass {
  std::string token;  ///< empty when the row names none
  bool always = false;
};

// A broken or missing contract row is not a refusal: the lane falls back to no bypass.
Bypass bypass_of(std::string_view harness) {
  // Each step may find nothing: no contract, no row, no keeper section or an empty flag. All of
  // them give an empty token, which keeper_posture reads as no bypass.
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return {};
  auto row = contract->get().capabilities(harness);
  if (!row || !row->get().keeper || row->get().keeper->bypass_flag.empty()) return {};
  return {row->get().keeper->bypass_flag, row->get().keeper->bypass_always};
}

}  // namespace

Result<Posture, Refusal> keeper_posture(std::string_view harness, std::string_view lane,
                                        std::optional<std::string_view> permission_mode, bool yolo) {
  // A mode of blanks only trims to empty and counts as not given, so it does not clash with yolo.
  std::string mode = permission_mode ? std::string(text::trim(*permission_mode, text::Blanks::Unicode)) : std::string();
  Bypass bypass = bypass_of(harness);
  if (!mode.empty()) {
    // "skip" is the bypass spelled as a mode, so yolo agrees with it.
    if (yolo && mode != "skip")
      return Err(Refusal{"spawn carries both --yolo and permission_mode " + text::debug_quoted(mode) +
                         " (they are mutually exclusive); pass one"});
    auto tokens = codex_posture::permission_pane_tokens(harness, mode);
    if (!tokens) return Err(Refusal{tokens.error().text});
    std::string note;
    // Nobody is at a keeper-held agy screen to answer a prompt until a view attaches.
    if (harness == "agy" && lane == "thread" && mode != "skip")
      note = "approval prompts are unanswerable on the agy thread lane until a view is attached";
    return Posture{std::move(*tokens), mode, "permission_mode", std::move(note)};
  }
  // Tested before yolo, so for such a harness yolo changes nothing: the source stays
  // "lane-default" either way.
  if (!bypass.token.empty() && bypass.always) {
    std::string note;
    if (harness == "agy")
      note = "agy " + std::string(lane) +
             " runs with --dangerously-skip-permissions by default because nobody can answer an approval prompt; "
             "pass --permission-mode accept-edits|plan|sandbox|default to choose";
    return Posture{{bypass.token}, "bypass", "lane-default", std::move(note)};
  }
  if (!bypass.token.empty() && yolo) return Posture{{bypass.token}, "bypass", "yolo", ""};
  return Posture{{}, "default", "lane-default", ""};
}

Result<std::vector<std::string>, Refusal> agy_mint_argv(std::optional<std::string_view> model,
                                                        std::optional<std::string_view> effort,
                                                        std::optional<std::string_view> permission_mode, bool yolo) {
  JIV_ASSIGN_OR_RETURN(auto posture, keeper_posture("agy", "thread", permission_mode, yolo));
  std::vector<std::string> argv = {"agy", "-p", "Reply with exactly: OK", "--output-format", "stream-json"};
  argv.insert(argv.end(), posture.tokens.begin(), posture.tokens.end());
  // A missing or blank value drops the flag too, since a flag left alone would take the next
  // argument as its value.
  auto add = [&](const char* flag, std::optional<std::string_view> value) {
    if (!value) return;
    std::string_view v = text::trim(*value, text::Blanks::Unicode);
    if (v.empty()) return;
    argv.emplace_back(flag);
    argv.emplace_back(v);
  };
  add("--model", model);
  add("--effort", effort);
  return argv;
}

}  // namespace jiv::agy_launch
