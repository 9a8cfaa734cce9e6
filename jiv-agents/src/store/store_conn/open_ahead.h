#pragma once
// Opening stores while the caller waits on something else.

#include <filesystem>
#include <thread>
#include <vector>

#include "store/store_conn/store_conn.h"

namespace jiv::store_conn {

/// Opens write connections to stores that already exist, as open_write opens
/// them, on a thread of its own while the caller goes on (waiting for a child,
/// say), and hands them to the caller's KeepOpen scope at join: the caller's
/// next open_write (or take_idle) of such a store takes the connection, and
/// the open's own cost (the schema read, the rebuild of a WAL's index) was
/// paid meanwhile. A missing store is not created; one the door refuses or
/// fails to open is left for the caller's own open to meet.
class OpenAhead {
 public:
  explicit OpenAhead(std::vector<std::filesystem::path> stores);
  /// Joins, as join() does.
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  /// Waits for the opens and drops the connections on this thread: inside a
  /// KeepOpen scope they are kept there, outside one they close.
  void join();

 private:
  std::vector<Conn> opened_;
  std::thread thread_;
};

}  // namespace jiv::store_conn
