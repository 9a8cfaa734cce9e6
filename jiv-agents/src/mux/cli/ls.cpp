// `jiv mux ls`: every session socket in the mux directory, probed one after
// another with a quick query, with the wire version its server recorded.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/cli/cli.h"
#include "mux/cli/listing.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli {

namespace fs = std::filesystem;

namespace {

// Servers that record a wire older than this cannot answer today's clients.
constexpr uint32_t kCompatibleWire = 60;

std::optional<std::string> read_side(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

std::optional<uint64_t> leading_number(std::string_view s, std::size_t max_digits) {
  s = text::trim(s);
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<std::vector<std::string>, std::string> session_names() {
  const fs::path& dir = mux_session::mux_dir();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return Err("cannot read " + dir.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string file = p.filename().string();
    if (p.extension() != ".sock" || file.ends_with(".store.sock") || !text::valid_utf8(file)) continue;
    names.push_back(p.stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Probe probe(const fs::path& socket) {
  auto fd = mux_session::connect_unix_timeout(socket, std::chrono::seconds(2));
  if (!fd) {
    const int err = fd.error().code.value();
    if (err == ECONNREFUSED) return Probe{Probe::Kind::Stale, 0, 0, 0, {}};
    if (err == ETIMEDOUT) return Probe{Probe::Kind::Wedged, 0, 0, 0, {}};
    return Probe{Probe::Kind::Unprobeable, 0, 0, 0, fd.error().text};
  }
  const int s = *fd;
  timeval tv{2, 0};
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Probe result{Probe::Kind::Unqueryable, 0, 0, 0, {}};
  if (proto::write_msg_sync(s, proto::ClientMsg{proto::ClientVariant::Query, {}})) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      auto reply = proto::read_message_sync<proto::ServerMsg>(s);
      if (!reply) break;
      if (reply->variant != proto::ServerVariant::Info) continue;
      auto count = [&](const char* key) -> uint32_t {
        const auto* v = reply->get(key);
        const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
        return n ? static_cast<uint32_t>(*n) : 0;
      };
      result = Probe{Probe::Kind::Live, count("clients"), count("squads"), count("panes"), {}};
      break;
    }
  }
  ::close(s);
  return result;
}

Result<std::vector<SessionRow>, std::string> session_rows() {
  JIV_ASSIGN_OR_RETURN(auto names, session_names());
  std::vector<SessionRow> rows;
  for (auto& name : names) {
    const fs::path socket = mux_session::mux_dir() / (name + ".sock");
    SessionRow row{name, probe(socket), std::nullopt, std::nullopt, socket};
    if (auto ver = read_side(mux_session::side_file(socket, "ver")))
      if (auto v = leading_number(*ver, 10); v && *v <= UINT32_MAX) row.wire_version = static_cast<uint32_t>(*v);
    if (auto pid = read_side(mux_session::side_file(socket, "pid"))) {
      const std::string_view t(*pid);
      row.pid = leading_number(t.substr(0, t.find(':')), 10);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool incompatible(const SessionRow& row) {
  return row.probe.kind == Probe::Kind::Live && (!row.wire_version || *row.wire_version < kCompatibleWire);
}

std::string session_line(const SessionRow& row) {
  const Probe& p = row.probe;
  switch (p.kind) {
    case Probe::Kind::Live: {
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
  return row.name;
}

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
      o["stale"] = incompatible(row);
      o["wire_version"] = row.wire_version ? Json(*row.wire_version) : Json();
      o["pid"] = row.pid ? Json(*row.pid) : Json();
      break;
    case Probe::Kind::Unqueryable:
      o["state"] = "unqueryable";
      break;
    case Probe::Kind::Wedged:
      o["state"] = "wedged";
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

int ls(bool json) {
  auto rows = session_rows();
  if (!rows) {
    std::fprintf(stderr, "jiv: %s\n", rows.error().c_str());
    return 1;
  }
  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < rows->size(); ++i) out += (i ? "," : "") + session_row_json((*rows)[i]);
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
