#include "util/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>

#include "profile.h"

namespace dovex {
namespace {

bool is_ignored(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

// On the way out a process no longer lets SIGUSR1 (from a failing
// relative) in; the current release ignores SIGUSR2 too, the earlier one
// has no use for it and leaves it alone.
TEST(SignalsTest, ExitPathIgnoresTheReleasesOwnSignals) {
  const int touched[] = {SIGUSR1, SIGUSR2, SIGINT, SIGPIPE, SIGHUP, SIGTERM};
  struct sigaction old[std::size(touched)] = {};
  for (size_t i = 0; i < std::size(touched); ++i)
    sigaction(touched[i], nullptr, &old[i]);
  install_signal_handlers();
  EXPECT_FALSE(is_ignored(SIGUSR2));
  ignore_exit_signals();
  EXPECT_TRUE(is_ignored(SIGUSR1));
  EXPECT_EQ(is_ignored(SIGUSR2), !profile.earlier_release);
  for (size_t i = 0; i < std::size(touched); ++i)
    sigaction(touched[i], &old[i], nullptr);
  signals_reset_for_tests();
}

}  // namespace
}  // namespace dovex
