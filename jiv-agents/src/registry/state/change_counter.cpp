#include "registry/state/change_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jiv::registry_store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWordSize = sizeof(uint64_t);

// Opens the counter file, creating it and growing it to one word when needed.
// Like every file beside the stores it is the owner's alone (0600 whatever the umask).
int open_counter(const fs::path& db) {
  int fd = ::open(change_counter_path(db).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && static_cast<size_t>(st.st_size) < kWordSize) {
    if ((st.st_mode & 07777) != 0600) ok = ::fchmod(fd, 0600) == 0;
    if (ok) ok = ::ftruncate(fd, kWordSize) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

fs::path change_counter_path(const fs::path& db) { return fs::path(db.string() + ".registry-seq"); }

void publish_change(const fs::path& db) {
  int fd = open_counter(db);
  if (fd < 0) return;
  void* map = ::mmap(nullptr, kWordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  // Writers of other processes count on the same page: the increment is atomic.
  __atomic_fetch_add(static_cast<uint64_t*>(map), 1, __ATOMIC_SEQ_CST);
  ::munmap(map, kWordSize);
}

ChangeCounter::ChangeCounter(const fs::path& db) : db_(db) {
  // A reader never creates the file: until a writer has, there is nothing to poll.
  int fd = ::open(change_counter_path(db).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kWordSize) {
    ::close(fd);
    return;
  }
  void* map = ::mmap(nullptr, kWordSize, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map != MAP_FAILED) word_ = static_cast<const uint64_t*>(map);
}

ChangeCounter::~ChangeCounter() {
  if (word_) ::munmap(const_cast<uint64_t*>(word_), kWordSize);
}

std::optional<uint64_t> ChangeCounter::value() const {
  if (!word_) return std::nullopt;
  return __atomic_load_n(word_, __ATOMIC_ACQUIRE);
}

}  // namespace jiv::registry_store
