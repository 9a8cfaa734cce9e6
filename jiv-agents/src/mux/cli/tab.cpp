// `jiv mux tab`: one flag table for every operation, so a flag an operation
// does not use is still read and checked, then one control verb to the server.

#include <cstdio>

#include "front/cli_args/cli_args.h"
#include "mux/cli/cli.h"
#include "mux/cli/parsers.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"

namespace jiv::mux_cli {

namespace {

// An empty optional means the flag was not given, which is how tab() notices that an operation
// lacks a flag it needs.
struct TabFlags {
  std::optional<std::string> squad, name;
  std::optional<proto::TabSel> tab, src;
  std::optional<uint64_t> to, at;
  std::optional<proto::Dir> dir;
  bool force = false;
};

// Reads the words from left to right and stops at the first error. A second --tab, --to or --force
// is refused, while for the other flags the last value wins. A value is taken as it stands, even
// when it looks like a flag: `--name --force` sets the name to "--force" and leaves force false.
Result<TabFlags, std::string> scan(std::span<const std::string> words) {
  TabFlags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool known = w == "-s" || w == "--squad" || w == "--workspace" || w == "--tab" || w == "--src" ||
                       w == "--name" || w == "--to" || w == "--at" || w == "-d" || w == "--dir" || w == "--direction" ||
                       w == "--force";
    if (!known) return Err("unknown flag: " + w);
    if (w == "--force") {
      if (f.force) return Err(std::string("duplicate --force"));
      f.force = true;
      continue;
    }
    if (i + 1 >= words.size()) return Err(w + " needs a value");
    // Steps over the value, so that the loop's own increment lands on the next flag.
    const std::string& v = words[++i];
    if (w == "-s" || w == "--squad" || w == "--workspace") {
      f.squad = v;
    } else if (w == "--tab" || w == "--src") {
      if (w == "--tab" && f.tab) return Err(std::string("duplicate --tab"));
      JIV_ASSIGN_OR_RETURN(auto sel, parse_tab_sel(v));
      (w == "--tab" ? f.tab : f.src) = std::move(sel);
    } else if (w == "--name") {
      f.name = v;
    } else if (w == "--to") {
      if (f.to) return Err(std::string("duplicate --to"));
      JIV_ASSIGN_OR_RETURN(f.to, parse_u64(v, "--to"));
    } else if (w == "--at") {
      JIV_ASSIGN_OR_RETURN(f.at, parse_u64(v, "--at"));
    } else {
      // The direction spellings are what remains of the known list. A flag added to that list
      // without a branch of its own would end up here and be parsed as a direction.
      JIV_ASSIGN_OR_RETURN(f.dir, parse_dir(v, w));
    }
  }
  return f;
}

// An empty string counts as blank too, since the search finds nothing in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

// Returns 2 for each usage error found here, before any server is asked; otherwise the status is
// that of run_verb_json. The flags are scanned before the operation is looked at, so a bad flag is
// reported even when the operation is unknown as well.
int tab(std::string_view op, std::span<const std::string> words, const std::optional<std::string>& env) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) {
    std::fprintf(stderr, "jiv mux tab: %s\n", taken.error().c_str());
    return 2;
  }
  auto flags = scan(taken->rest);
  if (!flags) {
    std::fprintf(stderr, "jiv mux tab: %s\n", flags.error().c_str());
    return 2;
  }
  const TabFlags& f = *flags;
  // Shared by the operations that address a workspace; join leaves it out and goes by source tab
  // and anchor pane.
  const std::string squad = "\"squad\":" + squad_target_json(f.squad);
  std::string verb;
  auto needs = [](const char* line) {
    std::fprintf(stderr, "%s\n", line);
    return 2;
  };
  if (op == "ls") {
    verb = "{\"TabLs\":{" + squad + "}}";
  } else if (op == "create") {
    // A missing or blank name is sent as null, while rename below passes a blank one on as given.
    verb =
        "{\"TabCreate\":{" + squad + ",\"name\":" + (f.name && !blank(*f.name) ? quoted_json(*f.name) : "null") + "}}";
  } else if (op == "rename") {
    if (!f.tab || !f.name) return needs("jiv mux tab rename: needs --tab <sel> and --name <s>");
    verb = "{\"TabRename\":{" + squad + ",\"tab\":" + tab_sel_json(*f.tab) + ",\"name\":" + quoted_json(*f.name) + "}}";
  } else if (op == "join") {
    if (!f.src || !f.at || !f.dir) return needs("jiv mux tab join: needs --src <sel> --at <pane> --dir <dir>");
    verb = "{\"TabJoin\":{\"src_tab\":" + tab_sel_json(*f.src) + ",\"anchor_pane\":" + std::to_string(*f.at) +
           ",\"direction\":" + dir_json(*f.dir) + "}}";
  } else if (op == "move") {
    if (!f.tab || !f.to) return needs("jiv mux tab move: needs --tab <sel> and --to <ordinal>");
    // The ordinal travels as a tab selector, so `--to 3` becomes a selector of kind Index holding
    // 3.
    verb = "{\"TabReorder\":{" + squad + ",\"tab\":" + tab_sel_json(*f.tab) +
           ",\"to\":" + tab_sel_json(proto::TabSel{proto::TabSel::Kind::Index, *f.to, {}}) + "}}";
  } else if (op == "close") {
    if (!f.tab) return needs("jiv mux tab close: needs --tab <sel> (bulk close: jiv mux workspace prune)");
    verb = "{\"TabClose\":{" + squad + ",\"tab\":" + tab_sel_json(*f.tab) +
           ",\"force\":" + (f.force ? "true" : "false") + "}}";
  } else {
    std::fprintf(stderr, "jiv mux tab: unknown operation %s\n", quoted_text(op).c_str());
    return 2;
  }
  const auto& common = taken->common;
  return run_verb_json(common.server ? common.server : common.session, env, common.json, verb);
}

}  // namespace jiv::mux_cli
