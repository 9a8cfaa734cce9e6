/*
 * Finds a grok session's chat history by its id, probing each entry of the root for a directory of
 * that id. Exactly one hit counts as found; several are reported as duplicate, with no path
 * chosen.
 */
#include "drivers/grok/grok_store.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"
#include "os/env/env.h"

namespace jiv::grok_store {

namespace fs = std::filesystem;

fs::path grok_home() {
  if (auto h = env::nonempty("GROK_HOME")) return fs::path(*h);
  return paths::dirs_home() / ".grok";
}

fs::path grok_sessions_root() { return grok_home() / "sessions"; }

Lookup lookup_session(const fs::path& root, std::string_view session_id) {
  Lookup out;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) {
    out.kind = Lookup::Kind::unreadable;
    out.error = ec.message();
    return out;
  }
  std::vector<fs::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // The id comes from the hook payload: it may only ever name one directory.
  if (!paths::is_safe_component(session_id)) return out;
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> hits;
  for (const auto& e : entries) {
    fs::path f = e / std::string(session_id) / "chat_history.jsonl";
    std::error_code e2;
    // Looks at the link itself and not its target, so a symbolic link named chat_history.jsonl is
    // no hit. A missing file is simply passed over.
    if (fs::is_regular_file(fs::symlink_status(f, e2))) hits.push_back(f);
  }
  if (hits.size() == 1) {
    out.kind = Lookup::Kind::found;
    out.path = hits[0];
  } else if (hits.size() > 1) {
    out.kind = Lookup::Kind::duplicate;
  }
  return out;
}

}  // namespace jiv::grok_store
