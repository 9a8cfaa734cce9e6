/*
 * Turns review settings into a named posture on a ladder of nine rungs, then checks the collected
 * reviewer verdicts against the kinds of review that posture asks for. A posture is either named
 * outright or derived from the configured bots, peers and reviewers. Separate functions resolve
 * which bots and local peers count for a run, comparing model families so that a peer of the
 * author's own family does not pass as a cross-model one. The name matching near the end decides
 * whether a login belongs to a bot.
 */
#include "loopcheck/coverage/posture.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::loopcheck::coverage::posture {

namespace {

// The third column drives the check in `posture_gaps`; the last three are descriptive text that is
// carried through to the verdict. Rungs with no sources are satisfied without a single verdict.
const std::vector<PostureRung>& ladder() {
  static const std::vector<PostureRung> kLadder = {
      {1, "no_review", {}, "zero reviews", "none", "none"},
      {2, "tests_pass", {}, "zero reviews", "none", "none"},
      {3, "self_review", {"self"}, "one review", "same context sufficient", "same model allowed"},
      {4, "independent_review", {"independent"}, "one fresh reviewer", "fresh reviewer context required",
       "same model allowed"},
      {5, "github_review", {"github"}, "one App review", "external", "configured App"},
      {6, "peer_review", {"peer"}, "one peer review", "fresh reviewer context required",
       "different model family required"},
      {7, "self_and_github", {"self", "github"}, "two reviews", "mixed", "mixed"},
      {8, "self_and_peer", {"self", "peer"}, "two reviews", "mixed", "mixed"},
      {9, "self_github_and_peer", {"self", "github", "peer"}, "three reviews", "mixed", "mixed"},
  };
  return kLadder;
}

bool excluded_name(std::string_view name) { return name == "sigma" || name == "declare"; }

// Changes only A to Z and leaves other bytes alone, so the length stays the same and UTF-8 text is
// not damaged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

PostureConfig config_of(const PostureRung& r, std::string name, std::string source) {
  PostureConfig c;
  c.name = std::move(name);
  for (std::string_view s : r.sources) c.sources.emplace_back(s);
  c.source = std::move(source);
  c.reviews = std::string(r.reviews);
  c.context = std::string(r.context);
  c.family = std::string(r.family);
  c.rung = r.rung;
  return c;
}

// The family of the author's harness as text, empty when it has none.
std::string author_family(const std::optional<std::string>& harness) {
  if (!harness) return {};
  auto f = harness_family(*harness);
  return f ? std::string(*f) : std::string();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::optional<PostureRung> posture_rung(std::string_view name) {
  for (const PostureRung& r : ladder()) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

// An explicit name that is not on the ladder is not an error: it falls through and the posture is
// derived as if none had been named.
PostureConfig resolve_posture_config(const ReviewSettings& s) {
  if (s.posture) {
    if (auto r = posture_rung(*s.posture)) return config_of(*r, *s.posture, "explicit");
  }
  // A list that is present but empty differs from one that is absent. An empty `github_apps` still
  // wins over a filled `required_bots` and leads to the `emptied` branch.
  const std::optional<std::vector<std::string>>& bots = s.github_apps ? s.github_apps : s.required_bots;
  bool configured = bots && !bots->empty();
  bool emptied = bots && bots->empty();
  bool peers = !s.peers.empty();
  bool self_off = s.self_review_required == false;
  // Leading slashes are dropped before the name test, so "/sigma" is excluded just like "sigma".
  bool real_reviewer = std::any_of(s.reviewers.begin(), s.reviewers.end(), [](const std::string& r) {
    std::string_view t = text::trim(r);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    return !excluded_name(t);
  });
  std::string_view rung;
  if (configured) {
    // The ladder has no rung for github plus peer without self, so with self review off the result
    // is github_review whether or not there are peers.
    rung = self_off ? "github_review" : (peers ? "self_github_and_peer" : "self_and_github");
  } else if (emptied) {
    rung = peers ? (self_off ? "peer_review" : "self_and_peer") : "tests_pass";
  } else if (peers) {
    rung = self_off ? "peer_review" : "self_and_peer";
  } else {
    // The condition groups as `(!self_off || real_reviewer)`: no_review needs self review off and
    // no real reviewer.
    rung = !self_off || real_reviewer ? "self_review" : "no_review";
  }
  bool is_default = !bots && !peers && !self_off && !real_reviewer;
  // The dereference relies on each name assigned above being on the ladder; renaming a rung means
  // changing both places. With nothing configured the result is self_review with source "default".
  return config_of(*posture_rung(rung), std::string(rung), is_default ? "default" : "legacy");
}

// Returns one sentence for each unmet kind, in the order of `kinds`. Each kind is checked on its
// own against the whole list, so one verdict can meet more than one of them.
std::vector<std::string> posture_gaps(const std::vector<std::string>& kinds, const std::vector<ReviewerVerdict>& verdicts,
                                      const std::vector<std::string>& local_peers) {
  std::vector<std::string> out;
  auto any = [&](auto&& pred) { return std::any_of(verdicts.begin(), verdicts.end(), pred); };
  for (const std::string& kind : kinds) {
    bool met = false;
    std::string sentence;
    if (kind == "independent") {
      // A verdict without a `reviewer_context` does not count; freshness has to be stated.
      met = any([](const ReviewerVerdict& v) {
        return v.producer == Producer::local_attestation && v.verdict == CoverageVerdict::reviewed &&
               !excluded_name(v.name) && v.reviewer_context && *v.reviewer_context == "fresh";
      });
      sentence = "independent: no review with positive fresh-context provenance (reviewer_context=fresh) at this head";
    } else if (kind == "github") {
      met = any([](const ReviewerVerdict& v) {
        return v.producer == Producer::github_app && v.verdict == CoverageVerdict::reviewed;
      });
      sentence = "github: no configured GitHub App review at this head";
    } else if (kind == "self") {
      // The producer is not looked at here, unlike in the other kinds.
      met = any([](const ReviewerVerdict& v) { return v.verdict == CoverageVerdict::reviewed && !excluded_name(v.name); });
      sentence = "self: no real final-head review at this head (declare/sigma excluded)";
    } else if (kind == "peer") {
      met = !local_peers.empty() && any([&](const ReviewerVerdict& v) {
        return v.producer == Producer::local_attestation && v.verdict == CoverageVerdict::reviewed &&
               contains(local_peers, v.name);
      });
      sentence = "peer: no cross-model peer verdict at this head";
    } else {
      // An unknown kind has no test that could meet it, so it is reported as a gap rather than
      // passed over.
      sentence = kind + ": unsatisfied";
    }
    if (!met) out.push_back(std::move(sentence));
  }
  return out;
}

PostureVerdict posture_verdict(const PostureConfig& config, const std::vector<ReviewerVerdict>& verdicts,
                               const std::vector<std::string>& local_peers) {
  PostureVerdict v;
  v.name = config.name;
  v.source = config.source;
  v.reviews = config.reviews;
  v.context = config.context;
  v.family = config.family;
  v.unsatisfied = posture_gaps(config.sources, verdicts, local_peers);
  v.rung = config.rung;
  v.satisfied = v.unsatisfied.empty();
  return v;
}

// The returned views refer to string literals, so they outlive `name`. An unknown name gives no
// family, which the peer checks below count as different from the author's.
std::optional<std::string_view> harness_family(std::string_view name) {
  std::string n = ascii_lower(text::trim(name));
  if (n == "anthropic" || n == "claude") return "anthropic";
  if (n == "openai" || n == "codex") return "openai";
  if (n == "gemini" || n == "google") return "google";
  return std::nullopt;
}

// A claude provider may be routed to another model, written as "family,model" with exactly one
// comma and text on both sides. "gemini,x" gives google; "x" or "a,b,c" falls back to the provider
// and gives anthropic.
std::optional<std::string_view> peer_family(const PeerEntry& peer) {
  if (ascii_lower(text::trim(peer.provider)) == "claude" && peer.model) {
    std::string_view m = *peer.model;
    std::size_t comma = m.find(',');
    if (comma != std::string_view::npos && m.find(',', comma + 1) == std::string_view::npos) {
      std::string_view before = text::trim(m.substr(0, comma)), after = text::trim(m.substr(comma + 1));
      if (!before.empty() && !after.empty()) return harness_family(before);
    }
  }
  return harness_family(peer.provider);
}

// Starts from the configured bots, adds the login of each peer that has one, then puts a
// placeholder in for logins that only stand for the author's own model family.
std::vector<std::string> resolved_required_bots_for_author(const ReviewSettings& s,
                                                           const std::optional<std::string>& author_harness) {
  std::vector<std::string> out;
  if (s.github_apps) {
    out = *s.github_apps;
    if (s.required_bots) {
      std::fputs("loop-check: both config.review.github_apps and required_bots set - using github_apps\n", stderr);
    }
  } else if (s.required_bots) {
    out = *s.required_bots;
  }
  const std::optional<std::vector<std::string>>& configured = s.github_apps ? s.github_apps : s.required_bots;
  // Each peer's login, and whether any peer under it is of another model family.
  std::vector<std::string> logins;
  std::map<std::string, bool> cross;
  const std::string author = author_family(author_harness);
  for (const PeerEntry& p : s.peers) {
    const std::optional<std::string>& login = p.identity ? p.identity : s.peer_identity;
    // Peers without a login are left to `resolved_local_peer_reviewers_for_author`.
    if (!login) continue;
    if (!contains(out, *login)) out.push_back(*login);
    // With the author's family unknown the login is still required, but no same-model check
    // follows.
    if (author.empty()) continue;
    auto fam = peer_family(p);
    bool is_cross = !fam || *fam != author;
    // One cross-model peer clears a shared login: for an anthropic author, a claude and a codex
    // peer under one login leave it in place.
    auto [it, fresh] = cross.try_emplace(*login, is_cross);
    if (fresh) {
      // Keeps logins in first-seen order, which the sorted map would lose.
      logins.push_back(*login);
    } else {
      it->second = it->second || is_cross;
    }
  }
  std::string placeholder(kSameModelPlaceholder);
  for (const std::string& login : logins) {
    if (cross[login]) continue;
    // A login that was configured as a bot in its own right stays required and the placeholder is
    // added beside it; one that came only from a peer is replaced.
    if (configured && contains(*configured, login)) {
      if (!contains(out, placeholder)) out.push_back(placeholder);
    } else if (auto it = std::find(out.begin(), out.end(), login); it != out.end()) {
      *it = placeholder;
    }
    std::fprintf(stderr,
                 "loop-check: peer '%s' is the author's own model (%s-authored run) - the cross-model gate cannot be "
                 "satisfied by it; configure a cross-model peer or a model route\n",
                 login.c_str(), author.c_str());
  }
  return out;
}

// Three cases: an absent list gives the two defaults, an empty list gives none, and a filled list
// adds to the defaults without repeating them.
std::vector<std::string> resolved_optional_bots(const ReviewSettings& s) {
  std::vector<std::string> out = {"gemini-code-assist", "chatgpt-codex-connector"};
  if (!s.optional_apps) return out;
  if (s.optional_apps->empty()) return {};
  for (const std::string& login : *s.optional_apps) {
    if (!contains(out, login)) out.push_back(login);
  }
  return out;
}

std::vector<std::string> resolved_local_peer_reviewers_for_author(const ReviewSettings& s,
                                                                  const std::optional<std::string>& author_harness) {
  // A shared identity gives each peer a login, so none is left to count as local.
  if (s.peer_identity) return {};
  std::vector<const PeerEntry*> free;
  for (const PeerEntry& p : s.peers) {
    if (!p.identity) free.push_back(&p);
  }
  if (free.empty()) return {};
  const std::string author = author_family(author_harness);
  if (author.empty()) return {"peer"};
  for (const PeerEntry* p : free) {
    auto fam = peer_family(*p);
    // A single peer of another or unknown family is enough.
    if (!fam || *fam != author) return {"peer"};
  }
  std::fputs(
      "loop-check: every identity-free peer is the author's own model - configure a cross-model peer or routed model\n",
      stderr);
  return {std::string(kSameModelLocalPlaceholder)};
}

// The test runs one way: "chatgpt-codex-connector[bot]" matches the bot "codex", but not the
// reverse. An empty bot is refused first because an empty string is found in any text.
bool login_matches_bot(std::string_view login, std::string_view bot) {
  if (bot.empty()) return false;
  return text::unicode_lower(login).find(text::unicode_lower(bot)) != std::string::npos;
}

// Two empty logins are not equal, so a missing login cannot match another missing one.
bool login_equals(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_bot_reviewer(std::string_view login, const std::vector<std::string>& bots) {
  std::string lowered = text::unicode_lower(login);
  for (const std::string& b : bots) {
    if (lowered.find(text::unicode_lower(b)) != std::string::npos) return true;
  }
  // These checks apply even when `bots` is empty, and they use the login as given, so they are
  // case-sensitive.
  return login.ends_with("[bot]") || login.find("chatgpt-codex-connector") != std::string_view::npos ||
         login.find("gemini-code-assist") != std::string_view::npos;
}

}  // namespace jiv::loopcheck::coverage::posture
