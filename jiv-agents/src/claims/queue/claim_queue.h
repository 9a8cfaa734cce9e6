#pragma once
// The claim queue: waiters of one lane take numbered tickets, and the lowest live
// ticket is at the front. A lane is a directory and a ticket a subdirectory with
// one `holder` file; uniqueness rests on atomic directory creation, so there is
// no lock and no daemon. Tickets of dead processes go at the next scan.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::claim_queue {

/// One ticket: its directory in the lane and its number.
struct QueueTicket {
  std::filesystem::path dir;
  std::uint64_t number = 0;
};

/// The live tickets of a lane, in ascending order, and whether the caller's own is among them.
struct QueueScan {
  std::vector<std::uint64_t> live;
  bool own_found = false;
};

/// A ticket's place: 0 is the front (the number of live tickets ahead of it).
struct QueuePosition {
  std::size_t position = 0;
  std::size_t queued = 0;
};

/// A ticket directory whose `holder` file is still missing after this long was
/// left by a writer that died between the two steps of entering.
inline constexpr std::chrono::seconds kUnstampedTicketAge{300};

/// The lane directory of a claim's lock-file path: under the sibling `claim-aux`
/// when the lock file lies in a `claims` directory, else beside the lock file.
std::filesystem::path lane_dir_for(const std::filesystem::path& claim_path, std::string_view lane);
/// A ticket's name: its number zero-padded to six digits at least.
std::string ticket_name(std::uint64_t number);
/// The ticket of `number` in the lane.
QueueTicket ticket_in(const std::filesystem::path& lane_dir, std::uint64_t number);

/// The ticket numbers of a lane, in directory order; a missing lane has none.
Result<std::vector<std::uint64_t>, std::string> scan_names(const std::filesystem::path& lane_dir);
/// The live tickets of a lane; removes the tickets of dead processes and reused pids.
Result<QueueScan, std::string> scan(const std::filesystem::path& lane_dir,
                                    std::optional<std::uint64_t> own = std::nullopt);
/// Enters the lane for `pid` with a ticket numbered after the highest present.
Result<QueueTicket, std::string> enter_as(const std::filesystem::path& lane_dir, std::uint32_t pid);
/// The ticket's position and the lane's live count; an error when it was removed.
Result<QueuePosition, std::string> position(const QueueTicket& ticket);
/// Removes the ticket; failures are ignored (the next scan tries again).
void leave(const QueueTicket& ticket);

/// `claim queue enter|front|leave`; prints its answer and returns the exit code.
int run_queue(std::span<const std::string> args);
int run_queue(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::claim_queue
