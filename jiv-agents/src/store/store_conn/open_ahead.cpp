#include "store/store_conn/open_ahead.h"

#include <system_error>
#include <utility>

namespace jiv::store_conn {

namespace fs = std::filesystem;

OpenAhead::OpenAhead(std::vector<fs::path> stores) {
  thread_ = std::thread([this, stores = std::move(stores)] {
    try {
      // Opened inside a scope, each connection is stamped with the file it
      // was opened on, and so goes idle into the scope it is dropped in.
      KeepOpen scope;
      for (const auto& store : stores) {
        std::error_code ec;
        if (!fs::is_regular_file(store, ec)) continue;
        if (auto c = open_write(store)) opened_.push_back(std::move(*c));
      }
    } catch (...) {
      // Opening ahead only saves time; what failed here the caller's own open meets.
    }
  });
}

OpenAhead::~OpenAhead() { join(); }

void OpenAhead::join() {
  if (thread_.joinable()) thread_.join();
  opened_.clear();
}

}  // namespace jiv::store_conn
