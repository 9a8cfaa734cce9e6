/*
 * Asks the grok program which plugins it has loaded, sorts the answer into four outcomes and words
 * each as a receipt. The JSON report is narrowed to enabled plugins with hooks under two accepted
 * names, and the location of each then decides between reachable and untrusted. Any failure to get
 * a usable report ends as unknown with a detail, so it is not mistaken for an absent plugin.
 * Replacing the plugin link is a separate operation that shares no state with the query.
 */
#include "install/plugin_install/grok.h"

#include <unistd.h>

#include <atomic>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/grok/grok_store.h"
#include "install/plugin_install/internal/child_bound.h"
#include "install/plugin_install/user_file.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

std::atomic<uint64_t> g_grok_bound{kGrokInspectBoundSecs};

GrokReachability unknown(std::string detail) { return {GrokReachability::Kind::Unknown, std::move(detail)}; }

// Works on the text alone: nothing is looked up on disk and links are not followed.
// "/h/plugins/../other" becomes "/h/other", so it no longer seems to lie under "/h/plugins".
fs::path lexical_normal(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part == ".") continue;
    if (part == "..") {
      // A bare root has no file name, so ".." there is dropped and the path stays at the root.
      if (out.has_filename())
        out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// A field that is missing or of the wrong type rules the entry out, just as a false one does.
bool is_candidate(const json_text::Json& e) {
  if (!e.is_object()) return false;
  auto name = e.find("name");
  if (name == e.end() || !name->is_string() || (*name != "jivane" && *name != "jiv")) return false;
  auto enabled = e.find("enabled");
  if (enabled == e.end() || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  auto provides = e.find("provides");
  if (provides == e.end() || !provides->is_object()) return false;
  auto hooks = provides->find("hooks");
  return hooks != provides->end() && hooks->is_boolean() && hooks->get<bool>();
}

}  // namespace

namespace testing {
GrokBoundScope::GrokBoundScope(uint64_t secs) { g_grok_bound = secs; }
GrokBoundScope::~GrokBoundScope() { g_grok_bound = kGrokInspectBoundSecs; }
}  // namespace testing

GrokReachability grok_reachability() {
  if (!bounded_cmd::search_env_path("grok")) return unknown("grok not found on PATH");
  bounded_cmd::Command cmd("grok", {"inspect", "--json"});
  // An empty optional removes the variable from the child's environment.
  cmd.env["GROK_SESSION_ID"] = std::nullopt;
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), g_grok_bound.load());
  // The start failure is tested first because the output may be read only when there is one.
  if (!r || r->timed_out || !r->success() || !text::valid_utf8(r->out))
    return unknown("grok inspect --json failed or timed out");
  auto doc = json_text::parse(r->out);
  if (!doc) return unknown("inspect output did not parse as JSON");
  // A document that is no object gets the end iterator here and is turned away by the next check.
  auto plugins = doc->is_object() ? doc->find("plugins") : doc->end();
  if (!doc->is_object() || plugins == doc->end() || !plugins->is_array())
    return unknown("inspect output has no plugins array");
  const fs::path home = grok_store::grok_home();
  const fs::path own[] = {lexical_normal(home / "plugins"), lexical_normal(home / "installed-plugins")};
  // Optional, so that a candidate kept with an empty path still differs from no candidate at all.
  std::optional<std::string> kept;
  for (const auto& e : *plugins) {
    if (!is_candidate(e)) continue;
    auto p = e.find("path");
    const std::string path = p != e.end() && p->is_string() ? p->get<std::string>() : std::string();
    const fs::path normal = lexical_normal(path);
    // One plugin in grok's own directories settles the answer, even after others from elsewhere.
    // The order of the list matters only for which outside path is reported: the first.
    if (path_within(normal, own[0]) || path_within(normal, own[1])) return {GrokReachability::Kind::Reachable, path};
    if (!kept) kept = path;
  }
  if (kept) return {GrokReachability::Kind::Untrusted, *kept};
  return {GrokReachability::Kind::Absent, {}};
}

std::string grok_receipt_for(const GrokReachability& r) {
  switch (r.kind) {
    case GrokReachability::Kind::Reachable:
      return "reachable: " + r.text;
    case GrokReachability::Kind::Untrusted:
      return "untrusted: " + r.text +
             " (grok found jiv only through the Claude-compat scan and runs no hooks from an untrusted plugin; run: "
             "jiv config plugin install grok)";
    case GrokReachability::Kind::Absent:
      return "absent: no enabled jiv plugin with hooks";
    case GrokReachability::Kind::Unknown:
      break;
  }
  return "unknown: " + r.text;
}

std::string grok_status_receipt() { return grok_receipt_for(grok_reachability()); }

Result<void, std::string> swap_grok_symlink(const fs::path& plugin_dir, const fs::path& link, const fs::path& target) {
  const fs::path temp = plugin_dir / (".jiv.new-" + std::to_string(::getpid()));
  std::error_code ec;
  // Clears a leftover of the same name, since creating a link over an existing path fails. Its
  // error code is overwritten by the next call.
  fs::remove(temp, ec);
  fs::create_symlink(target, temp, ec);
  if (ec) return Err("cannot create " + temp.string() + ": " + ec.message());
  // The rename replaces the link itself, not what it points to, and readers see either the old
  // link or the new one. It needs both paths on one file system, and a real directory at `link`
  // makes it fail.
  fs::rename(temp, link, ec);
  if (ec) return Err("cannot rename " + temp.string() + " over " + link.string() + ": " + ec.message());
  return {};
}

}  // namespace jiv::plugin_install
