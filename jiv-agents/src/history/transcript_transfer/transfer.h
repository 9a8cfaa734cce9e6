#pragma once
// `jiv agents transcript send|receive`: a session's transcript packed into a
// bundle and written to a new file or offered over Magic Wormhole, and a bundle
// taken from a file or a wormhole code and placed into this machine's store.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "net/wormhole/wormhole.h"

namespace jiv::transcript_transfer {

/// The command: the words after "agents transcript" (invalid UTF-8 replaced),
/// run on a runtime of its own; answers the exit code.
int run(const std::vector<std::string>& words);
/// The command's body on `rt`, printing on `out` and `err`.
int run_transcript(const std::vector<std::string>& words, wormhole::Runtime& rt, std::ostream& out,
                   std::ostream& err);
/// `send` with the words after it: 0 sent or written, 1 failed, 2 usage.
int run_send(const std::vector<std::string>& words, wormhole::Runtime& rt, std::ostream& out, std::ostream& err);
/// The bundle bytes the sender of `code` offers, or the failure's one line.
Result<std::string, std::string> receive_over_wormhole(wormhole::Runtime& rt, wormhole::Code code);

/// The most a received offer may announce: a transcript bundle larger than this is refused unread.
inline constexpr uint64_t kOfferCap = uint64_t{1} << 30;

}  // namespace jiv::transcript_transfer
