#include "common/fork_safe_mutex.hpp"

#include <pthread.h>

namespace quorlib::threads {
namespace {

std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::mutex& repair_mutex() {
  static std::mutex m;
  return m;
}

// The repair mutex is held across fork, so that the child never inherits it
// locked by a thread that does not exist there; the child then counts one
// more generation, which every ForkSafeMutex notices on its next lock.
void lock_before_fork() { repair_mutex().lock(); }
void unlock_in_parent() { repair_mutex().unlock(); }
void reset_in_child() {
  generation_counter().fetch_add(1, std::memory_order_relaxed);
  repair_mutex().unlock();
}

void register_fork_handlers() {
  static const bool registered = [] {
    pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child);
    return true;
  }();
  (void)registered;
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  register_fork_handlers();
  return generation_counter().load(std::memory_order_relaxed);
}

std::mutex& fork_repair_mutex() noexcept { return repair_mutex(); }

}  // namespace quorlib::threads
