/*
 * Forks a child that lowers its own soft limit and has it raised to the hard one again, checking
 * that the spare count grows by the same amount. The child reports through its exit code, 10 to 14
 * for the step that failed, because a gtest failure recorded there would stay in the child's
 * memory.
 */
#include "platform/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace zarn::platform {
namespace {

// In a child process, so that this one's limits stay as they were.
TEST(Descriptors, TheSoftLimitRisesToTheHardOneAndTheSpareCountFollows) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? 4096 : limit.rlim_max;
    limit.rlim_cur = std::min<rlim_t>(64, hard);
    limit.rlim_max = hard;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    const auto before = spareDescriptors();
    const auto raised = raiseDescriptorLimit();
    if (!raised || raised->before != limit.rlim_cur || raised->after != hard) _exit(11);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != hard) _exit(12);
    const auto after = spareDescriptors();
    // With a hard limit of 4096 the count must grow by 4096 - 64 = 4032.
    if (!before || !after || *after - *before != hard - std::min<rlim_t>(64, hard)) _exit(13);
    // Raised already: nothing changes.
    const auto again = raiseDescriptorLimit();
    if (!again || again->before != hard || again->after != hard) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zarn::platform
