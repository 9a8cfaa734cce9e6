#include "mail/receipt/mail_receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "mail/chats/participants.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_receipt {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

using Flags = std::map<std::string, std::string>;

struct Parsed {
  Flags flags;
  std::vector<std::string> positionals;
};

Parsed parse(Words args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      const std::string key = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
      // The value is the next word whatever it looks like; a flag last gets the empty value.
      p.flags[key] = i + 1 < args.size() ? args[++i] : std::string();
    } else {
      p.positionals.push_back(a);
    }
  }
  return p;
}

std::optional<std::string> flag(const Flags& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return std::nullopt;
  return it->second;
}

std::string text_flag(const Flags& f, const char* key) { return flag(f, key).value_or(std::string()); }

// A decimal float as the senders write it ("2", "0.25", "1e1"); anything else,
// and a value that is not finite, reads as 0.
double hours_flag(const Flags& f, const char* key) {
  auto v = flag(f, key);
  if (!v || v->empty() || std::isspace(static_cast<unsigned char>(v->front()))) return 0;
  if (v->find_first_of("xX") != std::string::npos) return 0;
  char* end = nullptr;
  errno = 0;
  const double h = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size() || !std::isfinite(h)) return 0;
  return h;
}

bool failure_token(std::string_view t) {
  static constexpr std::string_view kTokens[] = {"io-error",        "unsafe-text",      "not-confirmed",
                                                 "attach-failed",   "mux-send-failed", "no-confirm-source"};
  for (auto k : kTokens)
    if (t == k) return true;
  return t.substr(0, 16) == "mux-send-failed-";
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

constexpr std::string_view kLadder =
    "    jiv agents peek {TARGET}     # did it land? a busy peer may have queued it\n"
    "    jiv agents resume {TARGET}   # wakes it (claude) or resumes it (other harnesses), then re-send\n"
    "    jiv agents attach {TARGET}   # drive it yourself (claude)\n"
    "    jiv agents mail withdraw <id>      # none of the above? retract it";

std::string with_ladder(std::string_view head) {
  std::string out;
  out.reserve(head.size() + kLadder.size());
  out.append(head);
  out.append(kLadder);
  return out;
}

std::string deferred_template(std::string_view arm) {
  if (arm == "live")
    return with_ladder(
               "mail: live delivery to {TARGET} not confirmed ({REASON}); queued durably as recovery only - the "
               "recipient was live and reachable, so the message may still land past the confirm window or sit "
               "until the recipient drains its inbox\n"
               "  live delivery NOT confirmed - do not wait for a reply, recover:\n");
  if (arm == "lock")
    return "mail: live delivery to {TARGET} was not attempted (another verb held {TARGET}'s agent lock past the "
           "wait); queued durably. That holder is any verb on this agent - a send, an ask, a spawn, a stop, an rm - "
           "so the token proves nothing about the recipient in either direction. Do not resurrect it on this "
           "evidence, and do not read it as healthy either: check it.\n"
           "  a busy peer may not drain soon, so the rungs that stay open,\n"
           "  in this order - a bare re-send DOUBLE-DELIVERS, since the queued\n"
           "  copy still lands at the recipient's next drain:\n"
           "    jiv agents peek {TARGET}     # still taking turns, or just stopped?\n"
           "    jiv agents mail withdraw <id>      # retract the queued copy FIRST\n"
           "    jiv agents mail send {TARGET} '<message>'  # then retry live\n"
           "  a withdraw that refuses because the recipient already claimed\n"
           "  the message is telling you it LANDED. Stop there: re-sending on\n"
           "  top of that is the double delivery this ladder exists to avoid.";
  if (arm == "project")
    return "mail: project inbox {TARGET} has no live drain; queued durably as recovery only - a session must drain "
           "the project inbox to read this, and may never do so\n"
           "  this is NOT delivery. Address a live session instead: `jiv agents top` to find one, then `jiv agents "
           "mail send <short-id>`";
  return with_ladder("{HEAD}  live delivery NOT confirmed - do not wait for a reply, recover:\n");
}

std::string demotion(const Flags& f) {
  const auto reason = flag(f, "reason");
  const auto suffix = flag(f, "suffix");
  const auto age_of = flag(f, "age-of");
  std::string label;
  if (auto story = durable_leg_story(reason, suffix, age_of)) {
    label = *story;
  } else {
    label = reason.value_or("live-miss");
    const bool ages = label == "live-miss" || (label.size() >= 11 && label.compare(0, 11, "transcript-") == 0);
    if (ages && suffix && age_of) label += *suffix;
  }
  std::string status = "queued (durable) [" + label + "]" + window_clause(hours_flag(f, "ttl-hours"));
  const auto project = flag(f, "project");
  if (project) status += " [project " + *project + "]";
  const auto target = flag(f, "target");
  const std::string to = target ? *target : project.value_or(std::string());
  return json_line(text_flag(f, "msg-id"), flag(f, "subject"), to, status);
}

bool attended(const std::string& recipient) {
  const auto rows = chats::registry_rows();
  const Json* row = chats::registry_lookup(rows, recipient);
  if (!row || !row->is_object()) return false;
  auto origin = row->find("origin");
  return origin != row->end() && origin->is_string() && origin->get_ref<const std::string&>() == "operator";
}

std::string manifest(const std::string& names) {
  auto text = safe_read::read_regular(".jiv/target-state.md", safe_read::kConfigCap);
  const std::string body = text && text::valid_utf8(*text) ? *text : std::string();
  Json out = Json::object();
  for (auto name : split(names, ',')) {
    if (name.empty() || out.contains(std::string(name))) continue;
    Json value = nullptr;
    // The name is outside text: quoted, it is only ever matched literally.
    if (auto re = regex::Regex::compile("^" + regex::quote(name) + "\\s*:\\s*(.*)$", regex::flag::multiline)) {
      if (auto m = re->find(body); m && *m) {
        std::string_view rest = text::trim((*m)->group(1).value_or(""), text::Blanks::Unicode);
        while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
        if (!rest.empty() && rest != "null") value = std::string(rest);
      }
    }
    out[std::string(name)] = std::move(value);
  }
  return json_text::compact_dumps(out, false);
}

std::string not_landed(const Flags& f) {
  const std::string id = text_flag(f, "msg-id");
  const std::string target = text_flag(f, "target");
  const auto pane = text::parse_decimal<int64_t>(text_flag(f, "pane"), text::DecimalForm{true, true, false});
  std::string out = id + " NOT LANDED - not claimed on the bus, not in the recipient transcript";
  if (pane) {
    out += fmt::format("\n  read the frame:         jiv mux pane read {}", *pane);
    out += fmt::format("\n  envelope in composer?   jiv mux pane send {} --raw --submit   # presses Enter", *pane);
    out += fmt::format("\n  then verify:            jiv agents peek {} --grep {}", target, id);
  } else if (text_flag(f, "harness") == "codex" && flag(f, "session-id")) {
    out += "\n  jiv cannot inject a codex thread with no pane; the session's own";
    out += "\n  surface (the user's Codex window) must receive it. The durable copy";
    out += "\n  drains on the recipient's next `jiv agents mail unread` poll.";
    out += fmt::format("\n  verify later:           jiv agents peek {} --grep {}", target, id);
  } else {
    out += fmt::format("\n  verify:                 jiv agents peek {} --grep {}", target, id);
  }
  return out;
}

// A pair names one file inside the marker directory, never a path out of it.
bool plain_name(std::string_view pair) {
  return !pair.empty() && pair != "." && pair != ".." && pair.find('/') == std::string_view::npos &&
         pair.find('\0') == std::string_view::npos;
}

}  // namespace

std::string json_line(std::string_view msg_id, const std::optional<std::string>& subject, std::string_view to,
                      std::string_view status) {
  Json o = Json::object();
  o["msg_id"] = std::string(msg_id);
  o["subject"] = subject ? Json(*subject) : Json(nullptr);
  o["to"] = std::string(to);
  o["status"] = std::string(status);
  return json_text::compact_dumps(o, false);
}

std::optional<std::string> durable_leg_story(const std::optional<std::string>& reason,
                                             const std::optional<std::string>& suffix,
                                             const std::optional<std::string>& age_of) {
  if (!reason) return std::nullopt;
  const auto tokens = split(*reason, ';');
  bool failed = false;
  for (auto t : tokens) failed = failed || failure_token(t);
  if (!failed) return std::nullopt;
  std::string story = "live leg unconfirmed";
  for (auto t : tokens)
    if (t.size() > 6 && t.substr(0, 7) == "waited-") {
      story += " after " + std::string(t.substr(7));
      break;
    }
  if (suffix && age_of) story += *suffix;
  return story + "; durable leg holds";
}

std::string window_clause(double h) {
  if (!(h > 0)) return {};
  // Halves go to the even neighbour (the default rounding mode of nearbyint).
  const bool minutes = h < 1;
  const double amount = std::nearbyint(minutes ? h * 60 : h);
  return fmt::format(" - typically drains within ~{:.0f}{} - an empty unread before then is not a failure", amount,
                     minutes ? "m" : "h");
}

std::string escalate_debounce(const fs::path& marker_dir, std::string_view pair, uint64_t window_secs) {
  if (!plain_name(pair)) return "claim";
  std::error_code ec;
  fs::create_directories(marker_dir, ec);
  if (ec) return "claim";
  const fs::path marker = marker_dir / std::string(pair);
  // The markers hold nothing; they keep the modes a caller's umask gives.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::close(fd);
    return "claim";
  }
  if (errno != EEXIST) return "claim";
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) {
    // The precise clock, not time(): a marker's stamp can come from a finer
    // clock than time()'s coarse second, so just after a second turns a marker
    // made that instant would read as made in the future.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (st.st_mtime <= now && static_cast<uint64_t>(now - st.st_mtime) < window_secs) return "debounced";
  }
  // Expired, unreadable or in the future: this claim restarts the window.
  const int touch = ::open(marker.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (touch >= 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(touch, times);
    ::close(touch);
  }
  return "claim";
}

int run_mail_receipt(Words args) {
  const Parsed p = parse(args);
  const std::string sub = p.positionals.empty() ? std::string() : p.positionals[0];
  const Flags& f = p.flags;
  std::string out;
  if (sub == "json") {
    out = json_line(text_flag(f, "msg-id"), flag(f, "subject"), text_flag(f, "to"), text_flag(f, "status"));
  } else if (sub == "story") {
    out = durable_leg_story(flag(f, "reason"), flag(f, "suffix"), flag(f, "age-of")).value_or(std::string());
  } else if (sub == "window") {
    out = window_clause(hours_flag(f, "ttl-hours"));
  } else if (sub == "warn-deferred") {
    out = deferred_template(flag(f, "arm").value_or("plain"));
    out = replace_all(std::move(out), "{TARGET}", text_flag(f, "target"));
    out = replace_all(std::move(out), "{REASON}", text_flag(f, "reason"));
    out = replace_all(std::move(out), "{HEAD}", text_flag(f, "head"));
  } else if (sub == "demotion") {
    out = demotion(f);
  } else if (sub == "attended") {
    out = attended(text_flag(f, "recipient")) ? "true" : "false";
  } else if (sub == "manifest") {
    out = manifest(text_flag(f, "names"));
  } else if (sub == "debounce") {
    const auto window = text::parse_decimal<uint64_t>(text_flag(f, "window-secs"));
    out = escalate_debounce(text_flag(f, "marker-dir"), text_flag(f, "pair"), window.value_or(300));
  } else if (sub == "not-landed") {
    out = not_landed(f);
  } else {
    std::fprintf(stderr, "mail-receipt: unknown subcommand %s\n", text::debug_quoted(sub).c_str());
    return 2;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace jiv::mail_receipt
