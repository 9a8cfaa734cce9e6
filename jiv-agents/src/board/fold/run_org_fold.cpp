/*
 * Turns the command's words into one org_fold call and prints the resulting document as a single
 * line of JSON. Words are read left to right, and a repeated flag replaces its earlier value. The
 * exit code is 2 for a problem with the arguments, 1 when the fold itself fails and 0 on success;
 * messages go to `err`, so `out` receives nothing but the document.
 */
#include "board/fold/run_org_fold.h"

#include <filesystem>
#include <optional>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "board/fold/org_fold.h"
#include "home/paths/paths.h"

namespace jiv::org_fold {

namespace {

constexpr const char* kUsage =
    "jiv-agents org-fold: --graph PATH [--cwd PATH] [--claims-dir PATH] --teams-json JSON [--format json]\n";

}  // namespace

int run_org_fold(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::optional<std::filesystem::path> graph, cwd, claims_dir;
  Json teams = Json::array();
  std::string format = "json";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") {
      format = "json";
      continue;
    }
    const bool takes_value = w == "--graph" || w == "--cwd" || w == "--claims-dir" || w == "--teams-json" ||
                             w == "--promotes-json" || w == "--format";
    // A known flag that stands last, without its value, gets the same message as an unknown one.
    // The word after a flag is taken as its value even if it begins with dashes.
    if (!takes_value || i + 1 >= words.size()) {
      err << "jiv-agents org-fold: unknown flag " << w << '\n' << kUsage;
      return 2;
    }
    const std::string& value = words[++i];
    if (w == "--graph") {
      graph = value;
    } else if (w == "--cwd") {
      cwd = value;
    } else if (w == "--claims-dir") {
      claims_dir = value;
    } else if (w == "--format") {
      format = value;
    } else {
      // The team list is read at once, so a bad one is refused before any later word.
      std::string why;
      auto parsed = json_text::parse(value, &why);
      if (!parsed) {
        err << "jiv-agents org-fold: --teams-json is not JSON: " << why << '\n';
        return 2;
      }
      if (!parsed->is_array()) {
        err << "jiv-agents org-fold: --teams-json must be a JSON array\n";
        return 2;
      }
      teams = std::move(*parsed);
    }
  }
  if (!graph) {
    err << "jiv-agents org-fold: --graph is required\n";
    return 2;
  }
  // Checked after the loop, so the last format wins: "--format xml --json" is accepted.
  if (format != "json") {
    err << "jiv-agents org-fold: --format must be json\n";
    return 2;
  }
  if (!cwd) {
    // The error_code overload does not throw when the working directory cannot be read; the
    // relative "." then stands in.
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
  }
  const auto registry = paths::AgentsHome::from_env().registry_json();
  auto doc = org_fold(*graph, *cwd, claims_dir, registry, teams);
  if (!doc) {
    err << "jiv-agents org-fold: " << doc.error() << '\n';
    return 1;
  }
  // With the replace handler, invalid UTF-8 from the backlog is printed as U+FFFD; the default
  // handler would throw.
  out << doc->dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  out.flush();
  return 0;
}

int run_org_fold(const std::vector<std::string>& words) {
  return run_org_fold(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::org_fold
