#include "mail/inject/mail_inject_verb.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/probes/host_probes.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_loaded.h"
#include "drivers/opencode/serve_sessions.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "mail/chats/chats.h"
#include "mail/inject/payload_checks.h"
#include "mail/inject/transports.h"
#include "resume/keeper/lane_heal.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mail_inject {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kMaxEnterDelayMs = 60000;
constexpr auto kQuietDeadline = std::chrono::seconds(30);
constexpr auto kQuietPoll = std::chrono::seconds(1);

constexpr char kNotInjectableNote[] =
    "mail-inject: not-injectable means no roster entry, or no control socket to write into. It is NOT a liveness "
    "verdict: the session may be alive and mid-turn. Ask `jiv agents truth <handle>` for reachability. A session "
    "with no injection path can still act: its operator can type the command at its prompt.\n";
constexpr char kPaneNeedsPane[] = "pane lane needs --pane <session>:<pane-id>";

std::string_view family_name(Lane lane) {
  switch (lane) {
    case Lane::Codex:
      return "codex";
    case Lane::OpenCode:
      return "opencode";
    default:
      return "claude";
  }
}

Result<std::string, std::string> read_all_stdin() {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string(std::strerror(errno)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::valid_utf8(out)) return Err(std::string("stream did not contain valid UTF-8"));
  return out;
}

lane_heal::PaneLiveness pane_liveness(const std::string& session, uint64_t pane_id) {
  switch (daemon::run_mux_pane_probe(session, pane_id)) {
    case daemon::PaneProbe::present:
      return lane_heal::PaneLiveness::live;
    case daemon::PaneProbe::absent:
      return lane_heal::PaneLiveness::dead;
    default:
      return lane_heal::PaneLiveness::unknown;
  }
}

// The thread list is read once, before the heal looks at the row. A list that
// could not be read goes to the heal as its error, never as an empty list: an
// unreachable app-server proves nothing about whether the thread is loaded.
int run_lane_heal(const MailInjectArgs& a) {
  const auto home = paths::AgentsHome::from_env();
  lane_heal::LoadedThreads loaded;
  if (auto threads = codex_inject::discover_loaded_threads()) {
    std::vector<std::string> ids;
    ids.reserve(threads->size());
    for (const auto& t : *threads) ids.push_back(t.session_id);
    loaded = std::move(ids);
  } else {
    loaded = threads.error();
  }
  auto verdict = lane_heal::heal_dead_pane_binding(home, a.session, !a.no_rebind, pane_liveness,
                                                   [&loaded] { return loaded; });
  std::string line;
  try {
    line = lane_heal::verdict_json(verdict);
  } catch (const std::exception&) {
    line = "{}";
  }
  std::cout << line << "\n" << std::flush;
  return 0;
}

bool print_refusal(const Decision& d) {
  if (!d.message.empty()) std::cerr << d.message << std::flush;
  return d.refused;
}

}  // namespace

std::variant<MailInjectArgs, std::string> parse_args(std::span<const std::string> words) {
  MailInjectArgs a;
  bool have_session = false;
  std::optional<std::uint64_t> enter_delay;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    auto value = [&]() -> const std::string* { return i + 1 < words.size() ? &words[++i] : nullptr; };
    auto text_flag = [&](std::optional<std::string>& slot, const char* needs) -> std::optional<std::string> {
      const auto* v = value();
      if (!v) return std::string(needs);
      slot = *v;
      return std::nullopt;
    };
    std::optional<std::string> failure;
    if (w == "--session") {
      const auto* v = value();
      if (!v) return std::string("mail-inject: --session needs a value");
      a.session = *v;
      have_session = true;
    } else if (w == "--sender") {
      failure = text_flag(a.sender, "mail-inject: --sender needs a value");
    } else if (w == "--origin") {
      failure = text_flag(a.origin, "mail-inject: --origin needs a value");
    } else if (w == "--harness" || w == "-H") {
      const auto* v = value();
      if (!v) return std::string("mail-inject: --harness needs a value");
      if (*v == "claude") {
        a.lane = Lane::Claude;
      } else if (*v == "codex") {
        a.lane = Lane::Codex;
      } else if (*v == "opencode") {
        a.lane = Lane::OpenCode;
      } else if (*v == "pane") {
        a.lane = Lane::Pane;
      } else if (keeper_lane_harness(*v)) {
        a.lane = Lane::Keeper;
      } else {
        return std::string(
            "mail-inject: --harness must be claude, codex, opencode, or a keeper-lane harness (interactive resume, "
            "no attach)");
      }
      a.harness = *v;
    } else if (w == "--pane") {
      failure = text_flag(a.pane, "mail-inject: --pane needs session:pane-id");
    } else if (w == "--seed") {
      failure = text_flag(a.seed, "mail-inject: --seed needs a value");
    } else if (w == "--ack-verb-risk") {
      failure = text_flag(a.ack_verb_risk, "mail-inject: --ack-verb-risk needs a verb");
    } else if (w == "--attempts") {
      const auto* v = value();
      auto n = v ? text::parse_decimal<std::uint32_t>(*v) : std::nullopt;
      if (!n) return std::string("mail-inject: --attempts needs a positive integer");
      a.attempts = *n;
    } else if (w == "--interval-ms") {
      const auto* v = value();
      auto n = v ? text::parse_decimal<std::uint64_t>(*v) : std::nullopt;
      if (!n) return std::string("mail-inject: --interval-ms needs a positive integer");
      a.interval_ms = *n;
    } else if (w == "--enter-delay-ms") {
      const auto* v = value();
      auto n = v ? text::parse_decimal<std::uint64_t>(*v) : std::nullopt;
      if (!n || *n > kMaxEnterDelayMs) return std::string("mail-inject: --enter-delay-ms needs an integer from 0 to 60000");
      enter_delay = *n;
    } else if (w == "--probe") {
      a.probe = true;
    } else if (w == "--lane-heal") {
      a.lane_heal = true;
    } else if (w == "--no-rebind") {
      a.no_rebind = true;
    } else if (w == "--self-send") {
      a.self_send = true;
    } else if (w == "--json" || w == "-J") {
    } else if (w == "--provider") {
      return std::string(
          "--provider was split at the axis rename: the CLI binary is --harness/-H; a model vendor is only routable "
          "at spawn (`jiv agents spawn --provider <vendor> --model <m>`).");
    } else {
      return "mail-inject: unknown flag: " + w;
    }
    if (failure) return *failure;
  }
  if (!have_session) return std::string("mail-inject: --session is required");
  if (enter_delay) {
    a.enter_delay_ms = *enter_delay;
  } else if (a.lane == Lane::Keeper || a.lane == Lane::Pane) {
    a.enter_delay_ms = enter_delay_for_harness(*a.harness);
  } else {
    a.enter_delay_ms = default_enter_delay_ms(a.lane);
  }
  return a;
}

std::string probe_json(bool injectable, const std::string& reason) {
  Json j = Json::object();
  j["injectable"] = injectable;
  j["reason"] = reason;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string outcome_json(bool delivered, const std::string& reason) {
  Json j = Json::object();
  j["delivered"] = delivered;
  j["reason"] = reason;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int emit(bool delivered, const std::string& reason) {
  std::cout << outcome_json(delivered, reason) << "\n" << std::flush;
  return delivered ? 0 : 1;
}

int run_mail_inject(std::span<const std::string> words) { return run_mail_inject_with(words, VerbServices{}); }

int run_mail_inject_with(std::span<const std::string> words, const VerbServices& services) {
  auto parsed = parse_args(words);
  if (auto* usage = std::get_if<std::string>(&parsed)) {
    std::cerr << *usage << "\n";
    return 2;
  }
  const auto& a = std::get<MailInjectArgs>(parsed);

  if (a.probe) {
    if (a.lane != Lane::Claude) {
      std::cerr << "mail-inject: --probe is claude-only (the codex lane submits a turn with no prompt line; the "
                   "keeper lane resolves its socket off the registry row, so there is no keystroke path for a probe "
                   "to answer)\n";
      return 2;
    }
    auto target = resolve_target(a.session);
    if (std::holds_alternative<InjectTarget>(target)) {
      std::cout << probe_json(true, "resolved") << "\n";
      return 0;
    }
    const auto& word = std::get<std::string>(target);
    if (word == "not-injectable") std::cerr << kNotInjectableNote;
    std::cout << probe_json(false, word) << "\n";
    return 1;
  }

  if (a.lane_heal) return run_lane_heal(a);

  auto read = services.read_stdin ? services.read_stdin() : read_all_stdin();
  if (!read) {
    std::cerr << "mail-inject: reading stdin: " << read.error() << "\n";
    return emit(false, "io-error");
  }
  std::string body = std::move(*read);

  if (a.seed) {
    if (a.lane != Lane::Codex) {
      std::cerr << "mail-inject: --seed is codex-only (a bounded codex pane's first turn)\n";
      return 2;
    }
    auto rendered = provider::render_verb_seed(body, "codex");
    auto sent = codex_inject::deliver_seed_via_codex_daemon(a.session, rendered, *a.seed);
    return sent ? emit(true, "delivered") : emit(false, sent.error().message());
  }

  // The pane lane has no harness of its own: the session's row says what runs there.
  const std::string risk_harness =
      a.lane == Lane::Pane ? pane_harness(a.session, std::nullopt) : a.harness.value_or(std::string(family_name(a.lane)));
  if (print_refusal(body_cap_decision(body, cap_env_int("JIV_MAIL_BODY_WARN", 3000),
                                      cap_env_int("JIV_MAIL_BODY_REFUSE", 5000))))
    return 1;
  if (print_refusal(single_line_decision(body))) return 1;
  if (print_refusal(verb_risk_decision(body, risk_harness, a.ack_verb_risk))) return 1;
  if (!is_framed_envelope(body)) body = provider::render_verb_seed(body, family_name(a.lane));
  const auto home = paths::AgentsHome::from_env();
  if (print_refusal(forged_envelope_decision_at(body, home.registry_json(), chats::message_sender))) return 1;

  DeliveryOptions options;
  options.attempts = a.attempts;
  options.interval = std::chrono::milliseconds(a.interval_ms);
  options.enter_delay = std::chrono::milliseconds(a.enter_delay_ms);
  options.sleep = services.sleep;

  // The quiet wait's read of the journal and the audit append share one
  // connection to its store.
  store_conn::KeepOpen keep;
  std::optional<std::string> failure;
  switch (a.lane) {
    case Lane::Codex: {
      auto sent = codex_inject::deliver(a.session, body, std::nullopt);
      if (!sent) failure = sent.error().message();
      break;
    }
    case Lane::OpenCode: {
      auto sent = opencode_serve::steer_registered_session(a.session, body, services.opencode_limit);
      if (!sent) failure = sent.error();
      break;
    }
    case Lane::Claude:
    case Lane::Keeper:
    case Lane::Pane: {
      if (auto hold = wait_for_quiet_in(home.events_jsonl(), home.registry_json(), claude_drive::claude_projects_dir(),
                                        a.session, kQuietDeadline, kQuietPoll, services.quiet))
        return emit(false, *hold);
      if (a.lane == Lane::Claude) {
        failure = deliver_via_control_sock(a.session, body, options);
      } else if (a.lane == Lane::Keeper) {
        failure = deliver_via_keeper_socket(a.session, body, options);
      } else {
        if (!a.pane) return emit(false, kPaneNeedsPane);
        failure = deliver_via_pane(a.session, *a.pane, std::nullopt, body, options);
      }
      break;
    }
  }

  emit_raw_inject_audit_with_origin(home.events_jsonl(), a.sender, a.session, body, a.lane, !failure, a.origin,
                                    a.self_send);
  if (!failure) return emit(true, "delivered");
  if (*failure == "not-injectable") std::cerr << kNotInjectableNote;
  if (*failure == "not-confirmed" && a.lane == Lane::Claude) {
    if (auto hint = route_hint_for_session(home.path(), a.session)) std::cerr << *hint << "\n";
  }
  return emit(false, *failure);
}

}  // namespace jiv::mail_inject
