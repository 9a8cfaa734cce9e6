/*
 * Decides where a spawned worker goes and checks that the request makes sense there. The functions
 * share no state: they read loosely typed JSON params, where a member of the wrong type mostly
 * counts as absent, and report problems as text, with an empty optional meaning success. Default
 * choice, flag validation and interactive defaults work on the request itself. The portal step
 * runs a separate `jiv mux thread` command and needs a worker that is already live.
 */
#include "spawn/dispatch/placement.h"

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"
#include "spawn/dispatch/programs.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::spawn_placement {

namespace {

// The placement run waits on the mux server, which answers at once or not at all.
constexpr uint64_t kPlacementTimeoutSecs = 60;

// The pointer refers into `params`, so it holds only while that object is unchanged. A member set
// to JSON null still gives a non-null pointer, which is how callers tell "present" from "absent".
const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& params, const char* key) {
  const Json* v = member(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A portal index counts only as a non-negative whole number.
std::optional<uint64_t> portal_of(const Json& params) {
  const Json* v = member(params, "portal");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Integers built from a signed C++ value are stored as signed even when positive, so they need
  // this second test. -1, 2.5 and "3" all fall through and count as no portal.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

Result<std::string, std::string> mint_jiv_id_text() {
  auto minted = identity::mint_jiv_id();
  if (!minted) return Err(minted.error().message());
  return *minted;
}

}  // namespace

std::string default_substrate(const Json& params) {
  // A provider that is missing or not a string is treated as codex, so {"provider": 3} yields
  // "thread".
  std::string provider = text_of(params, "provider").value_or("codex");
  return provider == "codex" || provider == "opencode" || provider == "claude" ? "thread" : "pane";
}

bool spawn_needs_python_seam(const Json& params) {
  // Only the operator may skip the front end's defaults; an agent never bypasses them.
  if (spawn_gate::operator_bypass()) return false;
  // Presence alone decides: `defaults_applied` set to null or false still counts as applied.
  return member(params, "defaults_applied") == nullptr;
}

// The checks run in a fixed order and the first failure is the one reported. Blank names and a
// misplaced portal come first, then whether the substrate can take placement at all, and only then
// the values of split and tab.
std::optional<std::string> validate_spawn_placement(const Json& params, const std::string& substrate) {
  auto squad = text_of(params, "squad"), split = text_of(params, "split"), at = text_of(params, "at"),
       tab = text_of(params, "tab");
  auto portal = portal_of(params);
  const bool thread = substrate == "bg";
  if (squad && blank(*squad)) return "--workspace/-s needs a nonblank workspace name";
  if (portal && !thread)
    return "--portal applies only to --substrate thread; a pane hosts its own geometry and headless hosts no "
           "session at all";
  if (at && thread) return "--at applies only to --substrate pane (a thread has no calling pane)";
  // From here on some placement flag is present. A thread with only a portal leaves here without a
  // refusal.
  if (!squad && !split && !at && !tab) return std::nullopt;
  if (thread && !portal)
    return "--workspace/-s, --split/-x, and --tab on --substrate thread need --portal N: a thread hosts no pane "
           "until a portal opens one, so the placement has nothing to place";
  if (!thread && substrate != "pane")
    return "--workspace/-s, --split/-x, --at, and --tab apply only to --substrate pane (bg/headless have no pane "
           "geometry)";
  if (split && *split != "up" && *split != "right" && *split != "left" && *split != "down")
    return "--split/-x must be left, right, up, or down (got " + text::debug_quoted(*split) + ")";
  if (tab && blank(*tab)) return "--tab needs a nonblank selector or pane-group name";
  return std::nullopt;
}

// Changes `params` in place and returns error text only when minting fails. By then host_mode and
// mode are already written and stay so; just session_id is missing.
std::optional<std::string> apply_interactive_defaults(Json& params, const MintId& mint) {
  params["host_mode"] = "interactive";
  // A missing provider stops here too, since the codex fallback of default_substrate is not
  // applied.
  if (text_of(params, "provider") != std::optional<std::string>("claude")) return std::nullopt;
  // Tests for presence, not for text, so a mode the caller supplied is kept whatever its type.
  if (!params.contains("mode")) params["mode"] = "interactive";
  // A Claude pane session is resumable only under an id jiv knows, so one is minted
  // up front unless the caller brings or resumes one.
  if (text_of(params, "mode") == std::optional<std::string>("interactive") && !params.contains("session_id") &&
      !params.contains("resume_id")) {
    // An empty `mint` selects the real id source; a caller passes its own to get predictable ids.
    Result<std::string, std::string> id = mint ? mint() : mint_jiv_id_text();
    if (!id) return id.error();
    params["session_id"] = *id;
  }
  return std::nullopt;
}

std::optional<std::string> place_thread_portal_after_spawn(const Json& params, const std::string& name) {
  auto portal = portal_of(params);
  if (!portal) return std::nullopt;
  const std::string n = std::to_string(*portal);
  auto from = text_of(params, "from");
  // The word "current" is accepted with blanks around it, so " current " takes the calling-pane
  // path below.
  const bool from_current = from && text::trim(*from) == "current";
  std::vector<std::string> args = {"mux", "thread", name, "--portal", n};
  const std::pair<const char*, const char*> flags[] = {
      {"--workspace", "squad"}, {"--split", "split"}, {"--at", "at"}, {"--tab", "tab"}, {"--from", "from"}};
  for (auto [flag, key] : flags) {
    // "current" means nothing outside this process's own pane, so it is left out here and replaced
    // by an explicit --at further down.
    if (from_current && std::string_view(key) == "from") continue;
    auto v = text_of(params, key);
    // Empty strings count as not given, so {"split": ""} adds no flag at all.
    if (v && !v->empty()) args.insert(args.end(), {flag, *v});
  }
  if (from_current) {
    auto pane = env::var("JIV_PANE");
    std::optional<uint64_t> id;
    if (pane && text::valid_utf8(*pane)) {
      // For JIV_PANE " %12 " the trim leaves "%12", dropping the percent sign leaves "12", and the
      // id is 12. A bare "%" leaves nothing to parse and ends in the error below.
      std::string_view p = text::trim(*pane);
      while (!p.empty() && p.front() == '%') p.remove_prefix(1);
      id = text::parse_decimal<uint64_t>(p);
    }
    if (!id)
      return std::string(
          "--from current needs a calling pane; run the spawn inside a mux pane (JIV_PANE unset) or name the cell: "
          "`--from portal N` / `--from <worker>`");
    args.insert(args.end(), {"--at", std::to_string(*id)});
  }
  // The spawn has already succeeded at this point, so the message carries the command that repeats
  // only the placement.
  auto failed = [&](const std::string& detail) {
    return "portal " + n + " placement failed: " + detail + " (the worker is live; place it with 'jiv mux thread " +
           name + " --portal " + n + "')";
  };
  auto run =
      bounded_cmd::output_with_timeout_result(bounded_cmd::Command(scrape::jiv_bin(), args), kPlacementTimeoutSecs);
  if (!run) return failed(run.error().message());
  if (run->success()) {
    if (!run->out.empty()) std::fputs(text::utf8_lossy(run->out).c_str(), stdout);
    return std::nullopt;
  }
  // Stderr is preferred and stdout is used only when stderr is empty. The std::string copies the
  // trimmed text before the temporary it views is destroyed.
  std::string detail(text::trim(text::utf8_lossy(!run->err.empty() ? run->err : run->out)));
  return failed(detail.empty() ? "no output" : detail);
}

}  // namespace jiv::spawn_placement
