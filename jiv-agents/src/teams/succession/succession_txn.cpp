/*
 * Turns the stages of a team hand-over into journal events, broadcast messages and one detached
 * child process. Events about the same pending succession share one id and get their data from two
 * small builders, so their fields stay alike. On verification the order is fixed: the verified
 * event, then one release event, then one retro event, and the outcome of the release check does
 * not stop the retro step. Emit results are discarded, and problems are journalled or printed
 * instead of being returned. The exception is the name builder, which returns an error that the
 * retro step turns into an event.
 */
#include "teams/succession/succession_txn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "plans/plans_path/plans_path.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "protocol/wire/drift.h"
#include "teams/names/team_naming.h"
#include "teams/territory/territory.h"

extern char** environ;

namespace jiv::succession_txn {

using json_text::Json;

namespace {

Json commit_data(const std::string& scope, const team_names::PendingSuccession& p) {
  return Json{{"succession_id", succession_id(scope, p)},
              {"scope", scope},
              {"successor_name", p.successor_name},
              {"predecessor_name", p.predecessor_name}};
}

Json reason_data(const std::string& scope, const std::string& id, const std::string& reason) {
  return Json{{"succession_id", id}, {"scope", scope}, {"reason", reason}};
}

// The release check: the predecessor still holds the team only when the live
// team over the scope carries exactly the predecessor's session.
void check_release(const std::string& scope, const std::string& id, const team_names::PendingSuccession& p) {
  // The registry is read afresh here, after the verified event. If it cannot be read, the answer
  // is "unproven" and not "released", because an unread registry says nothing about who holds the
  // team.
  auto teams = territory::live_teams(paths::AgentsHome::from_env().registry_json());
  if (!teams) {
    release_unproven(scope, id, "registry unreadable: " + teams.error());
    return;
  }
  const auto live = team_names::live_index(*teams);
  // The lookup uses the canonical spelling, so member order and spacing do not matter: scope
  // "pa,pb" finds the team of a row whose scope is " pb , pa".
  const auto team = live.find(territory::canonical_scope(scope));
  // Both sessions must be present and equal byte for byte to count as still held. No live team, a
  // team without a session, a missing predecessor session or any difference falls through to
  // "released"; a predecessor " s-old" does not match a holder "s-old", since nothing is trimmed.
  if (team != live.end() && team->second.harness_session_id && p.predecessor_session &&
      *p.predecessor_session == *team->second.harness_session_id) {
    release_unproven(scope, id, scope + " still held by " + *team->second.harness_session_id);
    return;
  }
  (void)emitter().emit("team_succession_released",
                       Json{{"succession_id", id}, {"scope", scope}, {"successor_name", p.successor_name}});
}

// The first 8 bytes of the session, or the whole id when it is no longer or the
// cut would fall inside a character.
std::string session_prefix(const std::string& session) {
  // The size test comes first so that session[8] exists when it is read. A UTF-8 continuation byte
  // has the form 10xxxxxx, which the mask 0xC0 reduces to 0x80: in "0123456" followed by C3 A9,
  // index 8 holds A9, so the id is returned uncut.
  if (session.size() <= 8 || (static_cast<unsigned char>(session[8]) & 0xC0) == 0x80) return session;
  return session.substr(0, 8);
}

// The scope's first id, after its last "-".
std::string scope_segment(const std::string& scope) {
  // With no comma, find gives npos and substr takes the whole scope. "alpha-12, beta-3" gives
  // "alpha-12" here and "12" at the end; " ends-" gives an empty segment, because nothing follows
  // its last dash.
  const std::string first(text::trim(std::string_view(scope).substr(0, scope.find(','))));
  const auto dash = first.rfind('-');
  return dash == std::string::npos ? first : first.substr(dash + 1);
}

// The names become components of a path, so a "/" or ".." would lead the path out of its
// directory. Spaces and the bytes of non-ASCII characters match none of the ranges and are refused
// too.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Starts the writer in a session of its own, standard input from the null
// device and both output streams into the log; the caller never waits for it.
bool launch_writer(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& log) {
  // O_TRUNC replaces the log of an earlier launch with the same name. O_CLOEXEC keeps this
  // descriptor itself out of the writer, which receives only the copies that dup2 makes on 1 and
  // 2.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  // The check-in ignores SIGPIPE for itself; the writer starts with the defaults.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask is inherited across a spawn, so an empty one is set explicitly; otherwise
  // signals blocked in the calling thread would stay blocked in the writer.
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The two setters above only store their values; without the matching flags posix_spawn ignores
  // them. POSIX_SPAWN_SETSID is what detaches the writer from the caller's session and terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // argv holds raw pointers into these strings, so the vector must be complete before the pointers
  // are taken and must outlive the spawn call. A later insert could reallocate it and leave them
  // dangling.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number and does not report through errno. Zero says that the
  // process was started, not that the writer's work succeeded, and the pid is dropped because
  // nobody here waits for it.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  return rc == 0;
}

void file_retro(const std::string& scope, const std::string& id, const std::filesystem::path& cwd,
                const std::optional<std::string>& predecessor, const std::filesystem::path& program) {
  // A missing id and one made only of white space are treated alike; the trimming serves this test
  // only, and the session is used below as it was given.
  if (!predecessor || text::trim(*predecessor).empty()) {
    retro_unmeasured(scope, id, "no predecessor session id");
    return;
  }
  const std::string& session = *predecessor;
  const auto plans = plans_path::plans_content_dir(cwd);
  if (!plans) {
    retro_unmeasured(scope, id, "no resolvable plans dir");
    return;
  }
  // The names are checked before any path is built or the log is opened, so a refused name leaves
  // no file behind.
  auto names = retro_names(scope, session);
  if (!names) {
    retro_unmeasured(scope, id, names.error());
    return;
  }
  // The ".." stays unresolved: the writer resolves it against the plans tree.
  const std::filesystem::path dir = *plans / ".." / "evals" / "leads" / names->dir;
  const std::filesystem::path log = paths::AgentsHome::from_env().path() / names->log;
  const std::string dir_text = paths::display_lossy(dir);
  // An empty program is what `verified` passes when the running program is unknown. The test
  // short-circuits, so in that case the log is not even created.
  if (program.empty() ||
      !launch_writer(program, {"intel", "--windows", "--session", session, "--write", dir.string()}, log)) {
    std::fprintf(stderr, "succession: retro writer did not launch for session %s\n", session.c_str());
    retro_unmeasured(scope, id, "retro writer did not launch");
    return;
  }
  (void)emitter().emit("team_succession_retro_filed",
                       Json{{"succession_id", id}, {"scope", scope}, {"session", session}, {"dir", dir_text}});
}

}  // namespace

// The home is looked up on each call, so the emitter follows the environment as it stands at that
// moment.
events::EventEmitter emitter() { return events::EventEmitter(paths::AgentsHome::from_env().events_jsonl(), "agents"); }

std::string succession_id(const std::string& scope, const team_names::PendingSuccession& pending) {
  // The stamp has colons of its own: "2026-01-02T03:04:05Z" and "pa,pb" give
  // "2026-01-02T03:04:05Z:pa,pb", so the id cannot be split at its first colon.
  return pending.ts + ":" + scope;
}

void announce(const std::string& scope, const team_names::PendingSuccession& pending) {
  const std::string session = pending.successor_session.value_or("session pending its first beat");
  const std::string body = "Succession over " + scope + ": " + pending.predecessor_name + " promotes " +
                           pending.successor_name + " as the new lead (" + session +
                           "). The transfer is committed; the successor's first beat verifies it.";
  // The message goes out under the successor's name. Its result picks only the event's type below;
  // both types carry the same data.
  auto sent = announce::announce_all(pending.successor_name, "succession: " + scope, body);
  if (!sent) std::fprintf(stderr, "succession: announce failed: %s\n", sent.error().c_str());
  // A journal failure never undoes the commit the caller has made.
  (void)emitter().emit(sent ? "team_succession_announced" : "team_succession_announce_failed",
                       commit_data(scope, pending));
}

void rolled_back(const team_names::RevertedSuccession& r) {
  // The predecessor speaks for the rollback because the role returns to it; when its name is empty
  // the successor's name is used, so that the sender is not blank.
  const std::string& from = r.predecessor_name.empty() ? r.successor_name : r.predecessor_name;
  const std::string body = "Succession over " + r.scope + " rolled back: " + r.successor_name +
                           " never bound within the window; " + r.predecessor_name + " resumes the role.";
  auto sent = announce::announce_all(from, "succession reverted: " + r.scope, body);
  if (!sent) std::fprintf(stderr, "succession: rollback announce failed: %s\n", sent.error().c_str());
  // Only a rollback's announcement carries the evidence; it has no succession id.
  (void)emitter().emit(sent ? "team_succession_announced" : "team_succession_announce_failed",
                       Json{{"scope", r.scope},
                            {"successor_name", r.successor_name},
                            {"predecessor_name", r.predecessor_name},
                            {"evidence", r.evidence}});
}

void transferred(const std::string& scope, const team_names::PendingSuccession& pending) {
  (void)emitter().emit("team_succession_transferred", commit_data(scope, pending));
}

void verified(const std::string& scope, const std::filesystem::path& cwd,
              const team_names::PendingSuccession& pending) {
  // A program path that cannot be found becomes an empty path, which the retro step reports as a
  // failed launch, after the verification and release events are already out.
  verified_with_writer(scope, cwd, pending, drift::running_program().value_or(std::filesystem::path()));
}

void verified_with_writer(const std::string& scope, const std::filesystem::path& cwd,
                          const team_names::PendingSuccession& pending, const std::filesystem::path& program) {
  const std::string id = succession_id(scope, pending);
  (void)emitter().emit("team_succession_verified", commit_data(scope, pending));
  check_release(scope, id, pending);
  file_retro(scope, id, cwd, pending.predecessor_session, program);
}

void release_unproven(const std::string& scope, const std::string& succession_id, const std::string& reason) {
  (void)emitter().emit("team_succession_release_unproven", reason_data(scope, succession_id, reason));
}

void retro_unmeasured(const std::string& scope, const std::string& succession_id, const std::string& reason) {
  (void)emitter().emit("team_succession_retro_unmeasured", reason_data(scope, succession_id, reason));
}

Result<RetroNames, std::string> retro_names(const std::string& scope, const std::string& session) {
  const std::string prefix = session_prefix(session);
  // Scope "alpha-12, beta-3" with session "0123456789ab" gives "lead-12-01234567" and
  // "succession-retro-01234567.log"; both names carry the same prefix, so a log can be matched to
  // its directory.
  RetroNames names{"lead-" + scope_segment(scope) + "-" + prefix, "succession-retro-" + prefix + ".log"};
  // The directory name is tested first, so when both are unfit the error quotes that one. Text in
  // the scope can spoil only the directory name, while text in the session can spoil both.
  for (const std::string* name : {&names.dir, &names.log})
    if (!plain_file_name(*name)) return Err("retro name is not a plain file name: " + text::debug_quoted(*name));
  return names;
}

}  // namespace jiv::succession_txn
