/*
 * Files an idea in one of two ways: as a new node, or as a wave note appended to the progress
 * notes of an existing one. An explicit wave target goes straight to the note. Otherwise a
 * recognized difficulty, unless a separate node was asked for, triggers a search for fold
 * candidates, and the best one is offered: as a question on a terminal, or as printed commands for
 * a script to choose from. Refusals travel back as values with a message and an exit code, which
 * the command entry point prints and returns.
 */
#include "backlog/create/idea.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "backlog/create/create_node.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;
using json_text::Json;
using graph_store::Rows;

namespace {

// An idea's details are prose; a file or a pipe larger than this is not one.
constexpr std::size_t kDetailsCap = safe_read::kMiB;
// 4 shifted left by 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::size_t kWavePlanCap = 4u << 20;
constexpr auto kWaveLockDeadline = std::chrono::seconds(10);
constexpr std::string_view kDefaultSource = "jiv backlog idea";

std::string_view idea_trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

std::string idea_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Case and surrounding blanks do not matter, so " High" gives high; anything but the three words
// gives none.
std::optional<std::string> normal_difficulty(std::string_view word) {
  std::string w = idea_lower(idea_trim(word));
  if (w == "low" || w == "medium" || w == "high") return w;
  return std::nullopt;
}

const std::string* idea_text_of(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes of é count as one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool stdin_terminal(const IdeaIo& io) { return io.terminal ? io.terminal() : ::isatty(STDIN_FILENO) == 1; }

// One line from standard input; none at its end or on a read error.
std::optional<std::string> read_answer() {
  // getline allocates the buffer itself and may do so even when it fails, so it is freed on both
  // paths.
  char* buf = nullptr;
  std::size_t cap = 0;
  const ssize_t n = ::getline(&buf, &cap, stdin);
  std::optional<std::string> line;
  if (n > 0) line = std::string(buf, static_cast<std::size_t>(n));
  std::free(buf);
  return line;
}

// A dash means standard input; any other path must be a regular file. Both are held to the same
// size cap.
Result<std::string, Refusal> read_details_file(const std::string& path) {
  if (path == "-") {
    std::string out;
    auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, kDetailsCap, out);
    if (!read) return Err(refused("error: cannot read -: " + read.error().reason, 1));
    return out;
  }
  auto text = safe_read::read_regular(path, kDetailsCap);
  if (!text) return Err(refused(fmt::format("error: cannot read {}: {}", path, text.error().reason), 1));
  return std::move(*text);
}

// The long forms of the node-only flags given, in their fixed order.
std::vector<std::string> node_only_flags(const AddArgs& a) {
  std::vector<std::string> out;
  auto given = [&](const std::optional<std::string>& v, const char* name) {
    if (v) out.emplace_back(name);
  };
  given(a.blocked_by, "--blocked-by");
  given(a.parent, "--parent");
  given(a.roadmap_id, "--roadmap-id");
  given(a.vision_path, "--vision-path");
  given(a.project, "--project");
  given(a.cwd, "--cwd");
  given(a.size, "--size");
  given(a.batch, "--batch");
  if (!a.related.empty()) out.emplace_back("--related");
  // Type and priority always hold a value, so they count as given only when they differ from the
  // default. Naming the default explicitly goes unnoticed.
  if (a.type != "feature") out.emplace_back("--type");
  if (a.priority != "p2") out.emplace_back("--priority");
  return out;
}

Result<Rows, Refusal> all_rows() {
  auto rows = graph_store::read_rows(settings::graph_path());
  if (!rows) return Err(refused(rows.error().message(), 2));
  return std::move(*rows);
}

// The details are passed separately because they may have come from a file; they replace those in
// the parsed arguments before the node is created.
Result<void, Refusal> plain_filing(const IdeaArgs& args, const std::optional<std::string>& details) {
  AddArgs add = args.add;
  add.details = details;
  auto born = create_node(add, no_existing_row);
  if (!born) return Err(born.error());
  Json receipt = Json::object();
  receipt["id"] = born->id;
  receipt["title"] = args.add.title;
  print_out(json_text::indented_dumps(receipt) + "\n");
  return {};
}

std::string text_or_empty(const Json& c, std::string_view key) {
  const std::string* t = idea_text_of(c, key);
  return t ? *t : std::string();
}

}  // namespace

Result<std::string, Refusal> wave_normalize_difficulty(std::string_view word) {
  if (auto w = normal_difficulty(word)) return *w;
  return Err(refused(fmt::format("Error: invalid difficulty '{}'; must be one of: low, medium, high", word), 2));
}

// Appends one note to the target and confirms it by reading the graph again. The order is version,
// rows, edit, write, read-back, and success is printed only after the last step. The target must
// already be a resolved id, since it is compared exactly.
Result<void, Refusal> file_wave(bool json, const std::string& target, const std::string& title,
                                const std::optional<std::string>& details, const std::string& difficulty,
                                const std::optional<std::string>& source_node, const WaveSeams& seams) {
  // The explicit source wins over the environment. If the winner is blank, the default source is
  // used, even when a blank explicit value hides a set JIV_NODE.
  std::optional<std::string> chosen = source_node ? source_node : env::var("JIV_NODE");
  const std::string source = chosen && !idea_trim(*chosen).empty() ? *chosen : std::string(kDefaultSource);
  // The note's text falls back to the title, while its details stay null when none were given.
  const std::string& text = details ? *details : title;
  Json note = Json::object();
  note["ts"] = time_text::isoformat(time_text::now());
  note["kind"] = "wave";
  note["title"] = title;
  note["details"] = details ? Json(*details) : Json(nullptr);
  note["difficulty"] = difficulty;
  note["source"] = source;
  note["text"] = text;

  const fs::path graph = settings::graph_path();
  const std::size_t chars = scalar_count(text);
  // The version is read before the rows. A write landing between the two reads then leaves an
  // expected version older than the rows, never newer.
  auto version = backlog::version(graph);
  if (!version) return Err(refused("Error: " + version.error().message(), 2));
  auto read = backlog::read_entries_where_defaulted(graph, backlog::RowQuery{}, backlog::RowReadMode::Normal);
  if (!read) return Err(refused("Error: " + read.error().message(), 2));
  Rows rows = std::move(*read);
  Json* row = nullptr;
  for (Json& r : rows)
    if (const std::string* id = idea_text_of(r, "id"); id && *id == target) {
      row = &r;
      break;
    }
  if (!row) return Err(refused(fmt::format("Error: no node resolves to '{}'", target), 2));
  // A node is closed to new notes if its status says so or if completed_at holds any non-null
  // value, whatever the status.
  const std::string* status = idea_text_of(*row, "status");
  auto done = row->find("completed_at");
  if ((status && (*status == "superseded" || *status == "done")) || (done != row->end() && !done->is_null()))
    return Err(refused(fmt::format("Error: wave target '{}' is terminal", target), 2));
  // The append below needs an array, so a missing or differently typed member is replaced by an
  // empty one first.
  auto notes = row->find("progress_notes");
  if (notes == row->end() || !notes->is_array()) (*row)["progress_notes"] = Json::array();
  (*row)["progress_notes"].push_back(note);

  // Gathers the frontmatter status of each plan that can be read, for all rows and not just the
  // target, and hands them to the write. Rows without a readable plan or a status in it get no
  // entry.
  graph_store::PlanRungs rungs;
  for (const Json& r : rows) {
    const std::string* id = idea_text_of(r, "id");
    const std::string* plan = idea_text_of(r, "plan_path");
    if (!id || !plan) continue;
    // A plan path can name anything; only a regular file of a plan's size is read.
    auto doc = safe_read::read_regular(*plan, kWavePlanCap);
    if (!doc) continue;
    if (auto s = plan_frontmatter_status(*doc)) rungs[*id] = *s;
  }
  graph_store::MutateRequest req;
  req.plan_rungs = std::move(rungs);
  // The row pointer found above must not be used after this move.
  req.rows = std::move(rows);
  req.expected_version = std::move(*version);
  // The seams let a caller act just before the write and between the write and the read-back;
  // unset ones are skipped.
  if (seams.before_write) seams.before_write();
  auto wrote = graph_store::locked_mutate_with_hook(graph, std::move(req), kWaveLockDeadline, nullptr);
  if (!wrote) return Err(refused("Error: " + wrote.error().message(), 2));
  if (seams.after_write) seams.after_write();

  // Fetches the target alone from the store, so the check looks at what was written and not at the
  // copy in memory.
  backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>{target};
  auto back = backlog::read_entries_where_defaulted(graph, q, backlog::RowReadMode::Normal);
  const Json* landed = nullptr;
  if (back)
    for (const Json& r : *back)
      if (const std::string* id = idea_text_of(r, "id"); id && *id == target) {
        landed = &r;
        break;
      }
  // A failed read and a target absent from the result end here alike: the note may have landed, so
  // the message asks for a check before retrying.
  if (!landed)
    return Err(refused(
        "Error: wave append reported success but the read-back could not confirm it (store read failed); verify the "
        "target before retrying",
        2));
  // The note is recognized by its timestamp alone, the one set when it was built.
  bool found = false;
  if (auto pn = landed->find("progress_notes"); pn != landed->end() && pn->is_array())
    for (const Json& n : *pn)
      if (n.is_object() && n.contains("ts") && n["ts"] == note["ts"]) found = true;
  if (!found)
    return Err(refused(fmt::format("Error: wave append reported success but the note is not in the published target "
                                   "('{}' read back without it); the write did not land",
                                   target),
                       2));
  // The receipt gives a null minted_id, so a script can tell that no node was created.
  if (json) {
    Json receipt = Json::object();
    receipt["outcome"] = "wave";
    receipt["node_id"] = target;
    receipt["note"] = note;
    receipt["minted_id"] = nullptr;
    print_out(json_text::indented_dumps(receipt) + "\n");
  } else {
    print_out(fmt::format("wave note appended to {} progress_notes ({} chars); no node minted. Read it: jiv backlog "
                          "get {}\n",
                          target, chars, target));
  }
  return {};
}

// Usage errors are refused before anything is asked or read from the graph, apart from a details
// file, which is loaded early. From there the call ends in a wave note, a new node or a printed
// choice.
Result<void, Refusal> idea_create(const IdeaArgs& args, const IdeaIo& io) {
  if (auto r = refuse_tracker_owned("idea")) return Err(*r);
  const AddArgs& add = args.add;
  std::optional<std::string> details = add.details;
  if (args.details_file) {
    if (add.details) return Err(refused("error: provide the details once - inline or as a file, not both", 1));
    JIV_ASSIGN_OR_RETURN(details, read_details_file(*args.details_file));
  }
  // The description stands in for missing details in the search and in a wave note. Plain filing
  // gets the details as they are, because the description already travels in the arguments.
  const std::optional<std::string> idea_text = details ? details : add.description;

  if (args.wave_of) {
    if (add.evidence) return Err(refused("Error: --wave-of cannot record a creation vote", 2));
    if (args.separate) return Err(refused("Error: --wave-of and --separate are mutually exclusive", 2));
    // A wave creates no node, so flags that would shape one are refused by name instead of being
    // ignored.
    if (auto flags = node_only_flags(add); !flags.empty())
      return Err(refused(
          fmt::format("Error: wave filing cannot use node-only topology flags: {}", fmt::join(flags, ", ")), 2));
    std::string difficulty;
    if (add.difficulty) {
      // A difficulty given on the command line is checked once and refused if wrong; only the
      // prompt below asks again.
      JIV_ASSIGN_OR_RETURN(difficulty, wave_normalize_difficulty(*add.difficulty));
    } else {
      const std::string non_interactive =
          "Error: non-interactive wave filing requires --difficulty (low, medium, high)";
      if (!stdin_terminal(io)) return Err(refused(non_interactive, 2));
      for (;;) {
        // The prompt goes to standard error, so standard output holds nothing but the result.
        std::fputs("Difficulty (low|medium|high): ", stderr);
        std::fflush(stderr);
        // The end of input never answers; it ends the prompt as no terminal would.
        auto answer = read_answer();
        if (!answer) return Err(refused(non_interactive, 2));
        if (auto w = normal_difficulty(*answer)) {
          difficulty = *w;
          break;
        }
      }
    }
    JIV_ASSIGN_OR_RETURN(Rows rows, all_rows());
    auto target = node_ref::resolve_asserted_id(*args.wave_of, rows, "--wave-of", std::nullopt);
    // A target that does not resolve exits with 1, while misuse of the wave flags exits with 2.
    if (!target) return Err(refused(target.error(), 1));
    return file_wave(args.json, *target, add.title, idea_text, difficulty, add.source_node);
  }

  // An unknown difficulty word is not refused here: like a missing one, it skips the fold search
  // and leads to plain filing.
  const std::optional<std::string> difficulty =
      add.difficulty && !args.separate ? normal_difficulty(*add.difficulty) : std::nullopt;
  if (!difficulty) return plain_filing(args, details);

  JIV_ASSIGN_OR_RETURN(Rows rows, all_rows());
  auto [candidates, source] = fold_candidates(add.title, idea_text, rows);
  if (candidates.empty()) return plain_filing(args, details);
  // Evidence is refused only once a candidate exists; without one, the plain filing above has
  // already taken it.
  if (add.evidence)
    return Err(refused(
        "Error: --evidence cannot be used when an idea fold is offered; rerun with --separate to mint a node and "
        "record the creation vote.",
        2));
  // The list is not empty here, and its first entry is the best ranked candidate, or the first
  // file overlap if nothing was ranked.
  const Json& top = candidates.front();
  const std::string top_id = text_or_empty(top, "id");
  const std::string* holder = idea_text_of(top, "holder");
  const std::string offer =
      fmt::format("fold offered: {} status={} holder={} evidence={}", text_or_empty(top, "title"),
                  text_or_empty(top, "status"), holder ? *holder : "none", text_or_empty(top, "evidence"));
  // The title is quoted for the shell because both commands are meant to be run as printed.
  const std::string quoted = shlex_quote(add.title);
  const std::string wave_cmd = fmt::format("jiv backlog idea {} --wave-of {} --difficulty {}", quoted, top_id, *difficulty);
  const std::string separate_cmd = fmt::format("jiv backlog idea {} --separate --difficulty {}", quoted, *difficulty);

  // On a terminal the answer settles it at once: yes appends the note, no files a separate node.
  if (stdin_terminal(io)) {
    if (confirm(fmt::format("{}. Fold into {}?", offer, top_id)))
      return file_wave(args.json, top_id, add.title, idea_text, *difficulty, add.source_node);
    return plain_filing(args, details);
  }
  // Without a terminal nothing is written. The choice is printed and the call succeeds, so a
  // script must look at the outcome, not the exit code, to see that it still has to pick a
  // command.
  if (args.json) {
    Json choice = Json::object();
    choice["outcome"] = "choice_required";
    choice["marker"] = offer;
    choice["candidate_source"] = source;
    choice["candidates"] = Json(candidates);
    choice["wave_command"] = wave_cmd;
    choice["separate_command"] = separate_cmd;
    choice["minted_id"] = nullptr;
    print_out(json_text::indented_dumps(choice) + "\n");
    return {};
  }
  print_out(fmt::format("{}\nwave: {}\nseparate: {}\n", offer, wave_cmd, separate_cmd));
  return {};
}

// Help exits with 0. A refusal, from parsing or from filing, prints its message on standard error
// and becomes the exit code.
int run_idea(const std::vector<std::string>& words) {
  auto parsed = parse_idea(words);
  if (std::holds_alternative<Help>(parsed)) {
    print_out(idea_help());
    return 0;
  }
  if (auto* r = std::get_if<Refusal>(&parsed)) {
    std::fprintf(stderr, "%s\n", r->message.c_str());
    return r->code;
  }
  auto done = idea_create(std::get<IdeaArgs>(parsed));
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return done.error().code;
  }
  return 0;
}

}  // namespace jiv::backlog::create_cli
