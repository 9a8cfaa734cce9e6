/*
 * Finds the journals and the output paths of a lead's evaluation, and records a fold that failed.
 * A session id and the first row's scope become a directory name, and that directory's path in
 * turn gives the index page beside it. The failure index is written to that same page and gives
 * way to a page already there. Problems with the scope, the plans directory or creating the
 * directory come back as error values for the caller to handle.
 */
#include "lead/eval/lead_eval.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "base/std_streams/std_streams.h"
#include "lead/eval/eval_pages.h"
#include "plans/plans_path/plans_path.h"
#include "registry/state/decode.h"

namespace jiv::lead_eval {

namespace fs = std::filesystem;

// The home journals come first and keep their order; registry rows only append. An unreadable
// registry ends the search early with that first list instead of an error.
std::vector<fs::path> checkin_journals(const fs::path& home) {
  std::vector<fs::path> out = tick_ledger::journals(paths::AgentsHome::at(home));
  auto reg = state::load_registry(home / "registry.json");
  if (!reg) return out;
  for (const auto& row : reg->agents) {
    if (row.cwd.empty()) continue;
    const fs::path j = paths::space_dir(row.cwd) / "events.jsonl";
    std::error_code ec;
    // Two rows may share a working directory, so a path already listed is skipped and its events
    // are not read twice. The error code overload makes a failed lookup count as absent instead of
    // throwing.
    if (!fs::exists(j, ec) || std::find(out.begin(), out.end(), j) != out.end()) continue;
    out.push_back(j);
  }
  return out;
}

std::string handle(const std::string& session) { return session.substr(0, std::min<std::size_t>(8, session.size())); }

Result<fs::path, std::string> default_eval_dir_for(const std::string& session, const std::vector<nlohmann::json>& rows,
                                                   const fs::path& cwd, const PlansDir& plans_dir) {
  std::string scope = "session";
  // A missing row, a row that is not an object or a scope that is not a string leaves "session" in
  // place, so a malformed first row is not an error.
  if (!rows.empty() && rows.front().is_object()) {
    const auto& row = rows.front();
    if (auto d = row.find("data"); d != row.end() && d->is_object())
      if (auto s = d->find("scope"); s != d->end() && s->is_string()) scope = s->get<std::string>();
  }
  std::string_view cut = scope;
  // Only the part before the first comma counts. The view points into scope, which must stay
  // unchanged while cut is in use.
  cut = text::trim(cut.substr(0, cut.find(',')));
  std::string tail(cut);
  // The tail is what follows the last dash: "team-alpha, beta" is cut to "team-alpha" and gives
  // "alpha". A trailing dash has nothing after it, so "alpha-" stays whole.
  if (auto dash = cut.rfind('-'); dash != std::string_view::npos && dash + 1 < cut.size())
    tail = std::string(cut.substr(dash + 1));
  // The check runs on the tail, after the dash cut, so "x-.." is refused as "..".
  if (tail.empty() || tail == "." || tail == ".." || tail.find('/') != std::string::npos ||
      tail.find('\0') != std::string::npos)
    return Err("eval directory scope " + tail + " is not a plain name");
  const auto content = plans_dir ? plans_dir(cwd) : plans_path::plans_content_dir(cwd);
  if (!content) return Err("plans directory could not be resolved from " + cwd.string());
  return *content / ".." / "evals" / "leads" / ("lead-" + tail + "-" + handle(session));
}

fs::path index_page_path(const fs::path& dir) {
  // "/tmp/e1/" names the directory "e1" as "/tmp/e1" does.
  const fs::path d = !dir.has_filename() && dir.has_parent_path() ? dir.parent_path() : dir;
  // A root path such as "/" still has an empty name here, so its page falls to "eval.md" inside
  // it.
  const std::string name = d.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name)) return d / "eval.md";
  return d.parent_path() / (name + ".md");
}

Result<void, std::string> write_fold_failed_index(const fs::path& dir, const std::string& session,
                                                  const fs::path& transcript, const std::string& message,
                                                  std::ostream& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  std::string one_line = message;
  // A line break in the message would spill the failure text over several lines of the page.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  const std::string body = "---\nsession: " + session + "\nhandle: " + handle(session) +
                           "\ntranscript: " + transcript.string() + "\nstatus: fold-failed\n---\n\n# Lead eval\n\n" +
                           "The mechanical fold failed: " + one_line + "\n";
  // An index from an earlier run, good or failed, stands.
  return write_if_missing(index_page_path(dir), body, out);
}

Result<void, std::string> write_fold_failed_index(const fs::path& dir, const std::string& session,
                                                  const fs::path& transcript, const std::string& message) {
  return write_fold_failed_index(dir, session, transcript, message, std_streams::out());
}

}  // namespace jiv::lead_eval
