// The system resolver behind the relay server's name: results come back on the main queue, and a
// resolver that is gone delivers nothing. Only address literals are looked up, so no query leaves
// the machine.
#include "app/relay_resolver.h"

#include <gtest/gtest.h>

#include "platform/linux/asio_queue.h"

namespace zarn::app {
namespace {

using platform::linux_impl::AsioQueue;

TEST(SystemRelayResolver, AnswersOnTheMainQueueAndNotAfterItIsGone) {
  AsioQueue queue;
  std::vector<std::optional<std::string>> answers;
  {
    SystemRelayResolver resolver(queue);
    resolver.resolve("127.0.0.5", [&](std::optional<std::string> a) {
      answers.push_back(std::move(a));
      queue.stop();
    });
    {
      auto cap = queue.startTimer(platform::seconds(10), [&] { queue.stop(); });
      queue.run();
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "127.0.0.5");

    // Gone before its answer is handled: the answer is dropped.
    resolver.resolve("127.0.0.6", [&](std::optional<std::string> a) { answers.push_back(std::move(a)); });
  }
  // The resolver joined its lookup on the way out; what it posted finds nobody.
  auto cap = queue.startTimer(platform::seconds(0.1), [&] { queue.stop(); });
  queue.run();
  EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace zarn::app
