#include "lead/eval/lead_eval.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/atomic_file/atomic_file.h"
#include "plans/plans_path/plans_path.h"
#include "registry/state/decode.h"

namespace jiv::lead_eval {

namespace fs = std::filesystem;

std::vector<fs::path> checkin_journals(const fs::path& home) {
  std::vector<fs::path> out = tick_ledger::journals(paths::AgentsHome::at(home));
  auto reg = state::load_registry(home / "registry.json");
  if (!reg) return out;
  for (const auto& row : reg->agents) {
    if (row.cwd.empty()) continue;
    const fs::path j = paths::space_dir(row.cwd) / "events.jsonl";
    std::error_code ec;
    if (!fs::exists(j, ec) || std::find(out.begin(), out.end(), j) != out.end()) continue;
    out.push_back(j);
  }
  return out;
}

std::string handle(const std::string& session) { return session.substr(0, std::min<std::size_t>(8, session.size())); }

Result<fs::path, std::string> default_eval_dir_for(const std::string& session, const std::vector<nlohmann::json>& rows,
                                                   const fs::path& cwd, const PlansDir& plans_dir) {
  std::string scope = "session";
  if (!rows.empty() && rows.front().is_object()) {
    const auto& row = rows.front();
    if (auto d = row.find("data"); d != row.end() && d->is_object())
      if (auto s = d->find("scope"); s != d->end() && s->is_string()) scope = s->get<std::string>();
  }
  std::string_view cut = scope;
  cut = text::trim(cut.substr(0, cut.find(',')));
  std::string tail(cut);
  if (auto dash = cut.rfind('-'); dash != std::string_view::npos && dash + 1 < cut.size())
    tail = std::string(cut.substr(dash + 1));
  if (tail.empty() || tail == "." || tail == ".." || tail.find('/') != std::string::npos ||
      tail.find('\0') != std::string::npos)
    return Err("scope tail \"" + tail + "\" is not a plain name");
  const auto content = plans_dir ? plans_dir(cwd) : plans_path::plans_content_dir(cwd);
  if (!content) return Err("plans directory could not be resolved from " + cwd.string());
  return *content / ".." / "evals" / "leads" / ("lead-" + tail + "-" + handle(session));
}

Result<void, std::string> write_fold_failed_index(const fs::path& dir, const std::string& session,
                                                  const fs::path& transcript, const std::string& message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  const std::string name = dir.filename().string();
  const bool usable = !name.empty() && name != "." && name != "..";
  const fs::path index = usable ? dir.parent_path() / (name + ".md") : dir / "eval.md";
  std::string one_line = message;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  const std::string body = "---\nsession: " + session + "\nhandle: " + handle(session) +
                           "\ntranscript: " + transcript.string() + "\nstatus: fold-failed\n---\n\n# Lead eval\n\n" +
                           "The mechanical fold failed: " + one_line + "\n";
  if (fs::exists(fs::symlink_status(index, ec))) return {};
  auto w = atomic_file::write_new_file(index, body, 0644);
  // Another run created it first: its index stands.
  if (!w && w.error().code != std::errc::file_exists) return Err(w.error().message());
  return {};
}

}  // namespace jiv::lead_eval
