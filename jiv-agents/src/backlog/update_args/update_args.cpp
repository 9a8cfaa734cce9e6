/*
 * Turns the words of the update command into an UpdateArgs or a Refusal, and supplies the text
 * checks and the help page that go with it. UpdateArgs::parse walks the words once: one that does
 * not begin with "-" is the node id, the others are looked up in kFlags. The Kind found there
 * decides how a value is taken and whether it lands in a field picked by single_slot or list_slot,
 * in doors, or in a boolean. The first bad word ends the parse. Of the public helpers, parse
 * itself uses flag_value and parse_click_bool; the others work on values it has left as raw text.
 */
#include "backlog/update_args/update_args.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::backlog::update_cli {

namespace {

using Args = std::vector<std::string>;

Result<UpdateArgs, Refusal> fail(std::string message) { return Err(Refusal{std::move(message), 2}); }

std::string needs_argument(std::string_view name) { return fmt::format("Error: Option '{}' requires an argument.", name); }

// How a flag takes its value. A single keeps the last one given, a repeatable collects them, a
// door is stored as typed, and a boolean takes a value only after "=". No row of kFlags has the
// kind unknown; it is what kind_of returns for a name not found there.
enum class Kind { single, repeatable, door, boolean, help, unknown };

struct Flag {
  std::string_view name;
  Kind kind;
};

// Each spelling is its own row, and the row alone decides how the value is read. A new row also
// needs its branch further down: an unmatched single ends in remove_pr, an unmatched repeatable in
// blocked_by and an unmatched boolean in reverted, each without an error.
constexpr Flag kFlags[] = {
    {"-t", Kind::single},
    {"--title", Kind::single},
    {"-d", Kind::single},
    {"--details", Kind::single},
    {"--description", Kind::single},
    {"--details-file", Kind::single},
    {"--domain", Kind::single},
    {"--size", Kind::single},
    {"--model", Kind::single},
    {"--model-tier", Kind::single},
    {"--type", Kind::single},
    {"--batch", Kind::single},
    {"--orphan-ok", Kind::single},
    {"--has-brief", Kind::single},
    {"-p", Kind::single},
    {"--priority", Kind::single},
    {"--project", Kind::single},
    {"-c", Kind::single},
    {"--cwd", Kind::single},
    {"--completion-note", Kind::single},
    {"--acknowledge-collisions", Kind::single},
    {"--fixes-pr", Kind::single},
    {"--difficulty", Kind::single},
    {"--dispatch-verb", Kind::single},
    {"--dispatch-brief", Kind::single},
    {"--locked-by", Kind::single},
    {"--locked-by-harness", Kind::single},
    {"--locked-by-harness-session", Kind::single},
    {"--plan-path", Kind::single},
    {"--parent", Kind::single},
    {"--caused-by", Kind::single},
    {"--source-node", Kind::single},
    {"--pr-number", Kind::single},
    {"--pr-url", Kind::single},
    {"--repo", Kind::single},
    {"--add-pr", Kind::single},
    {"--add-pr-url", Kind::single},
    {"--add-pr-note", Kind::single},
    {"--remove-pr", Kind::single},
    {"--tag", Kind::repeatable},
    {"--untag", Kind::repeatable},
    {"--related", Kind::repeatable},
    {"--blocked-by", Kind::repeatable},
    {"--add-blocker", Kind::repeatable},
    {"--remove-blocker", Kind::repeatable},
    {"--status", Kind::door},
    {"--leave", Kind::door},
    {"--set", Kind::door},
    {"-F", Kind::boolean},
    {"--force", Kind::boolean},
    {"--blocks-everything", Kind::boolean},
    {"--public", Kind::boolean},
    {"--no-public", Kind::boolean},
    {"--reverted", Kind::boolean},
    {"--no-reverted", Kind::boolean},
    {"-h", Kind::help},
    {"--help", Kind::help},
};

// Compares the whole name with letter case, so "--Title" and a shortened "--tit" are both unknown.
Kind kind_of(std::string_view name) {
  for (const Flag& f : kFlags)
    if (f.name == name) return f.kind;
  return Kind::unknown;
}

// Expects a name that kFlags marks single. The pointer leads into the given object, and spellings
// that share a branch share a field: "-t a --title b" leaves title as "b".
std::optional<std::string>* single_slot(UpdateArgs& a, std::string_view n) {
  if (n == "-t" || n == "--title") return &a.title;
  if (n == "-d" || n == "--details" || n == "--description") return &a.details;
  if (n == "--details-file") return &a.details_file;
  if (n == "--domain") return &a.domain;
  if (n == "--size") return &a.size;
  if (n == "--model") return &a.model;
  if (n == "--model-tier") return &a.model_tier;
  if (n == "--type") return &a.type;
  if (n == "--batch") return &a.batch;
  if (n == "--orphan-ok") return &a.orphan_ok;
  if (n == "--has-brief") return &a.has_brief;
  if (n == "-p" || n == "--priority") return &a.priority;
  if (n == "--project") return &a.project;
  if (n == "-c" || n == "--cwd") return &a.cwd;
  if (n == "--completion-note") return &a.completion_note;
  if (n == "--acknowledge-collisions") return &a.acknowledge_collisions;
  if (n == "--fixes-pr") return &a.fixes_pr;
  if (n == "--difficulty") return &a.difficulty;
  if (n == "--dispatch-verb") return &a.dispatch_verb;
  if (n == "--dispatch-brief") return &a.dispatch_brief;
  if (n == "--locked-by") return &a.locked_by;
  if (n == "--locked-by-harness") return &a.locked_by_harness;
  if (n == "--locked-by-harness-session") return &a.locked_by_harness_session;
  if (n == "--plan-path") return &a.plan_path;
  if (n == "--parent") return &a.parent;
  if (n == "--caused-by") return &a.caused_by;
  if (n == "--source-node") return &a.source_node;
  if (n == "--pr-number") return &a.pr_number;
  if (n == "--pr-url") return &a.pr_url;
  if (n == "--repo") return &a.repo;
  if (n == "--add-pr") return &a.add_pr;
  if (n == "--add-pr-url") return &a.add_pr_url;
  if (n == "--add-pr-note") return &a.add_pr_note;
  return &a.remove_pr;  // "--remove-pr", the last single-value flag
}

std::vector<std::string>& list_slot(UpdateArgs& a, std::string_view n) {
  if (n == "--tag") return a.tags;
  if (n == "--untag") return a.untags;
  if (n == "--related") return a.related;
  if (n == "--add-blocker") return a.add_blockers;
  if (n == "--remove-blocker") return a.remove_blockers;
  // Creating the list on first use keeps "given" apart from "not given": "--blocked-by=" yields a
  // list with one empty string, not an absent one.
  if (!a.blocked_by) a.blocked_by.emplace();
  return *a.blocked_by;
}

// A signed 64-bit integer in plain notation: a sign at most, then ASCII digits.
bool plain_int64(std::string_view s) {
  // Range is checked as well as form: 9223372036854775807 passes and 9223372036854775808 does not.
  // " 12" fails because leading blanks are switched off.
  return text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true, .leading_blanks = false}).has_value();
}

}  // namespace

// When nothing is returned, pos is left alone, so the caller still stands on the flag.
std::optional<std::string> flag_value(const Args& args, std::size_t& pos) {
  if (pos + 1 >= args.size()) return std::nullopt;
  const std::string& next = args[pos + 1];
  // A lone "-" passes, which "--details-file -" needs to name standard input. Other words with a
  // leading dash are refused here and need the "=" form: "--fixes-pr=-3" works, "--fixes-pr -3"
  // does not.
  if (!next.empty() && next[0] == '-' && next != "-") return std::nullopt;
  ++pos;
  return next;
}

Result<UpdateArgs, Refusal> UpdateArgs::parse(const Args& args) {
  UpdateArgs a;
  // Cases that take the next word advance i themselves, and the loop step then moves past that
  // value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An empty word counts as the node id, not as nothing, and a second id is refused even if it
    // is empty. The id may stand before, between or after the flags.
    if (word.empty() || word[0] != '-') {
      if (a.node_id) return fail(fmt::format("Error: Got unexpected extra argument ({}).", word));
      a.node_id = word;
      continue;
    }
    std::string name = word;
    std::optional<std::string> inline_value;
    // Only the first "=" splits: "--description=k=v=w" gives the name "--description" and the
    // value "k=v=w".
    if (auto eq = word.find('='); eq != std::string::npos && eq != 0) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    switch (kind_of(name)) {
      case Kind::single: {
        // An inline value skips the dash rule of flag_value, and an empty one still counts:
        // "--title=-x" stores "-x" and "--title=" stores an empty string.
        std::optional<std::string> v = inline_value ? inline_value : flag_value(args, i);
        if (!v) return fail(needs_argument(name));
        // The number is checked but the text is stored unchanged, so "+12" stays "+12".
        if (name == "--fixes-pr" && !plain_int64(*v))
          return fail(fmt::format("Error: Invalid value for '--fixes-pr': '{}' is not a valid integer.", *v));
        *single_slot(a, name) = std::move(*v);
        break;
      }
      case Kind::repeatable: {
        std::optional<std::string> v = inline_value;
        // Stricter than flag_value: a lone "-" is refused here too, while an empty word is
        // accepted. The index moves only when a value is taken.
        if (!v && i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) v = args[++i];
        if (!v) return fail(needs_argument(name));
        // Commas are not split here: "--tag=b,c" adds the one entry "b,c", which parse_list can
        // take apart later.
        list_slot(a, name).push_back(std::move(*v));
        break;
      }
      // The value is not examined, so a word with a dash is taken as well: "--leave --json" stores
      // "--leave" and "--json". The three door flags share one vector, which keeps their order on
      // the command line.
      case Kind::door:
        if (inline_value) {
          a.doors.push_back(word);
        } else {
          if (i + 1 >= args.size()) return fail(needs_argument(name));
          a.doors.push_back(name);
          a.doors.push_back(args[++i]);
        }
        break;
      // The next word is never consumed: in "--force no" the "no" is read as a node id, and only
      // "--force=no" turns the flag off.
      case Kind::boolean: {
        bool value = true;
        if (inline_value) {
          auto b = parse_click_bool(*inline_value);
          // An empty inline value is refused too, since it is none of the boolean words: "-F="
          // does not mean "-F".
          if (!b) return fail(fmt::format("Error: Invalid value for '{}': '{}' is not a valid boolean.", name, *inline_value));
          value = *b;
        }
        // A negative spelling stores the opposite of what it reads, so that
        // "--no-public=true" leaves the node off the roadmap as "--no-public" does.
        if (name == "-F" || name == "--force")
          a.force = value;
        else if (name == "--blocks-everything")
          a.blocks_everything = value;
        else if (name == "--public")
          a.is_public = value;
        else if (name == "--no-public")
          a.is_public = !value;
        else if (name == "--reverted")
          a.reverted = value;
        else
          a.reverted = !value;
        break;
      }
      // Parsing goes on after help, so "--help --frob" is still refused for the unknown flag. An
      // inline value, as in "-h=whatever", is ignored.
      case Kind::help:
        a.help = true;
        break;
      case Kind::unknown:
        return fail(fmt::format(
            "Error: no such option: {}. `jiv backlog update` carries one door per call: --status, --leave, and "
            "repeatable --set field=value (legacy one-flag-per-field spellings are retired).",
            name));
    }
  }
  // Can be judged only after the last word, since the id may come at the end; a help request does
  // without it.
  if (!a.help && !a.node_id) return fail("Error: Missing argument 'TASK_ID'.");
  return a;
}

// The pieces of all values go into one list: "a, b" and ",c,," together give "a", "b", "c". It can
// come out empty even if values is not, as for " , ".
std::vector<std::string> parse_list(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view rest(v);
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = text::trim(rest.substr(0, comma), text::Blanks::Unicode);
      if (!piece.empty()) out.emplace_back(piece);
      // Has to come before remove_prefix: npos + 1 wraps round to 0, so the last piece would be
      // read again and again without end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Nothing is trimmed, so " yes" matches no word. Text outside both lists gives nothing, which
// parse turns into a refusal.
std::optional<bool> parse_click_bool(std::string_view text_in) {
  std::string t(text_in);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view w : {"1", "t", "y", "true", "yes", "on"})
    if (t == w) return true;
  for (std::string_view w : {"0", "f", "n", "false", "no", "off"})
    if (t == w) return false;
  return std::nullopt;
}

// Says nothing about size: a run of digits too long for an integer type passes. A sign or an inner
// blank fails, as in "+4" or "4 2".
bool is_digit_token(std::string_view text_in) {
  std::string_view t = text::trim(text_in, text::Blanks::Unicode);
  // Without this, blank text would pass, since the loop would find nothing to reject.
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

bool model_token_ok(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    // The ranges are spelled out, so the locale has no say. The bytes of a multi-byte UTF-8
    // character all fall outside them, and such text is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Nothing is trimmed, so " null" comes back as text; empty text comes back as an empty string, not
// as nothing.
std::optional<std::string> null_if(std::string_view text_in) {
  if (text_in.size() == 4) {
    std::string t(text_in);
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "null") return std::nullopt;
  }
  return std::string(text_in);
}

// Apart from HOME and the current directory only the text is used, so the path need not exist.
// "/a//b/./../c/" becomes "/a/c": the empty part and "." are skipped, ".." removes "b", and the
// trailing slash adds no part.
std::string abs_expand(std::string_view path_in) {
  std::string path(path_in);
  // Replaces just the first character and looks up no user names: under HOME=/h, "~p" becomes
  // "/hp". With HOME unset the "~" stays and the path counts as relative.
  if (!path.empty() && path[0] == '~')
    if (auto home = env::var("HOME")) path = *home + path.substr(1);
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    // This form reports failure through ec instead of throwing; "." then stands in for the
    // directory and the result stays relative.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::string base = ec ? std::string(".") : cwd.string();
    path = path.empty() ? base : base + "/" + path;
  }
  const bool rooted = path[0] == '/';
  // The parts are views into path, so path must not change until out is built.
  std::vector<std::string_view> kept;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept is not removed by the next one, so a relative "../.." keeps both.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      // Above the root there is nothing to take; a relative path keeps its "..".
      if (rooted) continue;
    }
    kept.push_back(part);
  }
  // With no part kept, a rooted path comes out as "/" alone, as for "/../..".
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out += kept[k];
  }
  // Bytes that are not valid UTF-8 are replaced, so the result can differ from the raw bytes of
  // the path.
  return text::utf8_lossy(out);
}

// Fixed text, not built from kFlags, so a new flag does not show up by itself. The test holds a
// second copy that must match byte for byte, so both change together. The string is made on the
// first call and kept for the rest of the run, so callers may hold the reference.
const std::string& help_text() {
  static const std::string text = R"HELP(Usage: jiv-py backlog update [OPTIONS] TASK_ID

Arguments:
  TASK_ID  Feature ID (ab-XXXXXXXX)  [required]

Options:
  --locked-by TEXT                Lock owner id ('null' to release)
  --locked-by-harness TEXT        Holder's harness/provider
                                  (claude|codex|gemini). 'null' clears.
  --locked-by-harness-session TEXT
                                  Holder's harness session UUID. 'null'
                                  clears.
  --has-brief TEXT                Set has_brief flag
  --plan-path TEXT                Plan directory path. 'null' clears.
  --pr-number TEXT                PR number. 'null' clears.
  --pr-url TEXT                   PR URL. 'null' clears.
  --repo TEXT                     owner/name of the repo the PR lives in, when
                                  that differs from the cwd checkout; naming
                                  it makes the stamp an assertion.
  -p, --priority TEXT             New priority
  --blocks-everything             Acknowledge that p0 blocks all downstream
                                  work.
  -t, --title TEXT                Update display title
  -d, --details, --description TEXT
                                  Update free-form details/rationale (stored
                                  in `details`). Pass 'null' to clear.
  --details-file PATH             Read --details from a file ('-' = stdin)
                                  instead of the flag.
  --domain TEXT                   Update domain (e.g. code)
  --size TEXT                     Update size estimate: S|M|L
  --difficulty TEXT               Intrinsic work difficulty: low|medium|high.
                                  Not a model or capacity hint.
  --model TEXT                    Pin the model dispatchers launch this node's
                                  worker on (), e.g. fable|opus|sonnet or a
                                  full provider-model id. Single non-
                                  whitespace token. Pass 'null' to clear
                                  (revert to provider default).
  --batch TEXT                    Set the batch id this node is a member of
                                  (marks node.batch, batch-lane Wave 2). Pass
                                  'null' to clear (requeue for individual ship
                                  on abandon).
  --orphan-ok TEXT                Record why this node deliberately serves no
                                  mission, exempting it from the orphan
                                  metric, the board flag, and the ordering
                                  tiebreaker. Pass 'null' to clear.
  --dispatch-verb TEXT            Verb a dispatcher launches this node with
                                  (US3), e.g. /think. Refused at write when it
                                  is not one bare verb word; the
                                  config.dispatch allowlist still applies at
                                  dispatch. Pass 'null' to clear (revert to
                                  the /target --no-merge default).
  --dispatch-brief TEXT           Free-text brief carried to the worker via
                                  TARGET_BRIEF env at cold-start (US3), never
                                  the command line. Warns at write and is
                                  refused at dispatch when over the 8 KB env
                                  budget. Pass 'null' to clear.
  --type TEXT                     Update node type (feature|epic|bug)
  --public / --no-public          Mark node for the public roadmap (jiv
                                  backlog roadmap)
  --project TEXT                  Reproject this node (use for migrating
                                  wrong-scope nodes)
  -c, --cwd TEXT                  Update cwd (pair with --project for
                                  migration)
  --source-node TEXT              Origin node this node came out of (id, slug,
                                  or hex). 'null' clears; a self-reference or
                                  an unresolved id refuses.
  --related TEXT                  Replace the related list (asserted,
                                  symmetric, non-blocking); repeat or comma-
                                  separate. 'null' clears.
  --blocked-by TEXT               Replace blocked_by list
  --add-blocker TEXT              Append blocker IDs
  --remove-blocker TEXT           Remove blocker IDs
  --acknowledge-collisions TEXT   Comma-separated ab-IDs of collisions
                                  deliberately accepted. Pass
                                  '__skipped_check__' to record a skipped
                                  check.
  --parent TEXT                   Set parent node ID. Pass 'null' to clear
                                  (de-orphan to top-level). Validates target
                                  exists and rejects cycles. Moving a
                                  contained node away from its owner un-
                                  contains it.
  --completion-note TEXT          Append free-text completion note. Multiple
                                  calls append with ' + ' separator.
                                  Whitespace-only is a no-op. Pass 'null' to
                                  clear.
  --add-pr INTEGER                Append a follow-up PR number to
                                  additional_prs. Pair with --add-pr-url /
                                  --add-pr-note for context. Re-adding an
                                  existing number updates that entry in place.
  --add-pr-url TEXT               URL for the --add-pr entry (optional).
  --add-pr-note TEXT              One-line note for the --add-pr entry
                                  (optional).
  --remove-pr INTEGER             Remove a PR entry from additional_prs by
                                  number. No-op if absent. The primary
                                  pr_number is unaffected (use --pr-number to
                                  change that).
  --caused-by TEXT                Node id this node was created to address
                                  (causal link, W4). Pass 'null' to clear.
  --fixes-pr INTEGER              PR number this node fixes (causal link, W4).
                                  Pass 0 to clear.
  --reverted / --no-reverted      Mark this node's ship as reverted (manual
                                  fallback for reconcile's best-effort revert
                                  detection).
  -F, --force                     Escape the one-plan-one-node refusal on
                                  --plan-path: bind this node to a plan
                                  another node already owns (a deliberate
                                  repoint). The other holder is still named on
                                  stderr.
  --help                          Show this message and exit.
)HELP";
  return text;
}

}  // namespace jiv::backlog::update_cli
