/*
 * Turns the words after the add and idea verbs into argument structs, a help request or a refusal,
 * and derives the status of a backlog row. The idea parser takes out its own options and hands the
 * remaining words to the add parser, so both verbs share one grammar. Refusals are returned with a
 * message and an exit code rather than printed, which leaves output to the caller. The help texts
 * come from a separate option table that the parsers do not consult. Status derivation goes to the
 * disk only when the row's own fields have not settled the answer.
 */
#include "backlog/create/create_cli.h"
#include "backlog/update_args/update_args.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/lines.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A `git worktree list` that takes longer has hung; the directory itself is the answer then.
constexpr std::uint64_t kGitLimitSecs = 30;
// 1 MiB; repo_root treats a listing that exceeds it as no answer.
constexpr std::size_t kGitOutputCap = 1u << 20;
// 4 MiB, the limit derive_status sets when it reads a plan.
constexpr std::size_t kPlanCap = 4u << 20;

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// ---- help layout ----

struct Opt {
  const char* names;
  const char* value;  // "TEXT", "PATH" or "" for a switch
  const char* help;
  const char* fallback = nullptr;  // the default shown
};

// Descriptions start at column 2 + 24 = 26, which leaves 78 - 26 = 52 columns for their text.
constexpr int kField = 24, kIndent = 2, kWidth = 78;

// One definition line: the names in a 24-column field after two blanks, then the
// description (and its default or required mark) wrapped at 78 columns, the
// continuation lines under the description.
void write_entry(std::string& out, std::string_view field, std::string_view help, std::string_view mark) {
  std::string head(kIndent, ' ');
  head += field;
  const std::size_t desc_col = kIndent + kField;
  // A field of 24 or more characters gets no padding, so the description would follow it without a
  // blank. Names and value together have to stay shorter than that.
  if (head.size() < desc_col) head.append(desc_col - head.size(), ' ');
  std::vector<std::string> words;
  // Repeated blanks produce empty pieces, which are dropped; the wrapping puts its own gap between
  // words.
  for (std::size_t at = 0; at < help.size();) {
    std::size_t sp = help.find(' ', at);
    std::string_view w = help.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
    if (!w.empty()) words.emplace_back(w);
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  std::string line = head;
  // True while the line holds no description text yet, so the first piece on a line gets no gap
  // before it.
  bool fresh = true;
  auto flush = [&] {
    out += line + "\n";
    line.assign(desc_col, ' ');
    fresh = true;
  };
  // Adds one unbreakable piece after the gap, moving to a new line first if it does not fit. Only
  // a piece wider than the 52 columns is split: 60 characters on a fresh line put 52 there and 8
  // on the next.
  auto place = [&](std::string_view piece, std::string_view gap) {
    const std::size_t width = static_cast<std::size_t>(kWidth);
    if (piece.size() > width - desc_col) {
      // A word wider than the column is broken: it fills the rest of the line, then the next ones.
      while (!piece.empty()) {
        const std::size_t used = line.size() + (fresh ? 0 : gap.size());
        // No room is left even for one character after the gap. After the flush the line is 26
        // wide, so the next round always makes progress.
        if (used >= width) {
          flush();
          continue;
        }
        if (!fresh) line += gap;
        const std::size_t take = std::min(width - used, piece.size());
        line += piece.substr(0, take);
        piece.remove_prefix(take);
        fresh = false;
        // Flushes only while text remains, so the last part's line stays open for the word that
        // follows.
        if (!piece.empty()) flush();
      }
      return;
    }
    if (!fresh && line.size() + gap.size() + piece.size() > width) flush();
    if (!fresh) line += gap;
    line += piece;
    fresh = false;
  };
  for (const auto& w : words) place(w, " ");
  // The mark goes in as one piece, so "[default: code]" is not torn at its inner blank but moves
  // to the next line whole.
  if (!mark.empty()) place(mark, "  ");
  out += line + "\n";
}

std::string render_help(std::string_view usage, std::string_view intro, std::string_view title_help,
                        const std::vector<Opt>& opts) {
  std::string out = std::string(usage) + "\n\n";
  if (!intro.empty()) out += std::string(intro) + "\n\n";
  out += "Arguments:\n";
  write_entry(out, "TITLE", title_help, "[required]");
  out += "\nOptions:\n";
  for (const Opt& o : opts) {
    std::string field = o.names;
    // An empty value marks a switch, which shows its names alone. The pointer is dereferenced, so
    // a value must never be null.
    if (*o.value) field += std::string(" ") + o.value;
    write_entry(out, field, o.help, o.fallback ? fmt::format("[default: {}]", o.fallback) : std::string());
  }
  out += "\n  Paired verb: `jiv backlog remove <id>` deletes it (hidden; run its own --help).\n";
  return out;
}

// The order of the entries is the order in the help, which is why the idea extras are inserted at
// two places and --help is added last. The table feeds only the help: a new option also needs its
// entry in flag_name and a slot, or a branch in a parser.
std::vector<Opt> shared_options(bool idea) {
  std::vector<Opt> o = {
      {"--domain", "TEXT", "Domain profile", "code"},
      {"-p, --priority", "TEXT", "p0|p1|p2|p3", "p2"},
      {"--blocks-everything", "", "Acknowledge that p0 blocks all downstream work."},
      {"--difficulty", "TEXT", "Intrinsic work difficulty: low|medium|high."},
  };
  if (idea) {
    o.push_back({"--wave-of", "TEXT", "Append this finding to an existing live node without minting a new id."});
    o.push_back({"--separate", "", "Force a separate node when a pre-mint fold offer is shown."});
  }
  std::vector<Opt> rest = {
      {"--blocked-by", "TEXT", "Comma-separated ab-IDs"},
      {"--parent", "TEXT", "Parent node ab-ID"},
      {"-t, --type", "TEXT", "Node type: feature|epic|bug|roadmap", "feature"},
      {"--project", "TEXT",
       "Project name. Defaults to the project whose `path:` in settings.yaml matches the current working directory."},
      {"-c, --cwd", "TEXT",
       idea ? "Working directory. Defaults to the current working directory."
            : "Project working directory. Defaults to the current working directory."},
      {"--roadmap-id", "TEXT", "Roadmap group ID"},
      {"--vision-path", "TEXT", "Source vision doc path"},
      {"-d, --details", "TEXT", "Implementation guidance"},
      {"-e, --evidence", "TEXT", "Record why the creator encountered this node. Optional."},
      {"--origin-evidence", "TEXT",
       "Producing-event reference (mail id, event id, fu-id, path). With --source-kind "
       "from_observation/from_supervisor this is what makes the node an agent discovery; without it the origin "
       "stays unknown."},
      {"--description", "TEXT",
       "Alias for --details. Reads more naturally for an idea-stage row. Mutually exclusive with --details."},
      {"--size", "TEXT", "Size estimate: S|M|L"},
      {"--batch", "TEXT", "Execution batch group"},
      {"--source-node", "TEXT",
       "Origin node this filing came out of (id, slug, or bare hex). Overrides ambient capture. Refuses if it does "
       "not resolve."},
      {"--source-kind", "TEXT",
       "organic|from_inbox|from_observation|from_supervisor|operator_request. Mark an operator ask with "
       "operator_request.",
       "organic"},
      {"--related", "TEXT",
       "Related node ids/slugs (asserted, symmetric, non-blocking). Repeat or comma-separate. Refuses an id that "
       "does not resolve."},
  };
  o.insert(o.end(), rest.begin(), rest.end());
  if (idea) {
    o.push_back({"-J, --json", "", "Emit a structured receipt."});
    o.push_back({"--details-file", "PATH", "Read --details from a file ('-' = stdin) instead of the flag."});
  }
  o.push_back({"--help", "", "Show this message and exit."});
  return o;
}

// Finds the field for an option whose absence must stay distinct from an empty value. It expects
// the long spelling that flag_name returns; null sends the caller on to text_slot.
std::optional<std::string>* value_slot(AddArgs& a, std::string_view name) {
  if (name == "--difficulty") return &a.difficulty;
  if (name == "--blocked-by") return &a.blocked_by;
  if (name == "--parent") return &a.parent;
  if (name == "--project") return &a.project;
  if (name == "--cwd") return &a.cwd;
  if (name == "--roadmap-id") return &a.roadmap_id;
  if (name == "--vision-path") return &a.vision_path;
  if (name == "--details") return &a.details;
  if (name == "--evidence") return &a.evidence;
  if (name == "--origin-evidence") return &a.origin_evidence;
  if (name == "--description") return &a.description;
  if (name == "--size") return &a.size;
  if (name == "--batch") return &a.batch;
  if (name == "--source-node") return &a.source_node;
  return nullptr;
}

// The options whose fields are plain strings. The parser dereferences this result unchecked, so
// every name flag_name knows, apart from the two list options, must have a slot here or in
// value_slot.
std::string* text_slot(AddArgs& a, std::string_view name) {
  if (name == "--domain") return &a.domain;
  if (name == "--priority") return &a.priority;
  if (name == "--type") return &a.type;
  if (name == "--source-kind") return &a.source_kind;
  return nullptr;
}

// A JSON null counts as absent, but false, 0 and empty text count as set.
bool set(const Json& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

// The pointer refers to the string inside the row, so it is good only while the row lives and is
// not changed.
const std::string* nonempty_text(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// The parsers use code 2 for usage errors; the tracker refusal uses 1.
Refusal refused(std::string_view message, int code) { return {std::string(message), code}; }

// Maps a short or long spelling to the long one, for options that take a value. The result views
// static text, not the word, so it may outlive the argument.
std::optional<std::string_view> flag_name(std::string_view word) {
  static constexpr std::string_view kLong[] = {"--cwd",         "--tag",         "--type",        "--size",
                                               "--batch",       "--domain",      "--parent",      "--project",
                                               "--details",     "--related",     "--priority",    "--evidence",
                                               "--difficulty",  "--blocked-by",  "--roadmap-id",  "--vision-path",
                                               "--description", "--source-node", "--source-kind", "--origin-evidence"};
  for (std::string_view l : kLong)
    if (word == l) return l;
  if (word == "-p") return "--priority";
  if (word == "-t") return "--type";
  if (word == "-c") return "--cwd";
  if (word == "-d") return "--details";
  if (word == "-e") return "--evidence";
  return std::nullopt;
}

// Works from left to right and stops at the first help word or error, so "--help --bogus" is a
// help request and "--bogus --help" a refusal.
std::variant<AddArgs, Help, Refusal> parse(const std::vector<std::string>& args) {
  AddArgs a;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "--help") return Help{};
    if (w == "--blocks-everything") {
      a.blocks_everything = true;
      continue;
    }
    if (auto name = flag_name(w)) {
      const bool has_value = i + 1 < args.size();
      if (*name == "--related" || *name == "--tag") {
        // These two collect over repeated use, whereas for the options below the last value wins.
        if (has_value) (*name == "--related" ? a.related : a.tags).push_back(args[++i]);
        continue;
      }
      if (!has_value) return refused(fmt::format("Error: Option '{}' requires an argument", *name), 2);
      // The next word is taken as the value whatever it looks like, even with a leading dash. The
      // increment keeps the loop from reading it again as an option or a title.
      if (auto* slot = value_slot(a, *name))
        *slot = args[++i];
      else
        *text_slot(a, *name) = args[++i];
      continue;
    }
    // A lone "-" is short enough to pass as a title; "--" and "-5" are refused.
    if (w.size() >= 2 && w[0] == '-') return refused(fmt::format("Error: No such option: {}", w), 2);
    positional.push_back(w);
  }
  if (positional.empty()) return refused("Error: Missing argument 'TITLE'", 2);
  if (positional.size() > 1) return refused("Error: Got unexpected extra argument(s)", 2);
  a.title = positional[0];
  return a;
}

// Works in two passes: the first keeps the options only this verb has, the second runs the
// remaining words, in their order, through parse. Unknown options, help and the title are
// therefore handled there, and its help or refusal is handed on unchanged.
std::variant<IdeaArgs, Help, Refusal> parse_idea(const std::vector<std::string>& args) {
  IdeaArgs idea;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-J" || w == "--json") {
      idea.json = true;
    } else if (w == "--separate") {
      idea.separate = true;
    } else if (w == "--wave-of" || w == "--details-file") {
      if (i + 1 >= args.size()) return refused(fmt::format("Error: Option '{}' requires an argument", w), 2);
      (w == "--wave-of" ? idea.wave_of : idea.details_file) = args[++i];
    } else {
      rest.push_back(w);
    }
  }
  auto parsed = parse(rest);
  if (auto* h = std::get_if<Help>(&parsed)) return *h;
  if (auto* r = std::get_if<Refusal>(&parsed)) return *r;
  idea.add = std::get<AddArgs>(parsed);
  return idea;
}

const std::string& add_help() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string text =
      render_help("Usage: jiv-py backlog add [OPTIONS] TITLE", "", "Feature title", shared_options(false));
  return text;
}

const std::string& idea_help() {
  static const std::string text =
      render_help("Usage: jiv-py backlog idea [OPTIONS] TITLE",
                  "  Capture an idea (a plan-less backlog node) with minimal ceremony.\n\n"
                  "  Equivalent to `jiv backlog add <title>` but signals intent to skip the\n"
                  "  spec/plan ceremony: no ``plan_path`` derives to ``status: idea`` until one\n"
                  "  is bound. Shares ``add``'s full option set.",
                  "Idea title - what is this?", shared_options(true));
  return text;
}

// An empty result means the verb may go on, which happens only for the graph backend.
std::optional<Refusal> refuse_tracker_owned(std::string_view verb) {
  const std::string backend = settings::tracker_backend();
  if (backend == "graph") return std::nullopt;
  return refused(fmt::format("jiv backlog {}: this verb owns graph state; under the {} tracker backend it is refused. "
                             "Track the item in the tracker by its id.",
                             verb, backend),
                 1);
}


// parse_list takes a list of values, so the single one is wrapped; an option that was not given
// yields no blockers.
std::vector<std::string> parse_blocker_list(const std::optional<std::string>& value) {
  return value ? update_cli::parse_list({*value}) : std::vector<std::string>{};
}

// Looks for the first non-empty status between two "---" lines. Lines before the opening marker
// are skipped, and reaching the second marker ends the search without a result, so a status line
// in the body is not picked up.
std::optional<std::string> plan_frontmatter_status(std::string_view document) {
  bool inside = false;
  for (std::string_view raw : text::lines_dropping_cr(document)) {
    std::string_view line = trim(raw);
    if (line == "---") {
      if (inside) return std::nullopt;
      inside = true;
      continue;
    }
    if (!inside || line.size() <= 6 || line.substr(0, 7) != "status:") continue;
    // Quotes are stripped at each end separately, any number and either kind, so status: "idea"
    // and status: 'idea' both give idea.
    std::string_view v = trim(line.substr(7));
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    // An empty value does not end the search; a later status line can still supply one.
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

// The order of the checks is the precedence: a row with both completed_at and pr_number is done,
// and a blocked row stays blocked even while a session holds it. Moving a check changes the status
// of rows that carry several of these fields.
std::string derive_status(const Json& row) {
  if (!row.is_object()) return "idea";
  if (set(row, "completed_at")) return "done";
  if (set(row, "superseded_by")) return "superseded";
  if (set(row, "deferred_at")) return "deferred";
  if (set(row, "pr_number")) return "in_review";
  // An empty blocker list does not block.
  if (auto it = row.find("blocked_by"); it != row.end() && it->is_array() && !it->empty()) return "blocked";
  if (nonempty_text(row, "locked_by") || nonempty_text(row, "session_id")) return "in_progress";
  if (const std::string* plan = nonempty_text(row, "plan_path")) {
    fs::path p(*plan);
    if (p.is_relative()) {
      const std::string* cwd = nonempty_text(row, "cwd");
      // Without a cwd there is no base for a relative path, so the plan is not opened and its mere
      // presence makes the row ready.
      if (!cwd) return "ready";
      p = fs::path(*cwd) / p;
    }
    // A plan path can name anything; only a regular file of a plan's size is read.
    auto text = safe_read::read_regular(p, kPlanCap);
    if (!text) return "ready";
    auto status = plan_frontmatter_status(*text);
    // The plan can only hold a row back at idea or design. Any other word, such as done, and a
    // plan without a status both give ready.
    if (status == "idea" || status == "design") return *status;
    return "ready";
  }
  return "idea";
}

// Quotes a word for a POSIX shell. Text made only of safe ASCII characters is returned unchanged;
// anything else goes into single quotes, where each inner quote closes, escapes and reopens them:
// it's becomes 'it'\''s'.
std::string shlex_quote(std::string_view s) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+,-./:=_").find(c) != std::string_view::npos;
  };
  // Starts false for empty text, which therefore becomes '' and does not vanish from the command
  // line.
  bool plain = !s.empty();
  for (char c : s) plain = plain && safe(c);
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Asks on stderr, which keeps stdout free for the command's own output. Only the first character
// after the blanks counts: "Yes" agrees, while a bare Enter, end of input or a read error
// declines.
bool confirm(std::string_view question) {
  // The view need not end in a zero byte, so the length is passed along; the flush shows the
  // prompt before the read waits.
  std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(question.size()), question.data());
  std::fflush(stderr);
  char* buf = nullptr;
  std::size_t cap = 0;
  const ssize_t n = ::getline(&buf, &cap, stdin);
  const std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  // getline allocates the buffer and may do so even when it fails, so it is freed on every path,
  // after the line has been copied.
  std::free(buf);
  std::string_view t = trim(line);
  return !t.empty() && (t[0] == 'y' || t[0] == 'Y');
}

// Git lists the main worktree first, so from inside a linked worktree this gives the main checkout
// and not the linked one.
std::string repo_root(const fs::path& dir) {
  bounded_cmd::Command cmd("git", {"worktree", "list", "--porcelain"});
  cmd.cwd = dir;
  cmd.keep_cap = kGitOutputCap;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitLimitSecs);
  // A command that fails, runs out of time or overflows the cap falls through to the directory
  // itself, so a partly kept listing is never used.
  if (ran && ran->success() && !ran->out_capped)
    for (std::string_view line : text::lines_dropping_cr(ran->out))
      if (line.substr(0, 9) == "worktree ") return std::string(line.substr(9));
  // The conversion replaces bytes that are not UTF-8, so this text may differ from the real path
  // of such a directory.
  return text::utf8_lossy(dir.string());
}

}  // namespace jiv::backlog::create_cli
