/*
 * Holds a PR whose diff touches the configured paint paths until the user's approval is on record,
 * and files the question that asks for it. visual_approval_blocker drives the rest: it matches the
 * changed files against the patterns, looks for an answered question page, then for a role
 * decision, and if neither clears the PR it gathers shots and files a page. Neither route rests on
 * the page or decision text alone; the answer journal or the operator's own turn has to back it.
 * Asking for the verdict can therefore have a side effect, the filing of a page.
 */
#include "merge/visual/visual.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "checkin/readers/questions.h"
#include "config/agents_config/agents_settings.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "merge/authorized_merge/wording.h"
#include "merge/gates/merge_gates.h"
#include "merge/gates/path_rules.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/page_front.h"
#include "needs/escalation/escalation.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::merge_visual {

namespace fs = std::filesystem;
using authorized_merge::Blocker;
using authorized_merge::Probes;
using json_text::Json;

namespace {

// Bytes above 127 are not word characters here, so an accented letter right before "PR" does not
// stop page_names_pr from matching.
bool ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<fs::path> home_dir() {
  if (auto h = env::var("HOME")) return fs::path(*h);
  return std::nullopt;
}

// A missing key and a value that is not text both read as empty, so callers compare the result
// without checking the type first.
std::string text_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pages of the questions folder, then those of its `done` folder; a folder
// that cannot be read gives none.
std::vector<std::pair<std::string, std::string>> pages_of(const fs::path& dir) {
  auto pages = lead_answers::read_question_pages(dir);
  return pages ? std::move(*pages) : lead_answers::PageList{};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// A name nobody else has taken in the temporary directory, created for this
// writer alone and never through a link planted at it.
Result<std::pair<fs::path, int>, std::string> create_staged(const std::string& stem) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  std::string name = stem + ".md";
  // The first try uses the plain stem; later ones add a random suffix, and after eight the caller
  // gets an error.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path path = tmp / name;
    // O_EXCL makes the open fail when the name exists, even as a symlink. On success the caller
    // owns the descriptor and must close it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way again.
    if (errno != EEXIST) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    unsigned char bytes[6];
    if (int err = entropy::fill(bytes, sizeof bytes); err != 0) return Err(std::string(std::strerror(err)));
    // The name is rebuilt from the stem, so suffixes do not pile up. Six bytes give twelve hex
    // digits.
    name = stem + "-";
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
    name += ".md";
  }
  return Err(fmt::format("{}: every staged name is taken", (tmp / (stem + ".md")).string()));
}

Result<fs::path, std::string> stage_page(const std::string& stem, const std::string& text) {
  auto made = create_staged(stem);
  if (!made) return Err(std::move(made.error()));
  auto [path, fd] = *made;
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    // An interrupted write is repeated from the same offset; a short write moves `at` forward and
    // the loop sends the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return Err(fmt::format("{}: {}", path.string(), why));
    }
    at += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the page counts as staged only once
  // this succeeds.
  if (::close(fd) != 0) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return path;
}

// The text must keep "PR <number>" and the full head: file_visual_question finds an already filed
// page by exactly these two.
std::string page_text(std::uint64_t pr, const std::string& node, const std::string& short_head, const std::string& head,
                      const std::string& touched, const std::vector<std::string>& shots) {
  std::string embeds;
  // Each embed brings its own leading newline, so the shots sit under option 1 and before option
  // 2.
  for (const auto& s : shots) embeds += "\n![[" + s + "]]";
  const std::vector<std::string> lines = {
      "---",
      "recommend: 1",
      "why_user: taste - whether the paint looks right is the user's call",
      "---",
      "",
      fmt::format("May PR {} merge as painted? ({} at {})", pr, node, short_head),
      "",
      "## Blocked because",
      fmt::format("The visual-approval gate holds PR {} at head {}: its diff touches the paint surface the config lists "
                  "({}). The user's look is the only clear.",
                  pr, head, touched),
      "",
      "## Options",
      "1. Merge as painted. What happens next: the answered page or a role decision clears the gate and the PR merges" +
          embeds,
      "2. Hold for changes. What happens next: say what to change; the worker reshoots and the PR re-asks at its new "
      "head",
      "",
      "## Why these options",
      "Option 1 ships exactly the paint in the embedded shots. Option 2 keeps the surface unchanged until you name the "
      "change.",
      "",
      "## Recommendation",
      "1, because the embedded shots show this head's own paint; the diff is already review-green and CI-green.",
      "",
      "## Not thought through",
      fmt::format("Whether the embedded shots cover every surface PR {} paints: they are the mux captures named "
                  "internal/jiv/mux/{}-*.png.",
                  pr, node),
      "",
      "## Reversible",
      "yes",
      "",
      "## Meanwhile",
      "The PR stays held and green; this page files once per head.",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A role decision clears the gate when the user approved in chat, it names the
// PR and its head, and the operator's own turn wrote it. The decisions verb
// files a role ruling in the coordination lane, so that lane is the one read.
bool decisions_clear(const Probes& probes, const fs::path& cwd, std::uint64_t pr, const std::string& head) {
  // Failures in this function all answer false: without a readable decision list the gate stays
  // held.
  if (!probes.jiv_shell) return false;
  auto run =
      probes.jiv_shell(cwd, {"backlog", "decisions", "--lane", "coord", "--state", "all", "--limit", "200", "--json"});
  if (!run || run->code != 0) return false;
  auto doc = json_text::parse(run->stdout_bytes);
  if (!doc || !doc->is_object()) return false;
  auto rows = doc->find("decisions");
  if (rows == doc->end() || !rows->is_array()) return false;
  const fs::path journal = paths::AgentsHome::from_env().events_jsonl();
  for (const auto& row : *rows) {
    if (!row.is_object() || text_member(row, "authority_source") != "role") continue;
    const std::string lifecycle = text_member(row, "lifecycle");
    if (lifecycle != "unscoped" && lifecycle != "live") continue;
    if (!row_is_chat_attested(row)) continue;
    // The newline keeps the two fields apart: a decision ending in "PR" and a rationale starting
    // with "12" do not read as PR 12, since page_names_pr does not skip newlines.
    const std::string said = text_member(row, "decision") + "\n" + text_member(row, "rationale");
    // `head` must not be empty, as an empty string is found in any text; visual_approval_blocker
    // checks this before calling.
    if (said.find(head) == std::string::npos || !page_names_pr(said, pr)) continue;
    if (row_is_attended(row, journal)) return true;
  }
  return false;
}

}  // namespace

bool path_matches_paint(std::string_view path, const std::vector<std::string>& patterns) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& raw : patterns) {
    std::string_view p = text::trim(raw);
    if (p.size() >= 3 && p.ends_with("/**")) {
      p.remove_suffix(3);
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/')) return true;
    } else if (p.find('/') != std::string_view::npos) {
      // A pattern with a slash must equal the whole path; `ui/theme.css` does not match
      // `app/ui/theme.css`.
      if (path == p) return true;
    } else if (last == p) {
      // A bare name matches in any folder: `theme.css` takes `ui/theme.css`.
      return true;
    }
  }
  return false;
}

// Finds "PR" in either case, followed by the number with or without separators. For 12, the texts
// "PR 12", "pr#12" and "PR12" match, while "PR 123" and "spr 12" do not.
bool page_names_pr(std::string_view text, std::uint64_t pr) {
  const std::string digits = std::to_string(pr);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] != 'p' && text[i] != 'P') || (text[i + 1] != 'r' && text[i + 1] != 'R')) continue;
    if (i > 0 && ascii_word(static_cast<unsigned char>(text[i - 1]))) continue;
    std::size_t at = i + 2;
    while (at < text.size() && std::string_view(" #-/:").find(text[at]) != std::string_view::npos) ++at;
    // `at` is at most the text's length, so substr cannot throw; at the end it gives an empty
    // view, which never equals the digits.
    if (text.substr(at, digits.size()) != digits) continue;
    at += digits.size();
    // A further digit means a longer number, such as 123 when 12 is sought.
    if (at == text.size() || !ascii_digit(text[at])) return true;
  }
  return false;
}

bool answered_question_names_pr(const fs::path& root, std::uint64_t pr, const fs::path& answers) {
  const fs::path dir = escalation::vault_dir_with_home(root, home_dir(), "questions");
  // Stays empty until a page passes the checks on its own text, then is read once and shared by
  // the remaining pages. The optional tells "not read yet" from a journal without answers.
  std::optional<std::string> journal;
  for (const fs::path& d : {dir, dir / "done"})
    for (const auto& [stem, text] : pages_of(d)) {
      auto page = attention_file::parse_page(text);
      if (!page || page->front.status != "answered" || !page_names_pr(text, pr)) continue;
      // A page's status is text any agent can edit: the answer counts only as
      // the one the mux's answer door recorded for its question, the operator's
      // own keys. The question is the page's id, which its file name carries as
      // the attention arm names pages.
      const std::string& item = page->front.question_id;
      if (!attention_arm::stem_names_id(stem, item)) continue;
      if (!journal) journal = event_store::journal_text(answers, {"attention_answer"});
      auto answer = attention_arm::standing_answer(*journal, item);
      // An answer without the mux attestation does not end the search; another page may still
      // clear the PR.
      if (answer && text_member(*answer, "attested_by") == "mux") return true;
    }
  return false;
}

bool answered_question_names_pr(const fs::path& root, std::uint64_t pr) {
  // Takes the answers from the questions path under the agents home named by the environment; the
  // other overload lets a caller name the file.
  return answered_question_names_pr(root, pr, provider_cap::questions_path(paths::AgentsHome::from_env().path()));
}

// Ignores ASCII case, so "User in chat: ship it" counts. This tests wording only; decisions_clear
// also requires row_is_attended.
bool row_is_chat_attested(const Json& row) {
  auto it = row.find("rationale");
  return it != row.end() && it->is_string() && lower_ascii(it->get<std::string>()).find("user in chat") != std::string::npos;
}

bool row_is_attended(const Json& row, const fs::path& journal) {
  // A role decision is recorded by an agent; one that names no session shows
  // no turn the operator typed, so it proves nothing.
  auto trace = row.find("trace");
  if (trace == row.end() || !trace->is_object()) return false;
  // A missing session and an empty one look the same here, and both fail before the journal is
  // consulted.
  if (text_member(*trace, "actor_session").empty()) return false;
  return operator_witness::attended_row(row, journal);
}

// Names are relative to the mux folder, as the page embeds them: `<key>-1.png` for a file,
// `<key>-shots/a.png` for one inside the shots folder. An unreadable mux folder gives an empty
// list.
std::vector<std::string> mux_shots(const fs::path& root, const std::optional<fs::path>& home, const std::string& key) {
  std::vector<std::string> out;
  const fs::path dir = escalation::vault_dir_with_home(root, home, "mux");
  auto listed = [](const fs::path& d) -> std::optional<std::vector<fs::path>> {
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      // An error part way keeps the entries read so far instead of dropping the whole folder.
      if (ec) break;
      entries.push_back(it->path());
    }
    return merge_gates::in_shot_order(std::move(entries));
  };
  auto entries = listed(dir);
  if (!entries) return out;
  auto png = [](const std::string& name) { return lower_ascii(name).ends_with(".png"); };
  for (const auto& e : *entries) {
    const std::string name = text::utf8_lossy(e.filename().native());
    if (name.starts_with(key) && png(name)) out.push_back(name);
    std::error_code ec;
    // Only the folder named exactly `<key>-shots` is opened, and only one level deep.
    if (name == key + "-shots" && fs::is_directory(e, ec))
      if (auto inner = listed(e))
        for (const auto& f : *inner)
          if (const std::string n = text::utf8_lossy(f.filename().native()); png(n)) out.push_back(name + "/" + n);
  }
  return out;
}

// Returns a clause starting with "; " for the caller to append to its message. Failures come back
// the same way, so the caller cannot tell them from success except by the wording.
std::string file_visual_question(const fs::path& root, std::uint64_t pr, const std::string& head,
                                 const std::string& short_head, const std::string& node, const std::string& touched,
                                 const std::vector<std::string>& shots) {
  const fs::path dir = escalation::vault_dir_with_home(root, home_dir(), "questions");
  auto filed_before = [&](const fs::path& d) {
    // Both the PR and the full head must appear, so a new head gets a new page while repeated
    // status reads at one head do not file again.
    for (const auto& [stem, text] : pages_of(d))
      if (page_names_pr(text, pr) && text.find(head) != std::string::npos) return true;
    return false;
  };
  if (filed_before(dir) || filed_before(dir / "done"))
    return fmt::format("; the question page for PR {} at {} is already filed", pr, short_head);

  // The process id keeps two runs at the same head from competing for one name.
  auto staged = stage_page(fmt::format("jiv-visual-ask-{}-{}-{}", pr, short_head, ::getpid()),
                           page_text(pr, node, short_head, head, touched, shots));
  if (!staged) return "; the question could not be staged: " + staged.error();
  const std::string subject = fmt::format("visual approval PR {} at {}", pr, short_head);
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"inbox", "outstanding", "ask", "--question-file", staged->string(),
                                               "--node", node, "--subject", subject});
  cmd.cwd = root;
  // The time limit keeps a stuck ask command from blocking the gate's answer.
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kAskSecs);
  if (!run) return "; the question page could not be filed: " + run.error().message();
  if (run->success()) return fmt::format("; question page filed (subject: {})", subject);
  // A run that timed out has no exit code to show and prints as None; an exit with 2 prints as
  // Some(2).
  const auto code = run->timed_out ? std::nullopt : run->exit_code();
  const std::string exited = code ? fmt::format("Some({})", *code) : std::string("None");
  const std::string lossy = text::utf8_lossy(run->err);
  const std::string err(text::trim(lossy));
  // Only the last line of the error output is quoted: "warning\nfatal: x" gives "fatal: x".
  // Without a newline the whole text is used.
  const auto nl = err.rfind('\n');
  const std::string last = nl == std::string::npos ? err : err.substr(nl + 1);
  return fmt::format(
      "; the question page could not be filed (ask exited {}{}); file it by hand: jiv inbox outstanding ask "
      "--question-file {} --node {}",
      exited, last.empty() ? std::string() : ": " + last, staged->string(), node);
}

std::optional<Blocker> visual_approval_blocker(const Probes& probes, const fs::path& cwd, std::uint64_t pr,
                                               const std::string& head) {
  // Without configured paint paths the gate is off, and the PR's files are not even listed.
  const auto patterns = agents_config::visual_paint_paths(cwd);
  if (patterns.empty()) return std::nullopt;
  auto files = merge_gates::pr_file_paths(probes, cwd, pr);
  // An unreadable list must not pass as "nothing touched", so it blocks as unknown.
  if (!files)
    return Blocker::unknown(
        "visual_paint_paths_unknown",
        fmt::format("PR {}: the changed-file list was unreadable, so the visual-approval gate cannot answer", pr));
  std::vector<std::string> touched;
  for (const auto& f : *files)
    if (path_matches_paint(f, patterns)) touched.push_back(f);
  if (touched.empty()) return std::nullopt;

  // The entry is used twice: its tags can exempt the PR here, and its id later serves as the key
  // for the shots.
  const auto node = authorized_merge::pr_bound_entry(pr);
  if (node && node->is_object())
    if (auto tags = node->find("tags"); tags != node->end() && tags->is_array())
      for (const auto& t : *tags)
        // Repairs of main are exempt: main's own paint is what they restore.
        if (t == Json("main-repair")) return std::nullopt;

  // Outside a recognised repository the working directory itself stands in as the root.
  const fs::path root = paths::canonical_repo_root(cwd).value_or(cwd);
  if (answered_question_names_pr(root, pr)) return std::nullopt;
  // With an empty head the decision route is skipped, because every text would seem to name it.
  if (!head.empty() && decisions_clear(probes, cwd, pr, head)) return std::nullopt;

  const std::string list = joined(touched);
  std::string message = fmt::format(
      "PR {0} touches the paint surface the config lists ({1}); the user's look is the only clear: an answered "
      "question page naming the PR, or a role-recorded decision whose rationale attests the chat and whose text names "
      "the PR and its head sha (`jiv backlog decide <node> 'Approved: PR {0} at {2}' --authority role --rationale "
      "'user in chat: <the user's words>'`). Ask via `jiv inbox outstanding ask`, then the user answers the page or "
      "the lead records the chat approval.",
      pr, list, head);
  // Points into the entry held by `node`, so it is valid only as long as `node` is.
  const Json* id = nullptr;
  if (node && node->is_object())
    if (auto it = node->find("id"); it != node->end() && it->is_string()) id = &*it;
  // Without an id there is no key to look up shots, so the PR is held with instructions and no
  // page is filed.
  if (!id)
    return Blocker::held("visual_approval",
                         message + "; no node is bound to this PR (by pr_number), so the page has no shots key: bind "
                                   "the node, then re-read status");
  const std::string& key = id->get_ref<const std::string&>();
  const auto shots = mux_shots(root, home_dir(), key);
  // A page without shots would give the user nothing to judge, so filing waits for a later call
  // that finds some.
  if (shots.empty())
    message += fmt::format(
        "; no shots at internal/jiv/mux/{}-*.png: capture them first, then re-read status - the gate files no empty "
        "page",
        key);
  else
    message += file_visual_question(root, pr, head, head.substr(0, 8), key, list, shots);
  // Filing changes only the message: the PR is held whether the page was filed now, earlier or not
  // at all.
  return Blocker::held("visual_approval", message);
}

}  // namespace jiv::merge_visual
