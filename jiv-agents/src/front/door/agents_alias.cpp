/*
 * Translates the newer `agents org` spellings into the older verbs the front end understands, and
 * answers retired or renamed verbs. classify() is the entry: it looks only at lists that begin
 * with `agents` and a verb, then gives a Forward with a new argument list, a Help text, a Refuse
 * text, or none when the words are no alias. org() does the mapping for the words after `agents
 * org`, and the rundown action gets a default output path on the way. Nothing is run here; the one
 * side effect is the notice classify() prints for an old spelling.
 */
#include "front/door/agents_alias.h"

#include <cstdio>
#include <cstdlib>

#include "base/text/text.h"
#include "mux/settings/org_root.h"

namespace jiv::front::door {

namespace agents_alias {

namespace {

struct Pair {
  const char* from;
  const char* to;
};

// Verbs that no longer run: classify() refuses them and names the right-hand text as the
// replacement.
constexpr Pair kRetired[] = {
    {"king", "jiv agents org <action>"},          {"crown", "jiv agents org promote <session> --scope <scope>"},
    {"court", "jiv agents org"},                  {"court-fold", "jiv agents org fold"},
    {"king-checkin", "jiv agents org checkin"},   {"king-history", "jiv agents org history"},
    {"reign-ledger", "jiv agents org rundown"},   {"court-orphans", "jiv agents org vacancies"},
};

// Verbs that still run: classify() prints the notice and forwards the words unchanged.
constexpr Pair kOld[] = {
    {"role", "jiv agents org promote <session> --scope <scope>"},
    {"team", "jiv agents org"},
    {"lead", "jiv agents org <action>"},
    {"team-fold", "jiv agents org fold"},
    {"team-orphans", "jiv agents org vacancies"},
    {"lead-checkin", "jiv agents org checkin"},
    {"lead-history", "jiv agents org history"},
    {"term-ledger", "jiv agents org rundown"},
};

// Actions passed through under the same name, so `agents org drain x` becomes `agents lead drain
// x`. The names are also written out by hand in org_help() and in the refusal at the end of org(),
// so a new action must be added in all three places.
constexpr const char* kLeadActions[] = {"init", "checkin", "history", "term", "verdict", "escalate",
                                        "drain", "shape", "done", "cancel", "faq"};

std::vector<std::string> with(std::initializer_list<std::string> head, std::span<const std::string> rest) {
  std::vector<std::string> out(head);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

std::optional<std::string> retired_verb(const std::string& verb) {
  for (const auto& p : kRetired)
    if (verb == p.from) return std::string(p.to);
  return std::nullopt;
}

std::optional<std::string> old_spelling_notice(const std::string& verb) {
  for (const auto& p : kOld)
    if (verb == p.from)
      return "jiv agents " + verb + " is now " + p.to + "; the old spelling goes after one release.";
  return std::nullopt;
}

std::string org_help() {
  return "jiv agents org - the org chart of roles and their lifecycle\n"
         "\n"
         "  jiv agents org                                     the org chart\n"
         "  jiv agents org promote <session> --scope <scope>   grant a role to a live session\n"
         "  jiv agents org init                                write the role manifest (step 1 of the lead skill)\n"
         "  jiv agents org checkin [--name NAME] [--theme THEME] [--keep-name-from OLD-SCOPE]\n"
         "                                                     one lead beat\n"
         "  jiv agents org history | term | verdict | escalate | drain | shape | done | cancel | faq\n"
         "  jiv agents org rundown [--out PATH]                the per-team rundown page\n"
         "  jiv agents org vacancies                           roles whose holder is gone\n"
         "  jiv agents org fold <scope>                        one role's scope fold\n";
}

AliasRoute org(std::span<const std::string> words) {
  if (words.empty() || !text::valid_utf8(words[0])) return Forward{{"agents", "team"}};
  const std::string& action = words[0];
  const auto rest = words.subspan(1);
  if (action == "-h" || action == "--help") {
    std::string help = org_help();
    help.pop_back();  // the front door ends the text with its own newline
    return Help{help};
  }
  // A leading option belongs to the chart itself: `agents org --json` becomes `agents team
  // --json`, with the option kept. The help flags were taken just above, so they do not reach this
  // line.
  if (!action.empty() && action[0] == '-') return Forward{with({"agents", "team"}, words)};
  if (action == "promote") return Forward{with({"agents", "role"}, rest)};
  if (action == "fold") return Forward{with({"agents", "team-fold"}, rest)};
  if (action == "vacancies") return Forward{with({"agents", "team-orphans"}, rest)};
  if (action == "rundown") return Forward{rundown_argv(rest, rundown_out_arg())};
  for (const char* a : kLeadActions)
    if (action == a) return Forward{with({"agents", "lead", action}, rest)};
  return Refuse{"jiv agents org " + action +
                ": unknown action. Actions: init, checkin, history, term, verdict, escalate, drain, shape, done, "
                "cancel, faq, promote, rundown, vacancies, fold. `jiv agents org --help` shows them."};
}

// Appends the default `--out` only when the caller gave none, wherever in the list it stands.
// `--out=page.html` counts as named and `--out page.html` does too, but `--output` does not,
// because the match is the exact word or the prefix with its equals sign.
std::vector<std::string> rundown_argv(std::span<const std::string> words, const std::optional<std::string>& out) {
  std::vector<std::string> argv = with({"agents", "lead", "ledger"}, words);
  bool named = false;
  for (const auto& w : words)
    if (text::valid_utf8(w) && (w == "--out" || w.rfind("--out=", 0) == 0)) named = true;
  if (!named && out) {
    argv.push_back("--out");
    argv.push_back(*out);
  }
  return argv;
}

std::optional<std::string> rundown_out_arg() {
  auto root = org_root::lead_state_root();
  // Without a followed state root there is no default page, and rundown_argv() then adds no
  // `--out`.
  if (!root.followed) return std::nullopt;
  return text::utf8_lossy((root.path / "pages" / "rundown.html").string());
}

std::optional<AliasRoute> classify(std::span<const std::string> args) {
  if (args.empty() || !text::valid_utf8(args[0]) || args[0] != "agents") return std::nullopt;
  if (args.size() < 2 || !text::valid_utf8(args[1])) return std::nullopt;
  const std::string& verb = args[1];
  // Retired verbs are tested first and end here as a refusal.
  if (auto replacement = retired_verb(verb)) return Refuse{"this role verb is retired; use " + *replacement};
  if (verb == "org") return org(args.subspan(2));
  if (verb == "promote") return Refuse{"jiv agents promote is now jiv agents org promote <session> --scope <scope>"};
  if (auto notice = old_spelling_notice(verb)) {
    // The notice goes to standard error, so the forwarded verb's standard output stays as a script
    // expects it. Calling classify() twice for one command line would print it twice.
    std::fprintf(stderr, "%s\n", notice->c_str());
    return Forward{std::vector<std::string>(args.begin(), args.end())};
  }
  return std::nullopt;
}

}  // namespace agents_alias


}  // namespace jiv::front::door
