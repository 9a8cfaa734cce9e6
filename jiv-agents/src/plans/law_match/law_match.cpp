/*
 * Decides whether live laws already answer a question, first by exact subject, then by words that
 * subjects share, and lists near-miss subjects among decision rows. Text is split by one function,
 * pieces; subject-to-subject matching then drops weak words through tokens, while matching a
 * question's text uses the unfiltered words. The rest locates the events journal and the
 * repository root, where JIV_REPO_ROOT overrides any lookup, mints ids and times for rulings, and
 * reads the decision store. No state is kept here between calls.
 */
#include "plans/law_match/law_match.h"

#include <algorithm>
#include <array>

#include <chrono>
#include <cstdint>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/retract.h"

namespace jiv::law_match {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower(std::string_view s) { return text::unicode_lower(s); }

// Lower-cased runs of ASCII letters and digits; anything else (any non-ASCII
// byte too) splits.
std::vector<std::string> pieces(std::string_view raw) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : lower(raw)) {
    if (alnum(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Expects a lower-cased word. The digit is required so that real words made of a to f stay
// significant: 1a2b is taken for an id, decade is not.
bool id_like(const std::string& w) {
  if (w.size() < 4 || w.size() > 8) return false;
  bool digit = false;
  for (char c : w) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (!(c >= 'a' && c <= 'f'))
      return false;
  }
  return digit;
}

// Matched as whole lower-case words. With d and pr listed, an id leaves no token behind:
// d-0000abcd splits into d, a stop word, and 0000abcd, which is id-like.
constexpr std::array<std::string_view, 19> kStopWords = {"a",  "d",  "q",  "x",  "ab", "an",  "in",  "is",  "it",  "no",
                                                         "of", "on", "or", "pr", "to", "and", "for", "not", "the"};

}  // namespace

std::set<std::string> tokens(std::string_view text) {
  std::set<std::string> out;
  for (auto& w : pieces(text)) {
    // Needed beside id_like, which catches digit runs of 4 to 8 characters only; the 12 of pr-12
    // would otherwise link unrelated subjects.
    if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (id_like(w)) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) continue;
    out.insert(std::move(w));
  }
  return out;
}

std::string one_line(std::string_view text, std::size_t max) {
  std::string joined;
  std::size_t i = 0;
  bool pending_blank = false;
  while (i < text.size()) {
    auto cp = text::decode_lenient(text, i);
    if (cp.len == 0) break;
    if (text::is_unicode_space(cp.cp)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space leaves nothing.
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined += ' ';
      pending_blank = false;
      joined.append(text.substr(i, cp.len));
    }
    i += cp.len;
  }
  // The cut comes after folding and counts code points, so runs of blanks do not use up max and no
  // UTF-8 sequence is split.
  return std::string(text::first_code_points(joined, max));
}

std::set<std::string> question_words(std::string_view text) {
  const auto words = pieces(text);
  return {words.begin(), words.end()};
}

bool spells_subject_parts(std::string_view subject_lower, const std::set<std::string>& words) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dash = subject_lower.find('-', start);
    parts.push_back(subject_lower.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // A one-word subject such as deploy would otherwise match any question that uses the word. A
  // leading, trailing or doubled dash makes an empty part, which fails the whole subject.
  return parts.size() >= 2 && std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
           return !p.empty() && words.count(std::string(p));
         });
}

// Works in two passes. Exact hits end the search, and so does a request without a subject, whose
// question text is tried against the subjects' parts instead. Only a stated subject that no law
// rules on goes on to the nearby pass, which may refuse.
AskAnswer ask_answer(const AskRequest& req) {
  AskAnswer out;
  const auto words = pieces(req.question);
  const std::set<std::string> q(words.begin(), words.end());
  std::vector<std::string> keys;
  if (req.subject) keys.push_back(lower(*req.subject));
  if (req.node) keys.push_back(lower(*req.node));
  for (const auto& law : req.laws) {
    // trim works on the temporary that value_or returns, so its result has to be copied into a
    // string within this statement.
    const std::string s(text::trim(law.subject.value_or(""), text::Blanks::Unicode));
    if (s.empty()) continue;
    const std::string ls = lower(s);
    bool hit = std::find(keys.begin(), keys.end(), ls) != keys.end();
    if (!hit && !req.subject) {
      hit = spells_subject_parts(ls, q);
    }
    if (!hit) continue;
    auto it = std::find_if(out.exact.begin(), out.exact.end(), [&](const ExactHit& h) { return h.subject == s; });
    if (it == out.exact.end())
      out.exact.push_back(ExactHit{s, {law.decision_id}});
    else
      it->ids.push_back(law.decision_id);
  }
  if (!out.exact.empty() || !req.subject) return out;

  const auto asked = tokens(*req.subject);
  struct Ranked {
    NearbyHit hit;
    std::string ts;
  };
  std::vector<Ranked> ranked;
  for (const auto& law : req.laws) {
    std::vector<std::string> shared;
    for (const auto& w : tokens(law.subject.value_or("")))
      if (asked.count(w)) shared.push_back(w);
    if (shared.empty()) continue;
    std::string ts;
    // When an id occurs more than once, the ts of its first law ranks all of its entries alike.
    for (const auto& first : req.laws)
      if (first.decision_id == law.decision_id) {
        ts = first.ts.value_or("");
        break;
      }
    ranked.push_back(
        Ranked{NearbyHit{law.decision_id, law.subject.value_or(""), law.decision.value_or(""), std::move(shared)}, ts});
  }
  // More shared words first, then the later ts, compared as text, which is time order for the form
  // now_iso writes. A missing ts is empty and sorts last among equals; full ties keep the given
  // order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.hit.shared.size() != b.hit.shared.size()) return a.hit.shared.size() > b.hit.shared.size();
    return a.ts > b.ts;
  });
  // Cut before the citation check, so an asker has to cite five laws at most.
  if (ranked.size() > 5) ranked.resize(5);
  for (auto& r : ranked) {
    if (req.question.find(r.hit.decision_id) == std::string::npos) out.uncited.push_back(r.hit.decision_id);
    out.nearby.push_back(std::move(r.hit));
  }
  // One uncited id is enough to refuse, and the text then lists the cited laws too, because the
  // next question must name them all.
  if (!out.uncited.empty()) {
    std::string text = "outstanding: refused: live law on a nearby subject may already answer this. ";
    for (const auto& h : out.nearby) text += h.decision_id + " (" + h.subject + "): " + one_line(h.decision, 160) + ". ";
    text += "Read each with jiv inbox decisions <id>. If your question still stands, name every id above in the question "
            "and ask again.";
    out.nearby_refusal = std::move(text);
  }
  return out;
}

std::vector<std::string> near_miss_subject_lines(std::string_view subject, const std::vector<nlohmann::ordered_json>& rows,
                                                 bool laws_only) {
  std::vector<std::string> out;
  const auto asked = tokens(subject);
  if (asked.empty()) return out;
  const std::string asked_key = text::ascii_lower(text::trim(subject));
  auto text_of = [](const nlohmann::ordered_json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& row : rows) {
    // Counts lines found, not rows read. Rows are not ranked, so the first five win even if a
    // later subject shares more words.
    if (out.size() == 5) break;
    if (!row.is_object()) continue;
    if (auto t = row.find("_event_type"); t != row.end() && t->is_string() && *t == "decision_retracted") continue;
    if (laws_only && !decision_index::is_law(row)) continue;
    const std::string row_subject = text_of(row, "subject");
    if (text::ascii_lower(text::trim(row_subject)) == asked_key) continue;
    const auto words = tokens(row_subject);
    if (std::none_of(words.begin(), words.end(), [&](const std::string& w) { return asked.count(w) > 0; })) continue;
    out.push_back(row_subject + " (" + text_of(row, "decision_id") + ")");
  }
  return out;
}

std::optional<std::filesystem::path> project_events_journal() {
  namespace fs = std::filesystem;
  if (auto root = env::var("JIV_REPO_ROOT")) return fs::path(*root) / ".jiv" / "events.jsonl";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return project_events_journal_in(cwd);
}

std::optional<std::filesystem::path> project_events_journal_in(const std::filesystem::path& dir) {
  // Every worktree of a repository shares the main checkout's journal, so a
  // merge seen from any of them is recorded once.
  auto main = paths::canonical_repo_root(dir);
  return main.value_or(dir) / ".jiv" / "events.jsonl";
}

std::string mint_decision_id() { return "d-" + random_hex8(); }

// Unlike the journal lookup, this stays in a linked worktree, since --show-toplevel names that
// worktree and not the main checkout. A git run that times out, fails or prints nothing falls back
// to the working directory.
std::filesystem::path evidence_repo_root() {
  namespace fs = std::filesystem;
  if (auto root = env::var("JIV_REPO_ROOT")) return fs::path(*root);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  bounded_cmd::Command git{"git", {"rev-parse", "--show-toplevel"}};
  git.cwd = cwd;
  if (auto out = bounded_cmd::output_with_timeout_result(std::move(git), 10); out && out->success()) {
    std::string_view top = text::trim(out->out);
    if (!top.empty()) return fs::path(std::string(top));
  }
  return cwd;
}

// Fixed width and UTC make these strings sort in time order. The text takes 20 characters and a
// terminator, well within the buffer.
std::string now_iso() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<decision_index::StoreRows, std::string> all_decision_rows_counted() {
  return decision_index::read_store_rows_counted(decision_index::default_state_path("decisions.jsonl"));
}

Result<std::vector<nlohmann::ordered_json>, std::string> all_decision_rows() {
  return decision_index::read_store_rows(decision_index::default_state_path("decisions.jsonl"));
}

}  // namespace jiv::law_match
