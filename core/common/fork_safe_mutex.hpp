// A mutex that stays usable in a child process created by fork.
//
// fork copies a mutex in whatever state it had, so a child whose parent had
// another thread inside a locked section inherits a mutex that no thread of
// its own will ever release. Each ForkSafeMutex remembers the fork generation
// it was made in; the first lock in a later generation replaces the inherited
// mutex by a fresh one (the old one is left alone: destroying a locked mutex
// is undefined) and reports, through take_fork_reset, that the state it guards
// may have been left half-changed by a thread that is gone.
//
// This is the core's one answer to fork: everything that must keep working
// in a child (the thread pool's slot, the ZIP readers, the decoders) guards
// its state with a ForkSafeMutex. The generation is counted by handlers that
// the first ForkSafeMutex registers with pthread_atfork.
//
// A ForkHeldMutex is the other kind: fork waits for it. The same handlers
// take it before a fork and release it in the parent and in the child, so no
// thread is inside its section when the process is copied. It guards calls
// into a library whose own locks a fork would copy held (PROJ's database
// cache, say): the child then never inherits them from a thread that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quorlib::threads {

// 0 in a process that no fork created (as far as this library saw), and one
// more than its parent's value in a child of fork.
std::uint64_t fork_generation() noexcept;
// Serialises the repairs after a fork; the fork handlers keep it free in
// every child.
std::mutex& fork_repair_mutex() noexcept;

class ForkSafeMutex {
 public:
  ForkSafeMutex() : generation_(fork_generation()) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { current().lock(); }
  void unlock() { mutex_->unlock(); }

  // True once after the mutex was replaced in a forked child; call it with
  // the mutex held.
  bool take_fork_reset() noexcept { return std::exchange(reset_, false); }

 private:
  std::mutex& current() {
    const std::uint64_t now = fork_generation();
    if (generation_.load(std::memory_order_acquire) != now) {
      const std::lock_guard<std::mutex> repair(fork_repair_mutex());
      if (generation_.load(std::memory_order_relaxed) != now) {
        // Possibly held by a thread that does not exist in this process:
        // neither unlocked nor destroyed, only forgotten.
        [[maybe_unused]] std::mutex* inherited = mutex_.release();
        mutex_ = std::make_unique<std::mutex>();
        reset_ = true;
        generation_.store(now, std::memory_order_release);
      }
    }
    return *mutex_;
  }

  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::atomic<std::uint64_t> generation_;
  bool reset_ = false;  // guarded by *mutex_
};

// Taken by the fork handlers before every fork and released after it in the
// parent and the child. Only for objects that live as long as the process
// (a function-local static): it registers itself and is never unregistered.
// A section under it must not wait for anything a forking thread may hold
// (the interpreter's lock, another ForkHeldMutex taken after it).
class ForkHeldMutex {
 public:
  ForkHeldMutex();
  ForkHeldMutex(const ForkHeldMutex&) = delete;
  ForkHeldMutex& operator=(const ForkHeldMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace quorlib::threads
