#include "daemon/lanes/stream_client.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/rpc/client.h"
#include "os/fd/fd.h"
#include "protocol/wire/protocol.h"

namespace jiv::lanes {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

protocol::Json empty_params() { return protocol::Json::object(); }

std::optional<uint64_t> unsigned_at(const protocol::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

bool is_live_stream_thread(const fs::path& socket) {
  const auto deadline = Clock::now() + kStreamPingWait;
  auto fd = client::connect_unix(socket);
  if (!fd) return false;
  os_fd::Fd closer{*fd};
  if (!protocol::write_request(*fd, protocol::Request{1, "stream.ping", empty_params()}, deadline)) return false;
  auto r = protocol::read_response(*fd, deadline);
  return r && r->result && !r->error;
}

std::optional<bool> stream_worker_reports_child_alive(const fs::path& socket) {
  const auto deadline = Clock::now() + kStreamPingWait;
  auto fd = client::connect_unix(socket);
  if (!fd) return std::nullopt;
  os_fd::Fd closer{*fd};
  if (!protocol::write_request(*fd, protocol::Request{1, "stream.status", empty_params()}, deadline))
    return std::nullopt;
  auto r = protocol::read_response(*fd, deadline);
  if (!r) return std::nullopt;
  if (r->error || !r->result || !r->result->is_object()) return false;
  auto alive = r->result->find("child_alive");
  return alive != r->result->end() && alive->is_boolean() && alive->get<bool>();
}

void best_effort_worker_shutdown(const fs::path& socket) {
  auto fd = client::connect_unix(socket);
  if (!fd) return;
  os_fd::Fd closer{*fd};
  // The stream worker serves `stream.shutdown`; a method it does not know would
  // be answered with an error and leave the worker running.
  (void)protocol::write_request(*fd, protocol::Request{1, "stream.shutdown", empty_params()},
                                Clock::now() + std::chrono::seconds(5));
  (void)protocol::read_response(*fd, Clock::now() + std::chrono::seconds(30));
}

Result<StreamTurn, std::string> drive_stream_turn(const fs::path& socket, const std::string& text,
                                                  std::chrono::milliseconds budget,
                                                  std::optional<Clock::time_point> hard_stop) {
  const protocol::Deadline deadline = hard_stop;
  // A failed exchange names its own cause unless the hard stop ended it.
  auto failed = [](const std::string& what, const protocol::StreamError& e) -> std::string {
    return e.timed_out ? std::string(kDriveHung) : what + e.message();
  };
  auto fd = client::connect_unix(socket);
  if (!fd) return Err("target not live (worker unreachable): " + fd.error().message());
  os_fd::Fd closer{*fd};

  // The largest cursor brings back no frames, only where the new ones will start.
  protocol::Json probe = protocol::Json::object();
  probe["cursor"] = std::numeric_limits<uint64_t>::max();
  if (auto w = protocol::write_request(*fd, protocol::Request{0, "stream.read_frames", probe}, deadline); !w)
    return Err(failed("cursor probe send failed: ", w.error()));
  auto first = protocol::read_response(*fd, deadline);
  if (!first) return Err(failed("cursor probe recv failed: ", first.error()));
  std::optional<uint64_t> start = first->result && !first->error ? unsigned_at(*first->result, "next") : std::nullopt;
  if (!start) return Err(std::string("cursor probe returned no result"));
  uint64_t cursor = *start;

  protocol::Json turn = protocol::Json::object();
  turn["text"] = text;
  if (auto w = protocol::write_request(*fd, protocol::Request{1, "stream.write_turn", turn}, deadline); !w)
    return Err(failed("write_turn send failed: ", w.error()));
  auto ack = protocol::read_response(*fd, deadline);
  if (!ack) return Err(failed("no write_turn ack: ", ack.error()));
  if (ack->error) return Err("write_turn rejected: " + ack->error->text);

  const auto began = Clock::now();
  StreamTurn out;
  for (uint64_t id = 100;; ++id) {
    if (Clock::now() - began > budget) return Err(std::string("turn timed out before result"));
    if (hard_stop && Clock::now() >= *hard_stop) return Err(std::string(kDriveHung));
    protocol::Json read = protocol::Json::object();
    read["cursor"] = cursor;
    if (auto w = protocol::write_request(*fd, protocol::Request{id, "stream.read_frames", read}, deadline); !w)
      return Err(failed("read_frames send failed: ", w.error()));
    auto got = protocol::read_response(*fd, deadline);
    if (!got) return Err(failed("read_frames recv failed: ", got.error()));
    if (got->error || !got->result || !got->result->is_object()) return Err(std::string("read_frames returned no result"));
    const auto& res = *got->result;
    if (auto next = unsigned_at(res, "next")) cursor = *next;
    auto alive = res.find("child_alive");
    const bool dead = alive != res.end() && alive->is_boolean() && !alive->get<bool>();
    auto frames = res.find("frames");
    if (frames != res.end() && frames->is_array()) {
      for (const auto& f : *frames) {
        if (!f.is_object()) continue;
        auto kind = f.find("kind");
        if (kind == f.end() || !kind->is_string()) continue;
        const auto& k = kind->get_ref<const std::string&>();
        if (k == "assistant") {
          auto t = f.find("text");
          if (t != f.end() && t->is_string()) out.reply += t->get<std::string>();
        } else if (k == "user_echo") {
          out.receipt = true;
        } else if (k == "result") {
          if (out.reply.empty()) {
            auto r = f.find("result");
            if (r != f.end() && r->is_string()) out.reply = r->get<std::string>();
          }
          auto e = f.find("is_error");
          out.is_error = e != f.end() && e->is_boolean() && e->get<bool>();
          return out;
        }
      }
    }
    if (dead) return Err(std::string("target child exited before result (orphaned)"));
    std::this_thread::sleep_for(kStreamPollPeriod);
  }
}

}  // namespace jiv::lanes
