#include "graph/store/internal/spare_rows.h"

#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/model/model.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace jiv::graph_store::spare_rows {

namespace {

// Fewer rows than this cost too little to free to be worth keeping.
constexpr size_t kWorthKeeping = 256;

// Below this many rows a thread's start costs more than the freeing it saves.
constexpr size_t kWorthAThread = 1000;

// Frees what `held` holds on a thread of its own: the caller need not wait
// for it. When no thread can be had, it is freed here.
template <class Held>
void free_beside(Held held) {
  try {
    std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task that held the rows has freed them here.
  }
}

using Slot = internal::SpareRows;

Slot& slot() { return internal::spare_rows(); }

}  // namespace

// A whole graph's worth goes to a thread of its own; a small set costs less
// to free than a thread's start.
void let_go(Rows&& rows) {
  if (rows.size() < kWorthAThread) {
    Rows().swap(rows);
    return;
  }
  free_beside(std::make_unique<Rows>(std::move(rows)));
}

void let_go(std::vector<std::unique_ptr<backlog::model::Node>>&& nodes) {
  if (nodes.size() < kWorthAThread) {
    std::vector<std::unique_ptr<backlog::model::Node>>().swap(nodes);
    return;
  }
  free_beside(std::make_unique<std::vector<std::unique_ptr<backlog::model::Node>>>(std::move(nodes)));
}

void let_go(std::shared_ptr<const Rows>&& rows) {
  // Held elsewhere too (the process's copy of the export): only this hold goes.
  if (!rows || rows.use_count() > 1 || rows->size() < kWorthAThread) {
    rows.reset();
    return;
  }
  free_beside(std::move(rows));
}

void let_go(std::shared_ptr<const PriorStatuses>&& prior) {
  if (!prior || prior.use_count() > 1 || prior->rows.size() < kWorthAThread) {
    prior.reset();
    return;
  }
  free_beside(std::move(prior));
}

void keep(Rows&& rows) {
  if (rows.size() >= kWorthKeeping) {
    Slot& s = slot();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.rows.empty()) {
      s.rows = std::move(rows);
      return;
    }
  }
  let_go(std::move(rows));
}

Rows take() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return std::move(s.rows);
}

void clear() { let_go(take()); }

namespace {

// The object case of `assign`, with `src`'s k-th member in the new layout at `nth(k)`.
template <class Nth>
void assign_object(Json& dst, const Json::object_t& from, size_t room, const Nth& nth) {
  if (!dst.is_object()) dst = Json::object();
  auto& to = dst.get_ref<Json::object_t&>();
  const size_t count = from.size();
  bool aligned = to.size() == count;
  for (size_t k = 0; aligned && k < count; ++k)
    aligned = (to.begin() + static_cast<std::ptrdiff_t>(k))->first == nth(k).first;
  if (aligned) {
    to.reserve(count + room);
    for (size_t k = 0; k < count; ++k) assign((to.begin() + static_cast<std::ptrdiff_t>(k))->second, nth(k).second);
    return;
  }
  // The keys cannot be assigned over, so the members are laid out anew,
  // each value taken from the old member of its key when there is one,
  // found through a small table of the old keys' hashes. A value taken
  // twice (a key held twice) was left null by the first taking and is
  // assigned whole.
  Json::object_t out;
  out.reserve(count + room);
  const size_t n = to.size();
  constexpr size_t kTable = 256;  // slots; objects of up to half as many members use it
  std::array<std::uint8_t, kTable> table;
  const bool tabled = n < kTable / 2;
  // Member keys are short words: their length and three of their bytes
  // tell nearly all of them apart, and cost far less than a full hash.
  auto hash_of = [](const std::string& k) -> size_t {
    size_t len = k.size();
    if (len == 0) return 0;
    auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(k[i])); };
    return len * 151 + at(0) * 31 + at(len / 2) * 7 + at(len - 1);
  };
  if (tabled) {
    table.fill(0xff);
    for (size_t j = 0; j < n; ++j) {
      size_t h = hash_of((to.begin() + static_cast<std::ptrdiff_t>(j))->first) % kTable;
      while (table[h] != 0xff) h = (h + 1) % kTable;
      table[h] = static_cast<std::uint8_t>(j);
    }
  }
  auto old_of = [&](const std::string& key) -> Json* {
    if (tabled) {
      for (size_t h = hash_of(key) % kTable; table[h] != 0xff; h = (h + 1) % kTable) {
        auto& m = *(to.begin() + table[h]);
        if (m.first == key) return &m.second;
      }
      return nullptr;
    }
    for (auto& m : to)
      if (m.first == key) return &m.second;
    return nullptr;
  };
  for (size_t k = 0; k < count; ++k) {
    const auto& [key, value] = nth(k);
    Json* old = n ? old_of(key) : nullptr;
    if (!old) {
      out.emplace_back(key, value);
      continue;
    }
    out.emplace_back(key, std::move(*old));
    assign(out.back().second, value);
  }
  to = std::move(out);
}

}  // namespace

void assign_in_order(Json& dst, const Json& src, const std::uint32_t* places, size_t room) {
  if (!src.is_object()) return assign(dst, src, room);
  const auto& from = src.get_ref<const Json::object_t&>();
  assign_object(
      dst, from,
      room, [&](size_t k) -> const auto& { return *(from.begin() + static_cast<std::ptrdiff_t>(places[k])); });
}

void assign(Json& dst, const Json& src, size_t room) {
  switch (src.type()) {
    case Json::value_t::object: {
      const auto& from = src.get_ref<const Json::object_t&>();
      assign_object(
          dst, from, room, [&](size_t k) -> const auto& { return *(from.begin() + static_cast<std::ptrdiff_t>(k)); });
      return;
    }
    case Json::value_t::array: {
      const auto& from = src.get_ref<const Json::array_t&>();
      if (!dst.is_array()) dst = Json::array();
      auto& to = dst.get_ref<Json::array_t&>();
      to.resize(from.size());
      for (size_t i = 0; i < from.size(); ++i) assign(to[i], from[i]);
      return;
    }
    case Json::value_t::string:
      if (dst.is_string()) {
        dst.get_ref<std::string&>() = src.get_ref<const std::string&>();
        return;
      }
      dst = src;
      return;
    default:
      dst = src;
  }
}

}  // namespace jiv::graph_store::spare_rows
