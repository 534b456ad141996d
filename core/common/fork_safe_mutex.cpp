#include "common/fork_safe_mutex.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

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

// The mutexes that fork waits for, in the order they were made: a fixed
// table of atomics, so that a registration never waits for a fork.
constexpr std::size_t kMaxHeld = 8;
std::array<std::atomic<ForkHeldMutex*>, kMaxHeld>& held_mutexes() {
  static std::array<std::atomic<ForkHeldMutex*>, kMaxHeld> held{};
  return held;
}
std::atomic<std::size_t>& held_count() {
  static std::atomic<std::size_t> n{0};
  return n;
}

// The held mutexes that the fork in progress took, in order: set under the
// repair mutex, read back before it is released.
struct Taken {
  std::array<ForkHeldMutex*, kMaxHeld> mutexes{};
  std::size_t count = 0;
};
Taken& taken_for_fork() {
  static Taken taken;
  return taken;
}

// Taken in the order made and released in reverse; a slot claimed but not
// yet filled by a racing registration is skipped (and so not released).
Taken lock_held() {
  Taken taken;
  const std::size_t n = std::min(held_count().load(std::memory_order_acquire), kMaxHeld);
  for (std::size_t i = 0; i < n; ++i)
    if (ForkHeldMutex* m = held_mutexes()[i].load(std::memory_order_acquire)) {
      m->lock();
      taken.mutexes[taken.count++] = m;
    }
  return taken;
}
void unlock_held(const Taken& taken) {
  for (std::size_t i = taken.count; i-- > 0;) taken.mutexes[i]->unlock();
}

// The held mutexes, then the repair mutex, are held across fork, so that the
// child never inherits one locked by a thread that does not exist there; the
// child then counts one more generation, which every ForkSafeMutex notices on
// its next lock.
void lock_before_fork() {
  const Taken taken = lock_held();
  repair_mutex().lock();
  taken_for_fork() = taken;
}
void unlock_in_parent() {
  const Taken taken = taken_for_fork();
  repair_mutex().unlock();
  unlock_held(taken);
}
void reset_in_child() {
  generation_counter().fetch_add(1, std::memory_order_relaxed);
  const Taken taken = taken_for_fork();
  repair_mutex().unlock();
  unlock_held(taken);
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

ForkHeldMutex::ForkHeldMutex() {
  register_fork_handlers();
  const std::size_t slot = held_count().fetch_add(1, std::memory_order_acq_rel);
  // A handful of process-wide sections use this; more is a programming error.
  if (slot >= kMaxHeld) std::abort();
  held_mutexes()[slot].store(this, std::memory_order_release);
}

}  // namespace quorlib::threads
