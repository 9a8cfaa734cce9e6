/*
 * Turns the words after `jiv mux pane` into one PaneArgs: a command variant, an optional server
 * and the JSON switch. parse_pane_args is the way in and picks one of three grammars: `run`,
 * `keeper`, or the common one, where scan_common gathers flags into a Common and common_grammar
 * then builds the verb's command. Errors travel back as strings, which pane() prints before it
 * exits with 2. No socket is opened here; outside the words, the code looks only at the calling
 * pane and the parent process id. The small parsers at the end are shared with callers elsewhere,
 * such as anchor_or_refuse, which pane() runs on a finished RunCmd.
 */
#include "mux/cli/pane_args.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/parsers.h"

namespace jiv::mux_cli {

namespace {

using Words = std::span<const std::string>;

bool blank(std::string_view s) { return text::trim(s).empty(); }

void warn_session_flag() { std::fprintf(stderr, "%s\n", front::cli_args::kSessionWarning); }

// Dividing first detects the overflow before it can happen, and testing b first keeps a zero out
// of the division. With b = 1000 the largest a multiplied exactly is 18446744073709551; one more
// gives the 64-bit maximum instead of wrapping to a tiny timeout.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

// The fields the common grammar collects before a verb picks what it needs.
struct Common {
  // An unset optional means the flag was absent, which differs from a flag given an empty value:
  // `--text ""` still counts as text. When a flag is repeated, the last value wins, and `--server`
  // and `--session` compete for the same slot.
  std::optional<std::string> server, jiv_id, text, style_exception, source, pattern, hand_off_to, name, direction_flag;
  std::optional<uint64_t> lines, quiet_ms, timeout_s, pid;
  std::optional<proto::BlockSel> block;
  std::optional<proto::Dir> direction;
  bool json = false, stdin_ = false, raw = false, submit = false, guarded = false, hold_pass = false,
       command_done = false, focus = false, fzf = false;
  std::vector<std::string> positional;
};

// Accepts the flags of all the common verbs without knowing which verb is running. Wrong pairings
// are left to common_grammar, which refuses only some of them; a flag the verb does not read is
// otherwise dropped.
Result<Common, std::string> scan_common(Words words) {
  Common c;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool* sw = w == "-J" || w == "--json" ? &c.json
               : w == "--stdin"           ? &c.stdin_
               : w == "--raw"             ? &c.raw
               : w == "--submit"          ? &c.submit
               : w == "--guarded"         ? &c.guarded
               : w == "--hold-pass"       ? &c.hold_pass
               : w == "--command-done"    ? &c.command_done
               : w == "--focus"           ? &c.focus
               : w == "--fzf"             ? &c.fzf
                                          : nullptr;
    if (sw) {
      *sw = true;
      continue;
    }
    // At most one of the two slot pointers is set, since w can equal only one flag. `--block` and
    // the direction flags set neither, because their values have parsers of their own, so
    // value_flag names them separately.
    std::optional<std::string>* text_slot = w == "--server" || w == "--session" ? &c.server
                                            : w == "--jiv-id"                   ? &c.jiv_id
                                            : w == "--text"                     ? &c.text
                                            : w == "--style-exception"          ? &c.style_exception
                                            : w == "--source"                   ? &c.source
                                            : w == "--pattern"                  ? &c.pattern
                                            : w == "--hand-off-to"              ? &c.hand_off_to
                                            : w == "--name"                     ? &c.name
                                                                                : nullptr;
    std::optional<uint64_t>* number_slot = w == "--lines"      ? &c.lines
                                           : w == "--quiet-ms" ? &c.quiet_ms
                                           : w == "--timeout"  ? &c.timeout_s
                                           : w == "--pid"      ? &c.pid
                                                               : nullptr;
    const bool value_flag = text_slot || number_slot || w == "--block" || w == "-d" || w == "--direction";
    if (!value_flag) {
      // Only a double dash marks an unknown flag. An unrecognised word with a single dash becomes
      // a positional and is judged later as a pane id or selector.
      if (w.starts_with("--")) return Err("unknown flag: " + w);
      c.positional.push_back(w);
      continue;
    }
    // The next word is taken as the value whatever it looks like, so `--text --raw` sends the text
    // "--raw" and does not switch raw on. The extra increment keeps that word from being scanned
    // again as a flag.
    if (i + 1 >= words.size()) return Err(w + " needs a value");
    const std::string& v = words[++i];
    if (w == "--session") warn_session_flag();
    if (text_slot) {
      *text_slot = v;
    } else if (number_slot) {
      JIV_ASSIGN_OR_RETURN(*number_slot, parse_u64(v, w));
      // A pid past the signed range would reach the server cut to 32 bits: 2^32+1 as pid 1.
      if (number_slot == &c.pid && !text::parse_pid(v)) return Err(w + " needs a pid, got " + quoted_text(v));
    } else if (w == "--block") {
      JIV_ASSIGN_OR_RETURN(c.block, parse_block_sel(v));
    } else {
      JIV_ASSIGN_OR_RETURN(c.direction, parse_dir(v, w));
    }
  }
  return c;
}

// Builds the command for the verbs other than `run` and `keeper`. Only the first positional is
// read. An unknown verb is noticed after the pane id has parsed, so without an id the complaint is
// about the missing id.
Result<PaneArgs, std::string> common_grammar(std::string_view verb, Words words) {
  JIV_ASSIGN_OR_RETURN(Common c, scan_common(words));
  const bool send = verb == "send";
  if (c.style_exception && !send) return Err(std::string("--style-exception pairs only with pane send"));
  if (c.source && !send) return Err(std::string("--source pairs only with pane send"));
  auto pane = [&]() -> Result<PaneRef, std::string> {
    if (c.positional.empty()) return Err("pane " + std::string(verb) + " needs a pane id");
    return parse_pane_ref(c.positional.front());
  };
  PaneArgs out;
  // Holds the server named inside a reference such as `work:3`, kept apart from `--server` until
  // the end, where the two are ranked.
  std::optional<std::string> ref_server;
  if (verb == "ls") {
    out.cmd = LsCmd{c.jiv_id};
  } else if (verb == "focus") {
    FocusCmd f;
    if (c.fzf) {
      if (!c.positional.empty()) return Err(std::string("--fzf takes no pane id or selector"));
      f.target.kind = FocusTarget::Kind::Fzf;
    } else {
      const std::optional<std::string> word =
          c.positional.empty() ? std::nullopt : std::optional<std::string>(c.positional.front());
      JIV_ASSIGN_OR_RETURN(f.target, parse_focus_target(word));
      if (f.target.kind == FocusTarget::Kind::Pane) ref_server = f.target.pane.server;
    }
    out.cmd = std::move(f);
  } else {
    JIV_ASSIGN_OR_RETURN(PaneRef ref, pane());
    ref_server = ref.server;
    const uint64_t id = ref.pane;
    if (verb == "read") {
      // The wire carries at most 65535 lines: a larger count asks for all of them,
      // never for the few its low bits happen to hold.
      std::optional<uint16_t> lines;
      // The minimum is taken in 64 bits, before the cast: 65537 cast directly would become 1.
      if (c.lines) lines = static_cast<uint16_t>(std::min<uint64_t>(*c.lines, 65535));
      out.cmd = ReadCmd{id, lines, c.block};
    } else if (verb == "send") {
      if (c.text && c.stdin_) return Err(std::string("pane send takes --text OR --stdin, not both"));
      std::optional<std::string> text = c.text;
      // SendCmd has no stdin field, so an unset text is the only sign that the input comes from
      // stdin. A send with neither source is allowed only as `--raw --submit`, and gets an empty
      // string so that it is not mistaken for a stdin send.
      if (!c.text && !c.stdin_) {
        if (!(c.raw && c.submit)) return Err(std::string("pane send needs --text <s> or --stdin"));
        text = std::string();
      }
      // The fields are filled by position and the last four are all bools, so swapping two would
      // still compile and quietly change what is sent.
      out.cmd = SendCmd{text, c.jiv_id, c.style_exception, c.source, id, c.guarded, c.submit, c.raw, c.hold_pass};
    } else if (verb == "wait") {
      // The flag is in seconds and the command in milliseconds: `--timeout 5` gives 5000, and no
      // flag gives 30000. The test is on presence, so `--timeout 0` gives 0 and not the default.
      out.cmd =
          WaitCmd{id, c.quiet_ms, c.pattern, c.timeout_s ? saturating_mul(*c.timeout_s, 1000) : 30000, c.command_done};
    } else if (verb == "kill") {
      out.cmd = KillCmd{id, c.hand_off_to};
    } else if (verb == "claim") {
      // Without `--pid` the claim is made for the process that launched jiv, not for jiv itself.
      // The narrowing cast relies on scan_common having already refused a pid out of range.
      out.cmd = ClaimCmd{id, static_cast<uint32_t>(c.pid ? *c.pid : ::getppid())};
    } else if (verb == "release") {
      out.cmd = ReleaseCmd{id};
    } else if (verb == "split") {
      if (!c.direction) return Err(std::string("pane split needs --direction <left|right|up|down>"));
      out.cmd = SplitCmd{id, *c.direction, c.focus};
    } else if (verb == "break") {
      // A blank name counts as no name; any other is passed on untrimmed.
      out.cmd = BreakCmd{id, c.name && !blank(*c.name) ? c.name : std::nullopt};
    } else {
      return Err("unknown pane verb: " + std::string(verb));
    }
  }
  if (c.fzf && verb != "focus") return Err(std::string("--fzf pairs only with pane focus"));
  if (c.raw && !send) return Err(std::string("--raw pairs only with pane send"));
  // An explicit flag beats the reference: `--server a` with `b:3` means pane 3 on a. If both are
  // missing, the server stays unset and pane() resolves it with the environment's value.
  out.server = c.server ? c.server : ref_server;
  out.json = c.json;
  return out;
}

// The length limit is in bytes, and the ranges are spelled out so that the answer does not depend
// on the locale.
bool registry_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
          ch == '_'))
      return false;
  return true;
}

// Gives nothing both for text that is not a number and for one outside 1 to 1000; that bound is
// also what lets the result fit in 16 bits.
std::optional<uint16_t> size_side(std::string_view s) {
  auto n = text::parse_decimal<uint64_t>(s);
  if (!n || *n < 1 || *n > 1000) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// Reads placement flags up to the first word that is not one of them, or up to `--`; everything
// after that is the command, untouched. In `--server a sleep 600 --json` the command is `sleep 600
// --json`, and the JSON switch stays off.
Result<PaneArgs, std::string> run_grammar(Words words) {
  RunCmd run;
  PaneArgs out;
  bool anchor_current = false;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") return Err(front::cli_args::pane_group_help());
    if (w == "-J" || w == "--json") {
      out.json = true;
      continue;
    }
    if (w == "--fit" || w == "--claim") {
      (w == "--fit" ? run.placement.fit : run.claim) = true;
      continue;
    }
    // The break skips the loop's own increment, so i is moved here to keep the `--` out of the
    // command.
    if (w == "--") {
      ++i;
      break;
    }
    // Some flags are also accepted as bare words, so a program called `split`, `at`, `from`,
    // `squad` or `workspace` can be run only after `--`.
    const bool workspace = w == "-s" || w == "squad" || w == "--squad" || w == "workspace" || w == "--workspace";
    const bool split = w == "-x" || w == "split" || w == "--split";
    const bool at = w == "at" || w == "--at", from = w == "from" || w == "--from";
    const bool value_flag = workspace || split || at || from || w == "--server" || w == "--session" ||
                            w == "--worker" || w == "--cwd" || w == "--tab" || w == "--size" || w == "--max-panes";
    if (!value_flag) {
      if (w.starts_with("--")) return Err("unknown flag: " + w);
      break;
    }
    if (i + 1 >= words.size()) {
      if (at) return Err(std::string("--at needs a value"));
      if (from) return Err(std::string("--from needs a value"));
      if (w == "--size") return Err(std::string("--size needs a value like 144x40"));
      return Err(w + " needs a value");
    }
    const std::string& v = words[++i];
    if (w == "--server" || w == "--session") {
      if (w == "--session") warn_session_flag();
      out.server = v;
    } else if (w == "--worker") {
      if (!registry_name(v)) return Err(std::string("--worker needs a registry name ([A-Za-z0-9._-], <=64 chars)"));
      run.worker = v;
    } else if (w == "--cwd") {
      run.cwd = v;
    } else if (workspace) {
      if (blank(v)) return Err(std::string("--workspace/-s needs a nonblank workspace name"));
      run.placement.target.v = proto::PaneTarget::SquadName{v};
    } else if (split) {
      JIV_ASSIGN_OR_RETURN(run.placement.split, parse_dir(v, "split/-x"));
    } else if (w == "--tab") {
      JIV_ASSIGN_OR_RETURN(run.placement.tab, parse_tab_sel(v));
    } else if (at) {
      // For repeated `--at` the last one decides: a number clears an earlier `current`, while a
      // later `current` replaces the number once the loop is done. `--from current` raises the
      // same mark, and any other `--from` is kept as text.
      if (v == "current") {
        anchor_current = true;
      } else {
        JIV_ASSIGN_OR_RETURN(run.placement.at, parse_u64(v, "--at"));
        anchor_current = false;
      }
    } else if (from) {
      if (v == "current")
        anchor_current = true;
      else
        run.placement.from = v;
    } else if (w == "--size") {
      const auto x = v.find('x');
      // The npos test matters because npos + 1 wraps to 0: without it a plain "144" would be read
      // whole for both sides and pass as 144x144.
      const auto cols = x == std::string::npos ? std::nullopt : size_side(std::string_view(v).substr(0, x));
      const auto rows = x == std::string::npos ? std::nullopt : size_side(std::string_view(v).substr(x + 1));
      if (!cols || !rows) return Err("--size needs <cols>x<rows> like 144x40, got " + quoted_text(v));
      run.size = std::make_pair(*cols, *rows);
    } else {
      auto n = text::parse_decimal<uint64_t>(v);
      if (n && *n == 0) return Err(std::string("--max-panes needs a positive integer, got 0"));
      if (!n) return Err("--max-panes needs a positive integer, got " + quoted_text(v));
      run.placement.max_panes = *n;
    }
  }
  // After a trailing `--`, i equals the word count, so the command is empty and is refused just
  // below.
  run.argv.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  if (run.argv.empty()) return Err(std::string("pane run needs a command"));
  auto& pl = run.placement;
  // An explicit `current` ties the split to the calling pane, so the placement is marked Refuse;
  // other runs are marked NewTab. A `--split` with no anchor at all also leaves here as NewTab,
  // and pane() later fills in its `at` through anchor_or_refuse without touching the fallback.
  if (anchor_current) {
    if (!pl.split) return Err(std::string("--at current requires --split"));
    // The same reading as every other use of the calling pane, "%" prefix and all.
    const auto calling = pane_from_env();
    if (!calling) return Err(std::string("--at current requires a numeric JIV_PANE (run it inside a mux pane)"));
    pl.at = *calling;
    pl.fallback = proto::PlacementFallback::Refuse;
  } else {
    pl.fallback = proto::PlacementFallback::NewTab;
  }
  // Checked after `current` has been resolved, so that an anchor taken from the calling pane
  // conflicts with `--fit` too.
  if (pl.fit && (pl.tab || pl.at || pl.split))
    return Err(std::string("--fit selects its own tab and cannot be combined with --tab, --at, or --split"));
  out.cmd = std::move(run);
  return out;
}

// Takes no positionals: a stray word is refused with the same message as an unknown flag.
Result<PaneArgs, std::string> keeper_grammar(Words words) {
  KeeperCmd k;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-J" || w == "--json") {
      k.json = true;
    } else if (w == "--stale-after") {
      if (i + 1 >= words.size()) return Err(std::string("--stale-after needs a value"));
      JIV_ASSIGN_OR_RETURN(k.stale_after, parse_duration(words[++i]));
    } else {
      return Err("unknown flag: " + w);
    }
  }
  PaneArgs out;
  out.json = k.json;
  out.cmd = k;
  return out;
}

}  // namespace

// Splits at the last colon, so the server name may hold colons itself: `a:b:7` is pane 7 on server
// `a:b`. With a leading colon there is no server name, and the whole text goes to parse_u64.
Result<PaneRef, std::string> parse_pane_ref(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    auto n = text::parse_decimal<uint64_t>(text.substr(colon + 1));
    if (!n) return Err("pane id needs a number, got " + quoted_text(text));
    return PaneRef{std::string(text.substr(0, colon)), *n};
  }
  JIV_ASSIGN_OR_RETURN(uint64_t n, parse_u64(text, "pane id"));
  return PaneRef{std::nullopt, n};
}

// A colon or all digits commits the word to being a pane reference. If it then fails to parse, the
// error is returned and it is not retried as a selector.
Result<FocusTarget, std::string> parse_focus_target(const std::optional<std::string>& word) {
  if (!word) return Err(std::string("pane focus needs a pane id, a selector, or --fzf"));
  const std::string_view t = text::trim(*word);
  // Must come before the digit test, which an empty string would pass because it holds no
  // character that is not a digit.
  if (t.empty()) return Err(std::string("pane focus selector is empty"));
  const bool digits = t.find_first_not_of("0123456789") == std::string_view::npos;
  if (t.find(':') != std::string_view::npos || digits) {
    JIV_ASSIGN_OR_RETURN(PaneRef ref, parse_pane_ref(t));
    return FocusTarget{FocusTarget::Kind::Pane, std::move(ref), {}};
  }
  return FocusTarget{FocusTarget::Kind::Selector, {}, std::string(t)};
}

// A last character that names a unit is cut off and becomes the multiplier, giving seconds: `90m`
// is 90 * 60 = 5400, and a bare `3600` keeps the multiplier 1. The emptiness test guards back(),
// which is undefined on an empty view.
Result<uint64_t, std::string> parse_duration(std::string_view text) {
  uint64_t mult = 1;
  std::string_view rest = text;
  if (auto unit = rest.empty() ? std::nullopt : time_text::unit_seconds(rest.back())) {
    mult = *unit;
    rest.remove_suffix(1);
  }
  auto n = text::parse_decimal<uint64_t>(rest);
  if (!n) return Err("--stale-after needs a duration like 24h, 90m or 3600, got " + quoted_text(text));
  return saturating_mul(*n, mult);
}

// Decides which pane a split starts from, with three outcomes: an empty optional when the
// placement can stay as it is, the calling pane when a split names no anchor, or a refusal when
// there is no calling pane either. A blank `from` counts as not given. The caller passes the
// calling pane in, so the function reads no environment.
Result<std::optional<uint64_t>, std::string> anchor_or_refuse(bool split, bool at,
                                                              const std::optional<std::string>& from,
                                                              std::optional<uint64_t> calling) {
  if (!split || at || (from && !blank(*from))) return std::optional<uint64_t>();
  if (calling) return calling;
  return Err(std::string(kSplitAnchorRefusal));
}

// The UTF-8 check runs before any grammar and covers all the words, including the arguments of the
// command that `run` will start.
Result<PaneArgs, std::string> parse_pane_args(std::string_view verb, std::span<const std::string> words) {
  for (const auto& w : words)
    if (!text::valid_utf8(w)) return Err(std::string("non-UTF-8 argument"));
  if (verb == "run") return run_grammar(words);
  if (verb == "keeper") return keeper_grammar(words);
  return common_grammar(verb, words);
}

}  // namespace jiv::mux_cli
