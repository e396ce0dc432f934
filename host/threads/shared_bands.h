// One pool of bands for calls that come from several threads of a host at
// once (an adapter's instances, a host's own worker threads): one call at a
// time has the pool; a call that finds it taken works on its own thread, in
// one band, since the host is then already running several at once.
#pragma once

#include <mutex>

#include "host/threads/bands.h"

namespace morvane {

class SharedBands {
 public:
  explicit SharedBands(int threads) : pool_(threads) {}
  SharedBands(const SharedBands &) = delete;
  SharedBands &operator=(const SharedBands &) = delete;

  int size() const { return pool_.size(); }

  // The pool for as long as the lease lives, or `alone` when another call
  // has it. `alone` is the caller's, a pool of one thread.
  class Lease {
   public:
    Lease(SharedBands &shared, Bands &alone);
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    Bands &bands() const { return *bands_; }
    bool pooled() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    Bands *bands_;
  };

 private:
  std::mutex taken_;
  Bands pool_;
};

inline SharedBands::Lease::Lease(SharedBands &shared, Bands &alone)
    : lock_(shared.taken_, std::try_to_lock), bands_(lock_.owns_lock() ? &shared.pool_ : &alone) {}

}  // namespace morvane
