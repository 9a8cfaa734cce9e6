/*
 * Reduces a bot's reviews and comments to one verdict. Reviews are weighed first, then clean-pass
 * comments, then refusals, and only then does an answer for an outdated commit count. Both kinds
 * of answer are ranked alike, by freshness and then by time, with the caller's function judging
 * each commit. Comment text is matched in lower case against fixed phrases, and a clean-pass
 * phrase counts only when it closes a sentence and the comment names a commit.
 */
#include "loopcheck/coverage/bot_verdict.h"

#include <utility>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::loopcheck::coverage {

namespace {

constexpr std::string_view kCodex = "chatgpt-codex-connector";
constexpr std::string_view kGemini = "gemini-code-assist";

std::optional<std::string> created_at(const nlohmann::json& comment) {
  if (!comment.is_object()) return std::nullopt;
  auto it = comment.find("createdAt");
  if (it == comment.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only two texts that both parse can be ordered; an unreadable time is never later.
bool strictly_later(std::string_view a, std::string_view b) {
  auto ta = time_text::parse_rfc3339(a);
  auto tb = time_text::parse_rfc3339(b);
  return ta && tb && *ta > *tb;
}

// The author must match both the bot asked about and one of the two known logins. Comments by
// another bot thus never count as a pass or refusal, though its reviews still count in
// bot_verdict.
bool is_bot_comment(std::string_view bot, const nlohmann::json& comment) {
  const std::string login = string_at(comment, "/author/login");
  return login_matches_bot(login, bot) && (login_matches_bot(login, kCodex) || login_matches_bot(login, kGemini));
}

// Containment is tried both ways, so either a shortened name or a longer login finds its profile.
// The first match in table order wins.
const BotProfile* profile_for(std::string_view bot) {
  for (const auto& p : bot_profiles()) {
    if (login_matches_bot(bot, p.login) || login_matches_bot(p.login, bot)) return &p;
  }
  return nullptr;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view left_trim(std::string_view s) {
  while (!s.empty() && is_blank_byte(s.front())) s.remove_prefix(1);
  return s;
}

// Whether the marker occurrence ending at `end` closes a sentence.
bool at_sentence_end(std::string_view lower, std::size_t end) {
  // `end` is the offset just past the marker. A tail of ". bravo!" loses the full stop and the
  // blank, leaving "bravo!", which is accepted; ", but one thing" is refused because a comma
  // closes nothing.
  std::string_view tail = left_trim(lower.substr(end));
  if (marker_tail_shaped(tail)) return true;
  if (!tail.empty() && (tail.front() == '.' || tail.front() == '!' || tail.front() == '?')) {
    return marker_tail_shaped(left_trim(tail.substr(1)));
  }
  return false;
}

}  // namespace

// Returns a reference, either to the caller's own value or to a static empty array, so the
// caller's value must outlive its use.
const nlohmann::json& array_or_empty(const nlohmann::json* v) {
  static const nlohmann::json empty = nlohmann::json::array();
  return v && v->is_array() ? *v : empty;
}

int freshness_rank(const Freshness& f) {
  switch (f.kind) {
    case Freshness::Kind::fresh: return 2;
    case Freshness::Kind::stale: return 0;
    // A kind without its own case ranks between fresh and stale, and so would one added later.
    default: return 1;
  }
}

// Clean-pass markers must be lower case, as they are sought in lower-cased text; both apostrophe
// forms are listed because either may be typed. An empty marker list means the bot can never give
// a clean pass by comment.
const std::vector<BotProfile>& bot_profiles() {
  static const std::vector<BotProfile> profiles = {
      {kCodex, "@codex review", "@chatgpt-codex-connector", {"usage limits for code reviews", "codex usage limits"},
       {"authentication failed"}, {"didn't find any major issues", "didn\u2019t find any major issues"}, true},
      {kGemini, "", "@gemini-code-assist", {}, {}, {}, false},
  };
  return profiles;
}

const BotProfile* profile_by_author(std::string_view login) {
  for (const auto& p : bot_profiles()) {
    if (login_matches_bot(login, p.login)) return &p;
  }
  return nullptr;
}

bool body_is_usage_limit(std::string_view body) {
  const std::string lower = text::unicode_lower(body);
  return lower.find("usage limits for code reviews") != std::string::npos ||
         lower.find("codex usage limits") != std::string::npos;
}

// The author is checked first, so a person quoting a refusal does not count. A usage-limit phrase
// may stand anywhere in the body, but the authentication text must open it.
bool refusal_comment_by(std::string_view bot, const nlohmann::json& comment) {
  if (!is_bot_comment(bot, comment)) return false;
  const std::string body = string_at(comment, "/body");
  if (body_is_usage_limit(body)) return true;
  return text::unicode_lower(text::trim(body)).starts_with("authentication failed");
}

// Strips one accepted piece per turn until nothing is left or something else appears. "bravo!\n>
// note\nreviewed commit: abc" loses "bravo!", then the quoted line, and ends true at the label.
// Each turn that goes on removes at least one byte, so the loop ends.
bool marker_tail_shaped(std::string_view tail) {
  for (;;) {
    if (tail.empty()) return true;
    if (tail.front() == '>') {
      auto nl = tail.find('\n');
      if (nl == std::string_view::npos) return true;
      tail.remove_prefix(nl + 1);
    } else if (tail.starts_with("reviewed commit:")) {
      return true;
    } else if (tail.starts_with("bravo")) {
      // The size test keeps tail[5] in range. One closing character goes with the word, hence 6;
      // "bravo team" fails on the blank, and "bravo!!" fails on the next turn at the second mark.
      if (tail.size() == 5) return true;
      const char next = tail[5];
      if (next != '\n' && next != '!' && next != '.' && next != '?') return false;
      tail.remove_prefix(6);
    } else {
      return false;
    }
    tail = left_trim(tail);
  }
}

std::optional<std::string> reviewed_commit_from_body(std::string_view body) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = body.find("Reviewed commit:", from);
    if (at == std::string_view::npos) at = body.find("reviewed commit:", from);
    if (at == std::string_view::npos) return std::nullopt;
    // Both spellings of the label have the same length, so one offset serves either.
    const std::size_t after = at + std::string_view("Reviewed commit:").size();
    std::string_view rest = left_trim(body.substr(after));
    std::size_t n = 0;
    while (n < rest.size() && !is_blank_byte(rest[n])) ++n;
    std::string_view word = rest.substr(0, n);
    while (!word.empty() && !is_hex(word.front())) word.remove_prefix(1);
    while (!word.empty() && !is_hex(word.back())) word.remove_suffix(1);
    // Only the ends were stripped, so a non-hex character inside still fails the word.
    // "`abc1234`." becomes abc1234 and passes with exactly 7 characters; abc123 is too short, and
    // the search moves on to the next label.
    bool all_hex = word.size() >= 7;
    for (char c : word) all_hex = all_hex && is_hex(c);
    if (all_hex) return std::string(word);
    from = after;
  }
}

std::optional<CleanPass> clean_pass_review(const nlohmann::json& comments, std::string_view bot, const FreshnessFn& fresh) {
  const BotProfile* profile = profile_for(bot);
  if (!profile || profile->clean_pass_markers.empty()) return std::nullopt;
  std::optional<CleanPass> best;
  for (const auto& c : array_or_empty(&comments)) {
    if (!is_bot_comment(bot, c)) continue;
    const std::string body = string_at(c, "/body");
    // A usage-limit notice is never a pass, even if its text also holds a marker.
    if (body_is_usage_limit(body)) continue;
    const std::string lower = text::unicode_lower(body);
    bool closed = false;
    for (auto marker : profile->clean_pass_markers) {
      // Every occurrence is tried, since the phrase may first appear in mid-sentence and close a
      // sentence only later.
      for (auto pos : text::find_all(lower, marker)) {
        if (at_sentence_end(lower, pos + marker.size())) {
          closed = true;
          break;
        }
      }
      if (closed) break;
    }
    if (!closed) continue;
    auto commit = reviewed_commit_from_body(body);
    // Without a commit there is nothing to judge freshness by, so the comment is dropped.
    if (!commit) continue;
    CleanPass cand{fresh(*commit), *commit, created_at(c)};
    // Freshness outranks time: a fresh pass from 10:00 beats a stale one from 12:00. At equal rank
    // only a readable, strictly later time replaces the held one, so ties keep the earlier entry.
    if (!best || freshness_rank(cand.freshness) > freshness_rank(best->freshness) ||
        (freshness_rank(cand.freshness) == freshness_rank(best->freshness) &&
         strictly_later(cand.created_at.value_or(""), best->created_at.value_or("")))) {
      best = std::move(cand);
    }
  }
  return best;
}

BotVerdict bot_verdict(std::string_view bot, const nlohmann::json& reviews, const nlohmann::json& comments,
                       const FreshnessFn& fresh) {
  struct Review {
    std::string commit, submitted;
    Freshness freshness;
  };
  std::optional<Review> best;
  for (const auto& r : array_or_empty(&reviews)) {
    if (!login_matches_bot(string_at(r, "/author/login"), bot) || string_at(r, "/state").empty()) continue;
    Review cand{string_at(r, "/commit/oid"), string_at(r, "/submittedAt"), {}};
    // The commit is empty when the review carries none, so `fresh` must accept an empty text.
    cand.freshness = fresh(cand.commit);
    if (!best || freshness_rank(cand.freshness) > freshness_rank(best->freshness) ||
        (freshness_rank(cand.freshness) == freshness_rank(best->freshness) &&
         strictly_later(cand.submitted, best->submitted))) {
      best = std::move(cand);
    }
  }
  // A review that still counts settles the verdict before comments are read, so a later refusal
  // does not undo it.
  if (best && !best->freshness.is_stale()) return {BotVerdict::Kind::reviewed, best->commit, best->freshness};

  const auto& cs = array_or_empty(&comments);
  const auto pass = clean_pass_review(cs, bot, fresh);
  if (pass && !pass->freshness.is_stale()) {
    bool refused_later = false;
    for (const auto& c : cs) {
      // Unlike a review, a clean pass is set aside by a later refusal. Both times must be readable
      // for that; otherwise the pass stands.
      if (refusal_comment_by(bot, c) && strictly_later(created_at(c).value_or(""), pass->created_at.value_or(""))) {
        refused_later = true;
        break;
      }
    }
    if (!refused_later) return {BotVerdict::Kind::reviewed, pass->commit, pass->freshness};
  }

  std::string latest = best ? best->submitted : std::string();
  if (pass && pass->created_at && strictly_later(*pass->created_at, latest)) latest = *pass->created_at;
  for (const auto& c : cs) {
    if (!refusal_comment_by(bot, c)) continue;
    if (latest.empty()) return {BotVerdict::Kind::refused, {}, {}};
    const auto at = created_at(c);
    // A refusal with no time counts, but one whose time is present must be strictly later than
    // `latest`. After a stale review from 10:00, a refusal at 11:00 gives refused, while one at
    // 09:00 leaves the verdict stale.
    if (!at || at->empty() || strictly_later(*at, latest)) return {BotVerdict::Kind::refused, {}, {}};
  }
  // `best` can only be stale here, as any other review has already returned. A stale review is
  // preferred to a pass, whichever is later.
  if (best) return {BotVerdict::Kind::stale, best->commit, best->freshness};
  if (pass) return {BotVerdict::Kind::stale, pass->commit, pass->freshness};
  return {BotVerdict::Kind::outstanding, {}, {}};
}

}  // namespace jiv::loopcheck::coverage
