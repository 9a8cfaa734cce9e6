// `jiv mux ls`: every session socket in the mux directory, probed one after
// another with a quick query, with the wire version its server recorded.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/cli/cli.h"
#include "mux/cli/internal/terminal.h"
#include "mux/cli/listing.h"
#include "mux/cli/render.h"
#include "mux/cli/server_axis.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"
#include "os/env/env.h"

namespace jiv::mux_cli {

namespace fs = std::filesystem;

namespace {

// Servers that record a wire older than this cannot answer today's clients.
constexpr uint32_t kCompatibleWire = 60;

// A side file is a few bytes: one read, no stream machinery. `at` is the
// directory a relative name is opened in.
std::optional<std::string> read_side(int at, const char* file) {
  // A symbolic link in place of the side file makes the open fail, so it counts as absent. `at`
  // matters only for a relative name; an absolute path ignores it.
  const int fd = ::openat(at, file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[64];
  // At most 64 bytes are taken and anything longer is cut there. An empty file gives an empty
  // string, not nullopt, so it is left to the caller's parser to reject it.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The mux directory, held open while its sessions are named and the side file
// of each is read: a name beside the open directory is found without walking
// the whole path again for every session.
class MuxDir {
 public:
  // `errno` is taken right after `opendir`, before another call can change it. This relies on
  // `dir_` being declared before `err_`, since members are initialized in that order.
  MuxDir() : dir_(::opendir(mux_session::mux_dir().c_str())), err_(dir_ ? 0 : errno) {}
  ~MuxDir() {
    if (dir_) ::closedir(dir_);
  }
  // A copy would close the same directory stream a second time.
  MuxDir(const MuxDir&) = delete;
  MuxDir& operator=(const MuxDir&) = delete;

  // Reads the directory stream to its end and does not rewind it, so a second call on the same
  // object would find no entries.
  Result<std::vector<std::string>, std::string> names() {
    // Names are read straight from the directory: the entries of a busy mux
    // directory (each session has its side files) are many, and a path object
    // per entry cost more than the probes' own work.
    std::vector<std::string> names;
    if (!dir_) {
      // A mux directory that does not exist yet means that there are no sessions, which is not an
      // error.
      if (err_ == ENOENT) return names;
      return Err("cannot read " + mux_session::mux_dir().string() + ": " + std::system_category().message(err_));
    }
    // A store socket also ends in ".sock", so without the second test "x.store.sock" would be
    // listed as a session "x.store".
    constexpr std::string_view kExt = ".sock", kStore = ".store.sock";
    while (const dirent* e = ::readdir(dir_)) {
      // The view points into the directory entry, which the next `readdir` may overwrite; the name
      // is therefore copied before the loop goes on.
      const std::string_view file(e->d_name);
      // The stem must not be empty: a leading dot starts a name, not an extension.
      if (file.size() <= kExt.size() || !file.ends_with(kExt) || file.ends_with(kStore)) continue;
      // For "main.sock" this keeps 9 - 5 = 4 characters, "main".
      names.push_back(text::utf8_lossy(file.substr(0, file.size() - kExt.size())));
    }
    // `readdir` gives entries in no fixed order, and the listing promises name order.
    std::sort(names.begin(), names.end());
    return names;
  }

  /// The text of the session's side file with this extension, when it can be read.
  std::optional<std::string> side(const std::string& name, std::string_view ext) const {
    // Needs an open directory. `session_rows` meets this because it asks only for names that
    // `names()` returned, and there are none when the open failed. The extension comes without its
    // dot: "main" and "ver" give "main.ver".
    return read_side(::dirfd(dir_), (name + '.').append(ext).c_str());
  }

 private:
  DIR* dir_;
  int err_;
};

}  // namespace

// The directory is open only for this one call, since no side files are read.
Result<std::vector<std::string>, std::string> session_names() { return MuxDir().names(); }

namespace {

// A probe in two halves: the query sent, then its answer read. Between them the
// server is at work, and a listing reads the session's side file meanwhile.
struct PendingProbe {
  int fd = -1;  ///< the connection awaiting its answer, or none when `early` is the result
  // Unqueryable is the starting verdict: it stands whenever a connection was made but no usable
  // `Info` came back.
  Probe early{Probe::Kind::Unqueryable, 0, 0, 0, {}};
  std::chrono::steady_clock::time_point until{};
};

// Connects and sends `Query` without waiting for the answer. On success the returned value carries
// the open descriptor, which must go to `read_answer` to be closed. On failure `fd` stays -1 and
// `early` is already the verdict.
PendingProbe send_query(const fs::path& socket) {
  auto fd = mux_session::connect_unix_timeout(socket, std::chrono::seconds(2));
  if (!fd) {
    const int err = fd.error().code.value();
    // Refused means that the socket file exists but nothing listens on it, as after a server died.
    if (err == ECONNREFUSED) return {-1, Probe{Probe::Kind::Stale, 0, 0, 0, {}}, {}};
    // A connect that times out means that something still holds the socket but does not accept
    // connections.
    if (err == ETIMEDOUT) return {-1, Probe{Probe::Kind::Wedged, 0, 0, 0, {}}, {}};
    return {-1, Probe{Probe::Kind::Unprobeable, 0, 0, 0, fd.error().text}, {}};
  }
  const int s = *fd;
  // Bounds each blocking read and write. The deadline in `read_answer` is checked only between
  // messages, so without a receive timeout a silent server would hold the listing forever.
  timeval tv{2, 0};
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!proto::write_msg_sync(s, proto::ClientMsg{proto::ClientVariant::Query, {}})) {
    ::close(s);
    // The default value has no descriptor and the verdict Unqueryable, which is right for a server
    // that accepted the connection but did not take the query.
    return {};
  }
  // The deadline runs from the moment the query was sent, so time spent on the side file counts
  // against the two seconds.
  return {s, {Probe::Kind::Unqueryable, 0, 0, 0, {}}, std::chrono::steady_clock::now() + std::chrono::seconds(2)};
}

// Takes over the descriptor and closes it on the one path that leaves the loop, whatever the
// verdict. A probe that already failed is returned as it is.
Probe read_answer(PendingProbe pending) {
  if (pending.fd < 0) return std::move(pending.early);
  const int s = pending.fd;
  Probe result = std::move(pending.early);
  // The deadline limits how long a chatty server can keep the loop going with other messages. A
  // read that starts just before it may still wait for its own receive timeout.
  while (std::chrono::steady_clock::now() < pending.until) {
    auto reply = proto::read_message_sync<proto::ServerMsg>(s);
    // A closed connection, a timeout and an unreadable message all end up here and leave the
    // verdict at Unqueryable.
    if (!reply) break;
    // Messages other than `Info` may arrive first and are passed over.
    if (reply->variant != proto::ServerVariant::Info) continue;
    // A missing or non-numeric field counts as 0 and does not spoil the row. The cast loses
    // nothing for counts that fit 32 bits; the probe test expects a larger one to fail already in
    // the read above.
    auto count = [&](const char* key) -> uint32_t {
      const auto* v = reply->get(key);
      const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
      return n ? static_cast<uint32_t>(*n) : 0;
    };
    result = Probe{Probe::Kind::Live, count("clients"), count("squads"), count("panes"), {}};
    break;
  }
  ::close(s);
  return result;
}

}  // namespace

Probe probe(const fs::path& socket) { return read_answer(send_query(socket)); }

// Sessions are handled one at a time: query sent, `.ver` file read, answer collected. A slow
// server therefore delays the rows after it, and the waits of several such servers add up. Only a
// directory that cannot be read makes the whole call fail; a failed probe just becomes the state
// of its row.
Result<std::vector<SessionRow>, std::string> session_rows() {
  MuxDir dir;
  JIV_ASSIGN_OR_RETURN(auto names, dir.names());
  std::vector<SessionRow> rows;
  rows.reserve(names.size());
  for (auto& name : names) {
    // The path and the side file both need `name`, so they come before the `push_back` that moves
    // it away.
    fs::path socket = mux_session::mux_dir() / (name + ".sock");
    PendingProbe asked = send_query(socket);
    // Stays empty when the file is missing or does not parse. A live row without a version is then
    // treated as incompatible.
    std::optional<uint32_t> wire;
    if (auto ver = dir.side(name, "ver")) wire = mux_session::parse_version_text(*ver);
    Probe found = read_answer(std::move(asked));
    // The pid is left empty on purpose; `read_pid` fills it for the JSON listing, so the text
    // listing saves one file read per session.
    rows.push_back(SessionRow{std::move(name), std::move(found), wire, std::nullopt, std::move(socket)});
  }
  return rows;
}

// Uses the text before the first colon, or all of it when there is none: "4242:17" gives 4242. If
// the file is missing or does not hold a pid, `row.pid` keeps the value it had.
void read_pid(SessionRow& row) {
  if (auto pid = read_side(AT_FDCWD, mux_session::side_file(row.socket, "pid").c_str())) {
    const std::string_view t(*pid);
    if (auto pid = text::parse_pid(text::trim(t.substr(0, t.find(':'))), {.plus = false})) row.pid = *pid;
  }
}

// Applies to live rows only, since the others have their own state to report. Version 59 or no
// version is incompatible, 60 is not. The test for a missing value comes first so that the
// optional is never read while empty.
bool incompatible(const SessionRow& row) {
  return row.probe.kind == Probe::Kind::Live && (!row.wire_version || *row.wire_version < kCompatibleWire);
}

std::string session_line(const SessionRow& row) {
  const Probe& p = row.probe;
  switch (p.kind) {
    case Probe::Kind::Live: {
      // The advice depends on the panes: with none open the message promises an automatic restart,
      // with some it says that the session is spared and names the flag that restarts it.
      std::string mark;
      if (incompatible(row))
        mark = p.panes == 0 ? " [incompatible wire - `jiv agents restart` auto-heals it]"
                            : " [incompatible wire - spared; `jiv agents restart --mux` restarts it]";
      return row.name + ": " + std::to_string(p.clients) + " clients, " + std::to_string(p.squads) + " workspaces, " +
             std::to_string(p.panes) + " panes" + mark;
    }
    case Probe::Kind::Unqueryable:
      return row.name + ": alive (unqueryable - older server?)";
    case Probe::Kind::Wedged:
      return row.name + ": wedged (holds the socket but not accepting - `jiv mux kill-server " + row.name +
             "` recovers it)";
    case Probe::Kind::Stale:
      return row.name + ": stale";
    case Probe::Kind::Unprobeable:
      return row.name + ": probe failed (" + p.error + ")";
  }
  // Reached only if `kind` holds a value outside the enum, since each listed case returns.
  return row.name;
}

// The keys depend on the state: counts, version and pid appear only for a live session, `log` only
// for a wedged one and `error` only for a failed probe. A reader of the JSON has to look at
// `state` first.
std::string session_row_json(const SessionRow& row) {
  using json_text::Json;
  Json o = Json::object();
  o["session"] = row.name;
  const Probe& p = row.probe;
  switch (p.kind) {
    case Probe::Kind::Live:
      o["state"] = "live";
      o["clients"] = p.clients;
      o["squads"] = p.squads;
      o["panes"] = p.panes;
      // Here "stale" means an incompatible wire on a live server. It is not the state "stale",
      // which stands for a dead server's socket.
      o["stale"] = incompatible(row);
      o["wire_version"] = row.wire_version ? Json(*row.wire_version) : Json();
      // Null unless `read_pid` ran on the row before and found a pid.
      o["pid"] = row.pid ? Json(*row.pid) : Json();
      break;
    case Probe::Kind::Unqueryable:
      o["state"] = "unqueryable";
      break;
    case Probe::Kind::Wedged:
      o["state"] = "wedged";
      // Works on a copy of the path, so the row keeps its socket: ".../main.sock" gives
      // ".../main.log".
      o["log"] = fs::path(row.socket).replace_extension("log").string();
      break;
    case Probe::Kind::Stale:
      o["state"] = "stale";
      break;
    case Probe::Kind::Unprobeable:
      o["state"] = "unprobeable";
      o["error"] = p.error;
      break;
  }
  return json_text::compact_dumps(o, false);
}

// Asks for a pane listing over the control path, not `Query`, and judges only the kind of the
// reply. The session name shown in messages is taken from the socket's stem.
VersionVerdict version_probe(const std::string& /*name*/, const fs::path& socket) {
  using K = VersionVerdict::Kind;
  auto fd = mux_session::connect_unix_timeout(socket, std::chrono::seconds(2));
  if (!fd) {
    // Only a refused connection is stale. A timeout, which `probe` reports as wedged, counts as
    // unqueryable here with the error text as the reason.
    if (fd.error().code.value() == ECONNREFUSED) return VersionVerdict{K::Stale, {}};
    return VersionVerdict{K::Unqueryable, fd.error().text};
  }
  // Covers sending only; the wait for the reply is limited by `quick` below.
  timeval tv{2, 0};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The inner quotes belong to the text: a verb without arguments is a JSON string.
  auto verb = verb_from_json(R"("PaneLs")");
  if (!verb) {
    ::close(*fd);
    return VersionVerdict{K::Unqueryable, verb.error()};
  }
  const Timeouts quick{std::chrono::seconds(2), std::chrono::seconds(2), {}};
  auto reply = send_control(*fd, *verb, quick, socket.stem().string());
  if (!reply) return VersionVerdict{K::Unqueryable, reply.error().text};
  if (reply->variant == proto::ServerVariant::PaneList) return VersionVerdict{K::Live, {}};
  if (reply->variant == proto::ServerVariant::Err) {
    const auto* code = reply->get("code");
    const auto* msg = reply->get("msg");
    // The type is checked before `std::get`, which would throw on a field of another type. Errors
    // with other codes fall through to the unexpected reply below.
    if (code && std::get_if<uint64_t>(&code->data) && std::get<uint64_t>(code->data) == 2)
      return VersionVerdict{
          K::Refused, msg && std::get_if<std::string>(&msg->data) ? std::get<std::string>(msg->data) : std::string()};
  }
  return VersionVerdict{K::Unqueryable, "unexpected control reply"};
}

SessionCheck session_check(const std::string& name, const VersionVerdict& v) {
  const std::string check = "session " + name;
  switch (v.kind) {
    case VersionVerdict::Kind::Live:
      // Shows this client's own protocol number. The server's is not read; its pane listing is the
      // proof that it accepts this one.
      return {check, "ok", "live, protocol v" + std::to_string(proto::WIRE_VERSION), std::nullopt};
    case VersionVerdict::Kind::Refused:
      return {check, "fail", v.detail, std::nullopt};
    case VersionVerdict::Kind::Stale:
      return {check, "warn", "stale socket (dead server)", "jiv mux kill-server " + name};
    case VersionVerdict::Kind::Unqueryable:
      // `v.detail` gives the reason, such as a connect error, a lost reply or an unexpected one.
      return {check, "warn", "alive but unqueryable (" + v.detail + "); older server?",
              "stop it and re-run jiv to refresh"};
  }
  return {check, "warn", v.detail, std::nullopt};
}

namespace {

std::string picker_row_text(const SessionRow& row) {
  const Probe& p = row.probe;
  switch (p.kind) {
    case Probe::Kind::Live:
      return row.name + "  (" + std::to_string(p.clients) + " clients, " + std::to_string(p.squads) + " workspaces, " +
             std::to_string(p.panes) + " panes)";
    case Probe::Kind::Unqueryable:
      return row.name + "  (alive, unqueryable)";
    case Probe::Kind::Wedged:
      return row.name + "  (wedged)";
    case Probe::Kind::Stale:
      return row.name + "  (stale)";
    case Probe::Kind::Unprobeable:
      return row.name + "  (unprobeable)";
  }
  return row.name;
}

bool live(const SessionRow& row) { return row.probe.kind == Probe::Kind::Live; }

}  // namespace

// Works in two modes. While `entry` holds a value, keys edit the new name, so j, k, n and q are
// plain letters; otherwise they move, open an entry or cancel. `choice` is written only when the
// step is `chosen`, and a rejected Enter leaves the state as it was.
SessionPicker::Step SessionPicker::apply(const PickKey& key, std::string& choice) {
  using K = PickKey::Kind;
  if (entry) {
    // Only printable ASCII is accepted, so one backspace always removes one whole character.
    if (key.kind == K::Char && key.byte >= 32 && key.byte <= 126) {
      *entry += key.byte;
      return Step::stay;
    }
    if (key.kind == K::Backspace) {
      // Backspace on an empty entry does nothing and stays in typing mode; leaving it takes
      // Escape.
      if (!entry->empty()) entry->pop_back();
      return Step::stay;
    }
    if (key.kind == K::Escape) {
      // Escape goes back to the list here. A second one, with no entry open, cancels the picker.
      entry.reset();
      return Step::stay;
    }
    if (key.kind == K::Enter) {
      const std::string name(text::trim(*entry));
      // The name must also make a valid socket path, which "a/b" does not. The entry is kept on
      // refusal so that the user can correct it.
      if (name.empty() || !mux_session::socket_path(name)) return Step::bell;
      choice = name;
      return Step::chosen;
    }
    return Step::bell;
  }
  if (key.kind == K::Up || (key.kind == K::Char && key.byte == 'k')) {
    if (cursor > 0) --cursor;
    return Step::stay;
  }
  if (key.kind == K::Down || (key.kind == K::Char && key.byte == 'j')) {
    // Written as `cursor + 1 < size` because `size - 1` would wrap around for an empty list.
    if (cursor + 1 < rows.size()) ++cursor;
    return Step::stay;
  }
  if (key.kind == K::Enter) {
    // The bounds check matters for an empty list, where the cursor is 0 but there is no row 0.
    if (cursor < rows.size() && live(rows[cursor])) {
      choice = rows[cursor].name;
      return Step::chosen;
    }
    return Step::bell;
  }
  if (key.kind == K::Char && key.byte == 'n') {
    // An empty string still counts as an open entry, so the prompt line is drawn before the first
    // letter.
    entry = std::string();
    return Step::stay;
  }
  if (key.kind == K::Escape || (key.kind == K::Char && key.byte == 'q')) return Step::cancel;
  return Step::bell;
}

std::string SessionPicker::draw() const {
  std::string out = "jiv sessions - \u2191\u2193/jk move, enter attach, n new, q quit\r\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool here = i == cursor;
    // The four cases are reversed for the cursor row, dim for a row that cannot be attached to,
    // both together, or no style at all.
    const char* style = here ? (live(rows[i]) ? "\x1b[7m" : "\x1b[7;2m") : (live(rows[i]) ? "" : "\x1b[2m");
    // A row without a style gets no reset code either.
    const char* reset = *style ? "\x1b[0m" : "";
    out += std::string(here ? ">" : " ") + " " + style + picker_row_text(rows[i]) + reset + "\r\n";
  }
  if (entry) out += "new session name: " + *entry + "\r\n";
  return out;
}

std::optional<std::string> pick_session() {
  auto rows = session_rows();
  if (!rows) {
    std::fprintf(stderr, "jiv: %s\n", rows.error().c_str());
    return std::string("main");
  }
  // `first_live` is set only when the first live row is counted. With stale, live, live the result
  // is a count of 2 and index 1.
  std::size_t live_count = 0, first_live = 0;
  for (std::size_t i = 0; i < rows->size(); ++i)
    if (live((*rows)[i]) && live_count++ == 0) first_live = i;
  // With no live session the answer is still "main", even if dead or wedged rows exist; the caller
  // gets a name and not a cancel.
  if (live_count == 0) return std::string("main");
  if (live_count == 1) return (*rows)[first_live].name;
  // Set up only now, so the terminal is left alone in the cases above that need no choice.
  terminal::RawGuard guard;
  std::string error;
  if (!guard.enter(error)) {
    std::fprintf(stderr, "jiv: terminal raw mode unavailable (%s); attaching default session \"main\"\n",
                 error.c_str());
    return std::string("main");
  }
  // The cursor starts on a live row, so pressing Enter at once always succeeds. The rows are moved
  // into the picker and must not be used through `rows` afterwards.
  SessionPicker picker{std::move(*rows), first_live, std::nullopt};
  // `pending` lives outside the loop so that whatever `pick_keys_from_read` leaves in it is still
  // there for the next read.
  std::string pending, choice;
  std::size_t drawn = 0;
  std::optional<std::string> result;
  bool done = false;
  while (!done) {
    const std::string frame = picker.draw();
    // The old frame is erased by its own line count, which changes when the entry line appears or
    // goes. On the first round `drawn` is 0.
    terminal::write_out(terminal::erase_lines(drawn) + frame);
    drawn = terminal::drawn_lines(frame);
    const auto bytes = terminal::read_some();
    // When nothing more can be read the loop ends without a result, which the caller sees as a
    // cancel.
    if (!bytes) break;
    for (const auto& key : pick_keys_from_read(pending, *bytes)) {
      const auto step = picker.apply(key, choice);
      if (step == SessionPicker::Step::bell) terminal::write_out("\x07");
      if (step == SessionPicker::Step::chosen) result = choice;
      if (step == SessionPicker::Step::chosen || step == SessionPicker::Step::cancel) {
        done = true;
        // Keys that came in the same read after a choice or a cancel are dropped.
        break;
      }
    }
  }
  // Removes the last frame on each way out of the loop, so no picker lines stay on the screen.
  terminal::write_out(terminal::erase_lines(drawn));
  return result;
}

// Asks the session in JIV_MUX_SESSION, or "main" when that is unset or empty, for its counters.
// Exit codes: 2 for a name that makes no socket path, 20 when no reply came, 1 for other failures
// to ask.
int stats(bool json) {
  const std::string server = env::nonempty("JIV_MUX_SESSION").value_or("main");
  auto fail = [](const std::string& text, int code) {
    std::fprintf(stderr, "jiv mux stats: %s\n", text.c_str());
    return code;
  };
  auto socket = mux_session::socket_path(server);
  if (!socket) return fail(socket.error(), 2);
  auto verb = verb_from_json(R"("ServerStats")");
  if (!verb) return fail(verb.error(), 1);
  auto reply = control_roundtrip_with_timeouts(*socket, server, *verb, standard_timeouts());
  if (!reply) return fail(reply.error().text, reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  // Any other reply, an error included, is printed by the common renderer, and its return value
  // becomes the exit code.
  if (reply->variant != proto::ServerVariant::ServerStats) return print_reply(*reply, RenderOptions{json, false, {}});
  // Turns a number or a string into text; a missing field or another type gives an empty string.
  auto field = [&](const char* key) -> std::string {
    const auto* v = reply->get(key);
    if (!v) return {};
    if (const auto* n = std::get_if<uint64_t>(&v->data)) return std::to_string(*n);
    if (const auto* t = std::get_if<std::string>(&v->data)) return *t;
    return {};
  };
  std::string out;
  if (json) {
    json_text::Json o = json_text::Json::object();
    o["session"] = server;
    // The counter goes through text and back to a number. If it is missing, the JSON shows 0,
    // while the text form below shows nothing in its place.
    o["touch_emit_failures"] = text::parse_decimal<uint64_t>(field("touch_emit_failures")).value_or(0);
    o["started_at"] = field("started_at");
    o["measured_at"] = field("measured_at");
    out = json_text::compact_dumps(o, false) + "\n";
  } else {
    out = "touch emission failures: " + field("touch_emit_failures") + " (server instance since " +
          field("started_at") + "; measured " + field("measured_at") + ")\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int ls(bool json) {
  auto rows = session_rows();
  if (!rows) {
    std::fprintf(stderr, "jiv: %s\n", rows.error().c_str());
    return 1;
  }
  // The whole listing is built first and written once, so nothing is printed before all the rows
  // are ready.
  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // Must come before the row is rendered, or its pid would be null.
      read_pid((*rows)[i]);
      // No separator before the first row, so an empty listing comes out as "[]" and not as the
      // text form's "no sessions".
      out += (i ? "," : "") + session_row_json((*rows)[i]);
    }
    out += "]\n";
  } else if (rows->empty()) {
    out = "no sessions\n";
  } else {
    for (const auto& row : *rows) out += session_line(row) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::mux_cli
