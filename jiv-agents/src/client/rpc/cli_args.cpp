/*
 * Turns the words after a verb into typed argument structs, or into an error text that starts with
 * the complaint and ends with usage lines. For review-summary, scratch and restart, a table of
 * options drives parse, which collects raw strings by field name; get, typed and presence checks
 * then fill the struct. The spawn axes go another way: scan picks known flags out of a mixed word
 * list up to the fence and passes over other words, and strip_axes removes the same pairs
 * afterwards, so it needs the same words and the fence that scan found.
 */
#include "client/rpc/cli_args.h"

#include <map>

#include "base/text/text.h"

namespace jiv::cli_args {

namespace {

// A tiny declarative parser: long flags with an optional short form, each either
// a switch or an option with one value, given at most once.
struct Opt {
  // Callers read the result back by this same string, and nothing checks that the two agree: a
  // mismatch looks like an option that was not given.
  std::string field;       // key in the parse result
  std::string long_flag;   // "--model"
  std::string short_flag;  // "-m" or empty
  std::string value_name;  // "MODEL"; empty for a switch
};

struct Parsed {
  std::map<std::string, std::string> values;  // options given (switches hold "")
};

// Complaints name the long form even when the short one was typed, so a repeated -m is reported as
// '--model <MODEL>'.
std::string display(const Opt& o) {
  return o.value_name.empty() ? o.long_flag : o.long_flag + " <" + o.value_name + ">";
}

// The complaint has to come before the first line break, because refusal_line keeps nothing after
// it.
ParseError error(const std::string& command, const std::string& complaint) {
  return ParseError{"error: " + complaint + "\n\nUsage: " + command +
                    " [OPTIONS]\n\nFor more information, try '--help'.\n"};
}

Result<Parsed, ParseError> parse(const std::string& command, const std::vector<Opt>& opts,
                                 std::span<const std::string> words) {
  Parsed p;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const Opt* hit = nullptr;
    std::optional<std::string> joined;
    for (const auto& o : opts) {
      if (w == o.long_flag || (!o.short_flag.empty() && w == o.short_flag)) {
        hit = &o;
        break;
      }
      // Only options with a value accept the joined form, so "--json=x" falls through to the
      // unexpected-argument error. "--branch=" counts as given, with an empty value.
      if (!o.value_name.empty() && w.rfind(o.long_flag + "=", 0) == 0) {
        hit = &o;
        joined = w.substr(o.long_flag.size() + 1);
        break;
      }
    }
    if (!hit) return Err(error(command, "unexpected argument '" + w + "' found"));
    // Keyed by field rather than by spelling, so "-J --json" and "--head a --head=b" are both
    // refused as repeats.
    if (p.values.count(hit->field))
      return Err(error(command, "the argument '" + display(*hit) + "' cannot be used multiple times"));
    if (hit->value_name.empty()) {
      p.values[hit->field] = "";
      continue;
    }
    if (joined) {
      p.values[hit->field] = *joined;
      continue;
    }
    bool next_is_value = i + 1 < words.size();
    if (next_is_value) {
      const std::string& n = words[i + 1];
      // Lets "--since-days -2" take -2 as its value, while "--since-days -J" is reported as
      // missing one. A lone "-" is also a value. Just the character after the dash is tested, so
      // "-2x" gets through here and is left for typed to refuse.
      bool negative_number = n.size() > 1 && n[0] == '-' && std::isdigit(static_cast<unsigned char>(n[1]));
      if (n.size() > 1 && n[0] == '-' && !negative_number) next_is_value = false;
    }
    if (!next_is_value)
      return Err(error(command, "a value is required for '" + display(*hit) + "' but none was supplied"));
    // Advancing i consumes the value, so the loop does not go on to read it as a flag.
    p.values[hit->field] = words[++i];
  }
  return p;
}

std::optional<std::string> get(const Parsed& p, const std::string& field) {
  auto it = p.values.find(field);
  if (it == p.values.end()) return std::nullopt;
  return it->second;
}

// Reads an option's text as an integer: one optional sign, then digits only. An option that was
// not given is a success holding an empty optional, so callers can tell absence from zero.
template <class T>
Result<std::optional<T>, ParseError> typed(const std::string& command, const Parsed& p, const Opt& o) {
  auto v = get(p, o.field);
  if (!v) return std::optional<T>{};
  const std::string& s = *v;
  auto bad = [&](const std::string& why) {
    return Err(error(command, "invalid value '" + s + "' for '" + display(o) + "': " + why));
  };
  if (s.empty()) return bad("cannot parse integer from empty string");
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return bad("invalid digit found in string");
  // Refuses the sign itself, so even "-0" is invalid for an unsigned target.
  if (neg && std::is_unsigned_v<T>) return bad("invalid digit found in string");
  __int128 acc = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return bad("invalid digit found in string");
    acc = acc * 10 + (s[i] - '0');
    // Checking after each digit keeps acc at or below UINT64_MAX before the next multiplication,
    // so the 128-bit value cannot overflow however long the text is.
    if (acc > static_cast<__int128>(UINT64_MAX)) return bad("number too large to fit in target type");
  }
  // The sign goes on before the range checks because int64_t reaches one further down than up:
  // -9223372036854775808 fits, 9223372036854775808 does not.
  if (neg) acc = -acc;
  if (acc > static_cast<__int128>(std::numeric_limits<T>::max())) return bad("number too large to fit in target type");
  if (acc < static_cast<__int128>(std::numeric_limits<T>::min())) return bad("number too small to fit in target type");
  return std::optional<T>(static_cast<T>(acc));
}

const std::vector<Opt>& axis_opts() {
  // The first column must match the names scan passes to get; a new axis needs a row here and a
  // line there.
  static const std::vector<Opt> kOpts = {
      {"route", "--route", "", "ROUTE"},
      {"provider", "--provider", "-P", "PROVIDER"},
      {"harness", "--harness", "-H", "HARNESS"},
      {"model", "--model", "-m", "MODEL"},
      {"effort", "--effort", "", "EFFORT"},
      {"account", "--account", "", "ACCOUNT"},
      {"substrate", "--substrate", "", "SUBSTRATE"},
  };
  return kOpts;
}

// Matches whole words only, so "--model=x" is not an axis word; scan and strip_axes both leave it
// in place.
bool is_axis_word(const std::string& w) {
  for (const auto& o : axis_opts())
    if (w == o.long_flag || (!o.short_flag.empty() && w == o.short_flag)) return true;
  return false;
}

// Without a fence the result is the word count, so loops bounded by it cover the whole list.
size_t find_fence(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--" || words[i] == "--argv") return i;
  return words.size();
}

}  // namespace

// Cuts at the first line break, trims, then drops each leading "error: ". With prefix "p", "error:
// error: bad\r\n\nUsage" becomes "p: bad".
std::string refusal_line(const ParseError& e, const std::string& prefix) {
  std::string text = e.message();
  auto nl = text.find('\n');
  std::string line = nl == std::string::npos ? text : text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (text.empty()) line = "invalid arguments";
  line = std::string(text::trim(line, text::Blanks::Line));
  while (line.rfind("error: ", 0) == 0) line = line.substr(7);
  line = std::string(text::trim(line, text::Blanks::Line));
  return prefix + ": " + line;
}

Result<SpawnAxes, Refusal> SpawnAxes::scan(std::span<const std::string> words) {
  SpawnAxes axes;
  axes.fence = find_fence(words);
  std::vector<std::string> picked;
  for (size_t i = 0; i < axes.fence; ++i) {
    if (!is_axis_word(words[i])) continue;
    // Bounded by the fence, not the word count: in "-m --" the fence must not be taken as the
    // model.
    bool has_value = i + 1 < axes.fence;
    if (has_value) {
      const std::string& n = words[i + 1];
      // Stricter than parse: "-2" is no value here, though a lone "-" still is. A skipped value
      // can therefore never be an axis flag itself.
      if (n.size() > 1 && n[0] == '-') has_value = false;
    }
    if (!has_value) return Err(Refusal{words[i] + " needs a value"});
    picked.push_back(words[i]);
    picked.push_back(words[i + 1]);
    ++i;
  }
  // The declaring command sees only axis words and their values, which the scan
  // above has proven present, so its complaints are about repeats.
  std::vector<Opt> opts = axis_opts();
  Parsed p;
  for (size_t i = 0; i + 1 < picked.size(); i += 2) {
    // The loop below always sets this, since the words at even positions in picked passed the same
    // comparison in is_axis_word.
    const Opt* hit = nullptr;
    for (const auto& o : opts)
      if (picked[i] == o.long_flag || (!o.short_flag.empty() && picked[i] == o.short_flag)) hit = &o;
    if (p.values.count(hit->field))
      return Err(Refusal{refusal_line(
          error("jiv-agents spawn axes", "the argument '" + display(*hit) + "' cannot be used multiple times"),
          "jiv-agents spawn")});
    p.values[hit->field] = picked[i + 1];
  }
  axes.route = get(p, "route");
  axes.provider = get(p, "provider");
  axes.harness = get(p, "harness");
  axes.model = get(p, "model");
  axes.effort = get(p, "effort");
  axes.account = get(p, "account");
  axes.substrate = get(p, "substrate");
  return axes;
}

std::vector<std::string> SpawnAxes::strip_axes(std::span<const std::string> words, size_t fence) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    // Drops the flag here and its value by the extra step, without checking that a value exists.
    // Call it after a successful scan of the same words, which guarantees the pair lies before the
    // fence.
    if (i < fence && is_axis_word(words[i])) {
      ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

Result<ReviewSummaryArgs, ParseError> ReviewSummaryArgs::try_parse_from(std::span<const std::string> words) {
  const std::string cmd = "jiv-agents review-summary";
  const std::vector<Opt> opts = {
      {"events", "--events", "", "PATH"}, {"branch", "--branch", "", "BRANCH"},
      {"head", "--head", "", "SHA"},      {"evidence", "--evidence", "", ""},
      {"flags", "--flags", "", "JSON"},   {"declared_round", "--declared-round", "", ""},
  };
  JIV_ASSIGN_OR_RETURN(const Parsed p, parse(cmd, opts, words));
  ReviewSummaryArgs a;
  if (auto v = get(p, "events")) a.events = std::filesystem::path(*v);
  a.branch = get(p, "branch");
  a.head = get(p, "head");
  a.flags = get(p, "flags");
  // A switch stores an empty string, so its presence is what counts, not its value.
  a.evidence = p.values.count("evidence") > 0;
  a.declared_round = p.values.count("declared_round") > 0;
  return a;
}

Result<ScratchArgs, ParseError> ScratchArgs::try_parse_from(std::span<const std::string> words) {
  const std::string cmd = "jiv-agents scratch";
  // Must come first: subspan(1) and words[0] below need at least one word.
  if (words.empty()) return Err(error(cmd, "a subcommand is required but one was not provided"));
  ScratchArgs a;
  auto rest = words.subspan(1);
  // These options are named objects because both subcommands use them, and typed needs the same
  // entry that parse was given to find the field and word its complaint.
  const Opt json{"json", "--json", "-J", ""};
  const Opt since{"since_days", "--since-days", "", "N"};
  if (words[0] == "sweep") {
    const Opt threshold{"threshold", "--threshold", "", "THRESHOLD"};
    const std::vector<Opt> opts = {
        since, threshold, {"jobs_dir", "--jobs-dir", "", "PATH"}, {"dry_run", "--dry-run", "", ""}, json};
    JIV_ASSIGN_OR_RETURN(const Parsed p, parse(cmd + " sweep", opts, rest));
    a.cmd = Cmd::sweep;
    JIV_ASSIGN_OR_RETURN(a.sweep.since_days, typed<int64_t>(cmd + " sweep", p, since));
    // "--threshold -3" passes parse as a negative number and is refused here, because the target
    // is unsigned.
    JIV_ASSIGN_OR_RETURN(a.sweep.threshold, typed<uint64_t>(cmd + " sweep", p, threshold));
    if (auto v = get(p, "jobs_dir")) a.sweep.jobs_dir = std::filesystem::path(*v);
    a.sweep.dry_run = p.values.count("dry_run") > 0;
    a.sweep.json.json = p.values.count("json") > 0;
    return a;
  }
  if (words[0] == "report") {
    const std::vector<Opt> opts = {since, json};
    // The shorter table is what makes "report --dry-run" an unexpected argument.
    JIV_ASSIGN_OR_RETURN(const Parsed p, parse(cmd + " report", opts, rest));
    a.cmd = Cmd::report;
    JIV_ASSIGN_OR_RETURN(a.report.since_days, typed<int64_t>(cmd + " report", p, since));
    a.report.json.json = p.values.count("json") > 0;
    return a;
  }
  return Err(error(cmd, "the subcommand '" + words[0] + "' wasn't recognized"));
}

Result<RestartArgs, ParseError> RestartArgs::try_parse_from(std::span<const std::string> words) {
  // With switches alone in the table, a positional word or "--force=1" is refused as unexpected.
  static const std::vector<Opt> kOpts = {
      {"force", "--force", "", ""},
      {"mux", "--mux", "", ""},
      {"if_drifted", "--if-drifted", "", ""},
      {"keepers_only", "--keepers-only", "", ""},
      {"json", "--json", "-J", ""},
  };
  JIV_ASSIGN_OR_RETURN(Parsed p, parse("jiv-agents restart", kOpts, words));
  RestartArgs a;
  a.force = p.values.count("force") > 0;
  a.mux = p.values.count("mux") > 0;
  a.if_drifted = p.values.count("if_drifted") > 0;
  a.keepers_only = p.values.count("keepers_only") > 0;
  a.json.json = p.values.count("json") > 0;
  return a;
}

}  // namespace jiv::cli_args
