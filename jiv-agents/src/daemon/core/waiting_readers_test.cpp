#include "daemon/core/waiting_readers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace jiv::daemon {
namespace {

// One connection: the daemon's end is watched by a limit, the peer's end tells
// whether it was cut off.
struct Conn {
  int mine = -1, peer = -1;
  std::shared_ptr<IoLimit> limit = std::make_shared<IoLimit>();
  Conn() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine = fds[0];
    peer = fds[1];
    limit->fd = mine;
  }
  ~Conn() {
    ::close(mine);
    ::close(peer);
  }
  bool cut() const {
    pollfd p{peer, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
  }
};

TEST(WaitingReaders, PastTheCapTheLongestWaitingIsCutOff) {
  WaitingReaders waiting(3, 1000);
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<Conn>());
    keys.push_back(waiting.add(conns.back()->limit));
  }
  for (auto& c : conns) EXPECT_FALSE(c->cut());
  // The oldest has left already: the next oldest makes room, not the one that left.
  conns[0]->limit->end();
  waiting.remove(keys[0]);
  conns.push_back(std::make_unique<Conn>());
  waiting.add(conns.back()->limit);
  EXPECT_EQ(waiting.size(), 3u);
  for (auto& c : conns) EXPECT_FALSE(c->cut());
  conns.push_back(std::make_unique<Conn>());
  waiting.add(conns.back()->limit);
  EXPECT_EQ(waiting.size(), 3u);
  std::vector<bool> cut;
  for (auto& c : conns) cut.push_back(c->cut());
  EXPECT_EQ(cut, (std::vector<bool>{false, true, false, false, false}));
  // When descriptors run out the oldest still waiting goes, until none waits.
  EXPECT_TRUE(waiting.cut_oldest());
  EXPECT_TRUE(conns[2]->cut());
  EXPECT_FALSE(conns[3]->cut());
  EXPECT_TRUE(waiting.cut_oldest());
  EXPECT_TRUE(waiting.cut_oldest());
  EXPECT_FALSE(waiting.cut_oldest());
  EXPECT_EQ(waiting.size(), 0u);
}

TEST(WaitingReaders, PastTheByteBudgetTheOldestOthersAreCutOff) {
  WaitingReaders waiting(10, 100);
  Conn a, b, c;
  uint64_t ka = waiting.add(a.limit), kb = waiting.add(b.limit), kc = waiting.add(c.limit);
  waiting.hold(ka, 40);
  waiting.hold(kb, 40);
  waiting.hold(kc, 10);
  EXPECT_FALSE(a.cut() || b.cut() || c.cut());
  // The newest grows past the budget: the oldest makes room, and only as many as needed.
  waiting.hold(kc, 40);
  EXPECT_TRUE(a.cut());
  EXPECT_FALSE(b.cut() || c.cut());
  // A read that ended gives its bytes back.
  b.limit->end();
  waiting.remove(kb);
  waiting.hold(kc, 100);
  EXPECT_FALSE(c.cut());
  // The one that grows is never cut for its own size.
  Conn d;
  uint64_t kd = waiting.add(d.limit);
  waiting.hold(kd, 10);
  EXPECT_TRUE(c.cut());
  EXPECT_FALSE(d.cut());
  EXPECT_EQ(waiting.size(), 1u);
}

TEST(WaitingReaders, AReadThatEndedIsNeverCut) {
  WaitingReaders waiting(1, 1000);
  Conn done, next;
  waiting.add(done.limit);
  done.limit->end();  // its frame arrived; it is being answered
  waiting.add(next.limit);
  EXPECT_FALSE(done.cut());
  EXPECT_FALSE(next.cut());
}

}  // namespace
}  // namespace jiv::daemon
