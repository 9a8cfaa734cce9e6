/*
 * Recognises the `doctor event` command lines that are served natively and carries them out.
 * classify_doctor_event cuts a command line down to the words from the verb on, which is the form
 * run expects. There find, signals and recover receive their words unscanned, while the journal
 * verbs share one scan into Options. The scan reports no errors itself; run checks for the
 * required values afterwards and answers 2 before a verb function is called.
 */
#include "doctor/event_cli/event_cli.h"

#include <cstdio>

#include "base/text/text.h"
#include "doctor/copy_recovery/copy_recovery.h"
#include "doctor/event_signals/event_signals.h"
#include "doctor/state_recovery/command.h"
#include "session/first_check/birth_handoff.h"

namespace jiv::event_cli {

namespace {

// A verb added here also needs an entry in grammar_of, or all its options are ignored, and a
// branch in run, or it ends up in rows_verb.
constexpr const char* kJournalVerbs[] = {"emit-envelope", "import", "export", "rows", "prune"};

bool journal_verb(std::string_view v) {
  for (const char* j : kJournalVerbs)
    if (v == j) return true;
  return false;
}

// The options of each journal verb that take a value, and its flags.
struct VerbGrammar {
  std::vector<std::string_view> valued, flags;
};

// The views point at string literals, so they outlive the returned grammar. An unknown verb gets
// empty lists, and the scan then skips every word.
VerbGrammar grammar_of(std::string_view verb) {
  if (verb == "emit-envelope") return {{"--events", "--file", "--id", "--expect-type"}, {"--validate-only"}};
  if (verb == "import") return {{"--events"}, {}};
  if (verb == "export") return {{"--events", "--out"}, {}};
  if (verb == "rows")
    return {{"--events", "--type"},
            {"--include-rejected", "--no-import", "--legacy-fallback", "--store-path-only", "--query-json",
             "--status-stream", "--answered-questions", "--next-answer"}};
  if (verb == "prune") return {{"--events", "--cutoff-ms"}, {"--dry-run"}};
  return {};
}

bool listed(const std::vector<std::string_view>& list, std::string_view w) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> cutoff_value(const std::string& w) {
  if (!text::valid_utf8(w)) return std::nullopt;
  std::string_view s = w;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // An empty value and a lone sign both end here, so at least one digit is required.
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, so the most negative value fits too.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, so with v = -922337203685477580 the digit 8 gives a bound equal to v and lands exactly
    // on INT64_MIN, while the digit 9 gives a bound of -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign although the same digits are accepted with one.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// A missing value clears what an earlier use of the option set, so `--events a --events` leaves no
// journal. An unreadable cut-off clears an earlier good one in the same way. Only --type collects
// its values and ignores a missing one.
void set_value(Options& o, std::string_view opt, const std::optional<std::string>& value) {
  if (opt == "--events") o.events = value;
  else if (opt == "--file") o.file = value;
  else if (opt == "--out") o.out = value;
  else if (opt == "--id") o.id = value ? std::optional(text::utf8_lossy(*value)) : std::nullopt;
  else if (opt == "--expect-type") o.expect_type = value ? std::optional(text::utf8_lossy(*value)) : std::nullopt;
  else if (opt == "--cutoff-ms") o.cutoff_ms = value ? cutoff_value(*value) : std::nullopt;
  else if (opt == "--type" && value) o.types.push_back(text::utf8_lossy(*value));
}

// A flag can only be switched on. A later projection flag replaces an earlier one and is kept with
// its dashes, so projection_name is needed again to get the name.
void set_flag(Options& o, std::string_view flag) {
  if (flag == "--validate-only") o.validate_only = true;
  else if (flag == "--include-rejected") o.include_rejected = true;
  else if (flag == "--no-import") o.no_import = true;
  else if (flag == "--legacy-fallback") o.legacy_fallback = true;
  else if (flag == "--store-path-only") o.store_path_only = true;
  else if (flag == "--dry-run") o.dry_run = true;
  else if (projection_name(flag)) o.projection = std::string(flag);
}

int usage(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

}  // namespace

std::optional<Words> classify_doctor_event(std::span<const std::string> a) {
  if (a.size() < 3) return std::nullopt;
  if (a[0] != "doctor" || a[1] != "event") return std::nullopt;
  const std::string& v = a[2];
  if (!text::valid_utf8(v)) return std::nullopt;
  bool native = journal_verb(v) || v == "recover" || v == "signals";
  // A find is claimed only when --events appears somewhere after it: `find abc` is left alone,
  // `find abc --events j` is taken.
  if (!native && v == "find")
    for (std::size_t i = 3; i < a.size() && !native; ++i) native = a[i] == "--events";
  if (!native) return std::nullopt;
  return Words(a.begin() + 2, a.end());
}

std::optional<std::string> projection_name(std::string_view flag) {
  if (flag == "--query-json") return "query";
  if (flag == "--status-stream") return "status";
  if (flag == "--answered-questions") return "answered";
  if (flag == "--next-answer") return "next-answer";
  return std::nullopt;
}

Options scan_options(std::string_view verb, std::span<const std::string> words) {
  const VerbGrammar g = grammar_of(verb);
  Options o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only words in option position are skipped for invalid UTF-8. A value is taken below without
    // this test, so a path may hold any bytes.
    if (!text::valid_utf8(w)) continue;
    if (listed(g.valued, w)) {
      if (i + 1 < words.size()) {
        // The next word is the value even if it looks like an option: `--events --type` names a
        // journal called "--type". Stepping over it keeps it from being scanned as an option as
        // well.
        set_value(o, w, words[i + 1]);
        ++i;
      } else {
        set_value(o, w, std::nullopt);
      }
    } else if (listed(g.flags, w)) {
      set_flag(o, w);
    }
  }
  return o;
}

std::string display(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

void print_result(const json_text::Json& v) {
  std::string line = json_text::compact_dumps(v, false);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int run(std::span<const std::string> words) {
  if (words.empty() || !text::valid_utf8(words[0]))
    return usage("error: expected a subcommand (emit-envelope | export | import | rows | prune | find | signals)");
  const std::string& verb = words[0];
  const auto rest = words.subspan(1);
  if (verb == "find") return run_find(rest);
  if (verb == "signals") return event_signals::run(rest);
  if (verb == "recover") {
    // The switch counts only as the first word after recover. Anywhere later it goes to the
    // ordinary recovery, which refuses it as an unknown argument.
    if (!rest.empty() && rest[0] == "--copy-store")
      return copy_recovery::run(rest.subspan(1), copy_recovery::live_inputs());
    return recovery::run(rest, recovery::live_inputs());
  }
  if (!journal_verb(verb))
    return usage("error: expected a subcommand (emit-envelope | export | import | rows | prune | find | signals)");
  const Options o = scan_options(verb, rest);
  if (verb == "emit-envelope") {
    // Judging alone touches no store, so only a committing call must name the journal.
    if (!o.events && !o.validate_only)
      return usage("error: --events <events.jsonl> is required (it names the sibling store)");
    return emit_envelope(o, first_check::kBirthOwnerBound);
  }
  if (verb == "prune") {
    // A cut-off that was not given and one that was no integer both arrive as an empty value,
    // hence the single message.
    if (!o.events || !o.cutoff_ms) return usage("error: --events and an integer --cutoff-ms are required");
    return prune_verb(o);
  }
  if (!o.events) return usage("error: --events is required");
  if (verb == "import") return import_verb(o);
  if (verb == "export") {
    if (!o.out) return usage("error: --out is required");
    return export_verb(o);
  }
  // Only rows is left here, as every other journal verb has returned above.
  return rows_verb(o);
}

}  // namespace jiv::event_cli
