/*
 * Finds which agent session a mux server runs for. mux_server_socket takes the socket value out of
 * a command line, while owner_lease_for_server reads the sidecar beside a socket and passes its
 * bytes, with the server's live start time, to lease_from_sidecar, which checks the fields and
 * builds the lease. No state is kept between calls, and a failed check yields an empty or Unproven
 * result, not a partly filled lease.
 */
#include "os/process_owner/process_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/process_proof/process_proof.h"

namespace jiv::process_owner {

namespace {

constexpr std::size_t kSessionCap = 128;

// The length of the Unicode white space at `i`, or 0.
size_t space_at(std::string_view s, size_t i) {
  // Bytes that do not decode count as non-space, so they stay part of the word they stand in.
  auto cp = text::decode_lenient(s, i);
  return cp.valid && text::is_unicode_space(cp.cp) ? cp.len : 0;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

size_t next_space(std::string_view s, size_t i) {
  while (i < s.size() && space_at(s, i) == 0) i += text::decode_lenient(s, i).len;
  return i;
}

// Takes white space off both ends; a string of nothing but white space comes back empty.
std::string_view trim_unicode(std::string_view s) {
  size_t start = skip_space(s, 0);
  s.remove_prefix(start);
  // Trim from the end by walking forward and remembering the end of the last non-space.
  size_t end = 0;
  // UTF-8 characters differ in length, so the walk goes character by character: in "a b  " end
  // moves to 1, then to 3, and the last two spaces leave it there.
  for (size_t i = 0; i < s.size();) {
    size_t n = space_at(s, i);
    if (n) {
      i += n;
    } else {
      i += text::decode_lenient(s, i).len;
      end = i;
    }
  }
  return s.substr(0, end);
}

bool session_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Reads the integer at full width before the range check, since a direct conversion to a 32-bit
// Int would turn 4294967296 into 0. A missing key, a float such as 42.0 and a negative value all
// give nothing.
template <class Int>
std::optional<Int> unsigned_at(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(v);
  }
  auto v = it->get<int64_t>();
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(v);
}

}  // namespace

std::optional<std::string> mux_server_socket(std::string_view line) {
  const size_t program_end = next_space(line, 0);
  if (program_end >= line.size()) return std::nullopt;
  std::string_view program = line.substr(0, program_end);
  size_t slash = program.rfind('/');
  // Compares the whole file name, so "jiv2" and "jiv.old" fail. A line with leading white space
  // has an empty program word and fails too.
  if ((slash == std::string_view::npos ? program : program.substr(slash + 1)) != "jiv") return std::nullopt;
  const size_t word = skip_space(line, program_end);
  const size_t word_end = next_space(line, word);
  if (line.substr(word, word_end - word) != "--server" || word_end >= line.size()) return std::nullopt;
  std::string_view value = trim_unicode(line.substr(word_end));
  // Strips one matching pair of quotes only. The size check keeps a lone quote from counting as
  // both ends, so it stays as the value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<OwnerLease> lease_from_sidecar(std::string_view bytes, uint32_t server_pid, uint64_t server_birth) {
  // With exceptions turned off, malformed bytes give a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto session = doc.find("owner_session");
  if (session == doc.end() || !session->is_string()) return std::nullopt;
  auto spid = unsigned_at<uint32_t>(doc, "server_pid");
  auto sbirth = unsigned_at<uint64_t>(doc, "server_birth");
  auto opid = unsigned_at<uint32_t>(doc, "owner_pid");
  auto obirth = unsigned_at<uint64_t>(doc, "owner_birth");
  if (!spid || !sbirth || !opid || !obirth) return std::nullopt;
  // Both must match: a re-used pid has the same number but another start time.
  if (*spid != server_pid || *sbirth != server_birth) return std::nullopt;
  // pid 1 is init, never an agent session's process; a birth of 0 was never read.
  if (*opid < 2 || *obirth == 0) return std::nullopt;
  const std::string name = session->get<std::string>();
  if (name.empty() || name.size() > kSessionCap) return std::nullopt;
  for (unsigned char c : name)
    if (!session_char(c)) return std::nullopt;
  return OwnerLease{name, *obirth, *opid};
}

OwnerAnswer owner_lease_for_server(uint32_t server_pid, const std::filesystem::path& socket) {
  std::filesystem::path sidecar = socket;
  sidecar.replace_extension("owner");
  // Any process of the user can put a link or a FIFO where the sidecar belongs:
  // neither is followed nor waited on, and only a regular file is read.
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing path means no sidecar; a link fails the open with ELOOP and is therefore
    // Unproven.
    if (errno == ENOENT) return NoSidecar{};
    return Unproven{};
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[kSidecarCap + 1];
    // The buffer holds one byte more than the cap, so a file of 4097 bytes or more is noticed
    // without being read to its end.
    while (bytes.size() <= kSidecarCap) {
      ssize_t n = ::read(fd, buf, sizeof buf - bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok || bytes.size() > kSidecarCap) return Unproven{};
  // The start time comes from the live process, not from the sidecar, so a server that has gone
  // proves nothing.
  auto birth = process_proof::process_start_time(server_pid);
  if (!birth) return Unproven{};
  if (auto lease = lease_from_sidecar(bytes, server_pid, *birth)) return *lease;
  return Unproven{};
}

}  // namespace jiv::process_owner
