#pragma once
// The keepers this machine runs, read from the process table: each is asked over
// its own socket which build it runs, with its start against the program file's
// last write as the fallback, and what a daemon swap does to it. Only the
// calling user's keepers are read or asked anything: another user's process can
// name any socket, so a keeper's word counts only from a peer of the same user.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "os/census/census.h"

namespace jiv::census::components {

/// One process as the process-table report shows it (the census row).
using ProcRow = census::ProcRow;

/// The program file's last write in microseconds since the epoch (the unit of
/// process start times); none when it cannot be examined.
std::optional<uint64_t> written_at(const std::string& program);

/// One census row: component, pid, name, exe, started_at, verdict, evidence,
/// on_restart, survives (what a daemon swap does to this kind of component).
/// `started_at` is a number or null as the component's row gives it.
json_text::Json row(const std::string& component, std::optional<uint32_t> pid,
                    const std::optional<std::string>& name, const std::optional<std::string>& exe,
                    const json_text::Json& started_at, const std::string& verdict, const std::string& evidence);

/// The answer a keeper gives on `sock` to a body-less request of `request_tag`,
/// when it answers with `answer_tag` and a JSON body of at most 1 MiB within
/// 750 ms per read and write, from a peer whose user is `peer_uid`.
std::optional<json_text::Json> frame_round_trip(const std::string& sock, uint8_t request_tag, uint8_t answer_tag,
                                                uid_t peer_uid = ::getuid());

/// Whether `binary` was written strictly after `started_at` (seconds since the
/// epoch); false when either cannot be read.
bool started_before_rewrite(std::optional<double> started_at, const std::string& binary);

/// One row per keeper process of the table, in table order: every
/// `jiv-agents-worker` process of the calling user ("store-keeper",
/// "thread-keeper" or "pane-keeper"), with `graph` and `sock` where they apply
/// and a duplicate-seat note on the second keeper of one socket.
std::vector<json_text::Json> keeper_rows_from(const std::vector<ProcRow>& table);
/// The same over a fresh process table.
std::vector<json_text::Json> keeper_rows();

/// One stale store keeper the cycle dealt with.
struct CycledKeeper {
  std::optional<std::string> graph;
  std::optional<uint32_t> old_pid;
  std::string result;  ///< "cycled" when it agreed to shut down; "spared: ..." left it running
};

/// What one cycle did.
struct KeeperCycle {
  std::vector<CycledKeeper> cycled;  ///< every stale store keeper with a socket, in census order
  uint64_t stale_kept = 0;           ///< stale pane and thread keepers, kept with their panes
};

/// The JSON of one cycled keeper: graph, old_pid, result.
json_text::Json cycled_json(const CycledKeeper& k);

/// The keeper's answer to a drain-and-shut-down request on `sock`.
std::optional<json_text::Json> shutdown_reply(const std::string& sock);

/// Asks every stale store keeper of the keeper rows to drain and shut down,
/// waiting up to 5 s for each socket to go, and counts the stale pane keepers.
KeeperCycle cycle_stale_store_keepers(const std::vector<json_text::Json>& keeper_rows);
/// The same over fresh keeper rows.
KeeperCycle cycle_stale_store_keepers();

}  // namespace jiv::census::components
