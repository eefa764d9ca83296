#pragma once
// Runs a function on a thread with a small stack, so that a test sees a recursion that the
// default stack of 8 MiB would hide: too deep a recursion ends the test program.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace campus::testing {

// Whether f could be run (and was run to its end) on a thread with stackBytes of stack.
inline bool onSmallStack(std::size_t stackBytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          (*static_cast<const std::function<void()>*>(p))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&f));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return false;
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace campus::testing
