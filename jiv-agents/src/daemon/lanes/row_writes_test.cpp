/*
 * Checks how queued registry writes are batched, ordered and reported, against a real registry.
 * Queue seeds four rows and builds writes that log their own progress; Gate holds the first write
 * inside its transaction so that the later ones pile up behind it. Each test must drain before
 * reading the logs, since the writer runs on another thread and its callbacks point into the
 * Queue.
 */
#include "daemon/lanes/row_writes.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "daemon/context/registry_access.h"
#include "home/paths/paths.h"
#include "registry/state/registry_store.h"

namespace jiv::lanes {
namespace {

using namespace std::chrono_literals;

struct Queue {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  std::mutex mu;
  std::vector<std::string> made, followed;

  Queue() {
    // The rows are seeded in one transaction of their own, before a test takes its starting
    // revision.
    EXPECT_OK(daemon::update_registry_offloaded(home.registry_json(), [](state::Registry& reg) {
      for (const char* n : {"a", "b", "c", "d"}) {
        auto e = state::RegistryEntry::make(std::string("thr-") + n, state::Lineage{});
        e.name = n;
        e.harness = "codex";
        e.harness_session_id = std::string("thr-") + n;
        reg.agents.push_back(e);
      }
    }));
  }
  int64_t revision() {
    auto v = registry_store::read_versioned(home.registry_json());
    EXPECT_TRUE(v.has_value());
    return v ? v->revision : -1;
  }
  // A write that stamps `name`'s row and notes that it was made and followed.
  row_writes::Write stamp(const std::string& name, std::function<void()> inside = {}) {
    return {[this, name, inside](state::Registry& reg) {
              // Runs before the row and the log are touched, so a throw here leaves neither
              // changed by this write.
              if (inside) inside();
              if (auto* row = reg.find_mut(name)) row->model = "stamped";
              std::lock_guard<std::mutex> lock(mu);
              made.push_back(name);
            },
            [this, name](bool committed) {
              std::lock_guard<std::mutex> lock(mu);
              followed.push_back(name + (committed ? "+" : "-"));
            }};
  }
  std::optional<std::string> model_of(const std::string& name) {
    auto reg = daemon::load_registry_asserted(home.registry_json());
    if (!reg || !reg->find_mut(name)) {
      ADD_FAILURE() << "no row " << name;
      return std::nullopt;
    }
    // nullopt means an unstamped row here; a missing row has already been reported as a failure.
    return reg->find_mut(name)->model;
  }
};

// Holds the first write's transaction open until the rest are queued behind it.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> open = release.get_future().share();
  std::function<void()> inside() {
    return [this] {
      // A promise can be set only once, so a gated write must not be retried; being alone in its
      // batch, it is not.
      entered.set_value();
      open.wait();
    };
  }
};

TEST(RowWrites, writes_queued_during_a_transaction_go_together_into_the_next_in_order) {
  Queue q;
  const int64_t before = q.revision();
  Gate gate;
  row_writes::enqueue(q.home.registry_json(), q.stamp("a", gate.inside()));
  // Without this wait the writer might take "b" into the same batch as "a", and the revision would
  // rise by less than 2.
  gate.entered.get_future().wait();
  for (const char* n : {"b", "c", "d"}) row_writes::enqueue(q.home.registry_json(), q.stamp(n));
  gate.release.set_value();
  ASSERT_TRUE(row_writes::drain(60s));
  EXPECT_EQ(q.revision() - before, 2);  // the held one, then the three together
  EXPECT_EQ(q.made, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(q.followed, (std::vector<std::string>{"a+", "b+", "c+", "d+"}));
  for (const char* n : {"a", "b", "c", "d"}) EXPECT_EQ(q.model_of(n), "stamped") << n;
}

// The writer first tries b, c and d together, "c" throws, and b and d are made again without it.
TEST(RowWrites, a_change_that_throws_fails_alone_and_the_rest_of_its_batch_is_made) {
  Queue q;
  Gate gate;
  row_writes::enqueue(q.home.registry_json(), q.stamp("a", gate.inside()));
  gate.entered.get_future().wait();
  row_writes::enqueue(q.home.registry_json(), q.stamp("b"));
  row_writes::enqueue(q.home.registry_json(), q.stamp("c", [] { throw std::runtime_error("bad change"); }));
  row_writes::enqueue(q.home.registry_json(), q.stamp("d"));
  gate.release.set_value();
  ASSERT_TRUE(row_writes::drain(60s));
  // `made` is not compared here: "b" ran in the failed attempt and again in the retry, so it is
  // logged twice, while each write is followed once.
  EXPECT_EQ(q.followed, (std::vector<std::string>{"a+", "b+", "c-", "d+"}));
  EXPECT_EQ(q.model_of("b"), "stamped");
  EXPECT_EQ(q.model_of("c"), std::nullopt);
  EXPECT_EQ(q.model_of("d"), "stamped");
}

}  // namespace
}  // namespace jiv::lanes
