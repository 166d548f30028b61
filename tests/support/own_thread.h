// Releasing an owner of a thread on that very thread: checked builds (Debug, sanitizers, thread
// checks) must stop with a message naming the owner; the others must carry on.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace pandrel::testing {

#if !defined(NDEBUG) || defined(PANDREL_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

// Lets go of `owner` inside work that `post(owner, work)` runs on the owner's thread, and waits for
// that work to end.
template <class Owner, class Post>
void ReleaseOnItsOwnThread(std::unique_ptr<Owner> owner, Post post, const std::string& name) {
  const auto release = [&] {
    auto released = std::make_shared<std::promise<void>>();
    auto done = released->get_future();
    post(*owner, [&owner, released] {
      owner.reset();
      released->set_value();
    });
    done.wait();
  };
  if constexpr (kThreadChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(release(), name + " was released on its own thread");
  } else {
    release();
    EXPECT_FALSE(owner);
  }
}

}  // namespace pandrel::testing
