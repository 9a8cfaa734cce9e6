#pragma once
// The state root holds every agent's session ids, working directories and
// messages; another local user must not read them. Its directories are created
// 0700 and its stores and state files 0600 whatever the umask, and ones left
// wider by an older version are narrowed when they are opened. Modes are only
// ever narrowed here, never widened, and only on what the product owns: a path
// it is handed may be a link to a device, a user's shared directory or a file
// outside the state root, and none of those is ours to change.

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace jiv::private_mode {

/// As std::filesystem::create_directories, except that every directory it creates
/// gets exactly mode 0700; `dir` itself, when it already existed, is narrowed as
/// by `narrow`. True when `dir` was created.
bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

/// Takes the group and other permission bits off the regular file or directory
/// `p` names, when it lies inside the state root (JIV_STATE_DIR, else ~/.jiv) or
/// the agents home (JIV_AGENTS_HOME); the owner's bits stay as they are. The
/// change is made on the opened file, never through a link: a link, a device, a
/// FIFO or a socket is left alone, and so is a missing path, a shared directory
/// (sticky bit, as /tmp), anything owned by another user and anything outside.
void narrow(const std::filesystem::path& p);

/// True when `narrow` would change the modes of a file of status `st`, were it
/// inside the state root: a caller that has the status at hand narrows only then,
/// without looking again.
bool would_narrow(const struct stat& st);

/// Sets exactly 0600 on a regular file this process has just created; a link in
/// its place is not followed.
void set_private_file(const std::filesystem::path& p);

}  // namespace jiv::private_mode
