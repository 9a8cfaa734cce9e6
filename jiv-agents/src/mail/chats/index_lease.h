#pragma once
// A connection to the chat index lent from this thread's keeping. Every
// recording asks the index for its stamp and the chat's markers, so a process
// that records many lines opens the index once; a connection goes back only
// while the file is untouched by anyone else (see store_conn/kept_conn.h).

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

class IndexLease {
 public:
  /// The kept connection to `index` while its file is untouched, else a fresh
  /// one from open_index (whose error is returned). The lease names `index`
  /// itself, so it must not outlive it.
  static Result<IndexLease, std::string> take(const std::filesystem::path& index);
  IndexLease(IndexLease&&) noexcept = default;
  IndexLease& operator=(IndexLease&&) = delete;
  IndexLease(const IndexLease&) = delete;
  ~IndexLease();

  store_conn::Conn& conn() { return conn_; }
  /// The index file as the lease was taken on it; none when there was none.
  const std::optional<store_conn::FileStamp>& file() const { return file_; }
  /// The lease wrote to the index: its file is kept as it is after that write,
  /// which may have moved it by a checkpoint.
  void wrote() { wrote_ = true; }

 private:
  IndexLease(const std::filesystem::path& index, store_conn::Conn c, std::optional<store_conn::FileStamp> file)
      : index_(&index), conn_(std::move(c)), file_(std::move(file)) {}
  const std::filesystem::path* index_;
  store_conn::Conn conn_;
  std::optional<store_conn::FileStamp> file_;  // as it was taken; none when there was no file
  bool wrote_ = false;
};

}  // namespace jiv::chats
