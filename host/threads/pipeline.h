// Items through three stages, each on a thread of its own: read, tint,
// write, handed over through bounded channels, so that the copies to and
// from the system overlap the work and what is in flight stays bounded.
// Pictures strip by strip, streams and video frame by frame go through it.
//
// One teardown for all of them: on the first error every channel is closed,
// every thread joined, and that error thrown as it was (its type kept). The
// stages name nothing; the job adds the file names.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/threads/channel.h"

namespace morvane {

template <typename Item>
struct Stages {
  // Hands the items to `emit` in order and returns at the end; emit says
  // false once the pipeline has stopped, and read should then return.
  std::function<void(const std::function<bool(Item)> &emit)> read;
  std::function<void(Item &)> tint;   // on the calling thread
  std::function<void(Item &)> write;  // in the order the items were read
  std::function<void()> stop;         // optional: called on the first error
};

// Where the system has no thread to spare, the stages take turns on the
// calling thread: each item is tinted and written as soon as it is read.
template <typename Item>
void run_pipeline(const Stages<Item> &stages, size_t depth) {
  Channel<Item> read_items(depth), tinted_items(depth);
  std::mutex mutex;
  std::exception_ptr first;
  auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(mutex);
      if (first) return;
      first = error;
    }
    read_items.close();
    tinted_items.close();
    if (stages.stop) stages.stop();
  };
  // The stages wait for both threads to exist, so that neither has started
  // on the input when the other cannot be made.
  std::promise<bool> go;
  const std::shared_future<bool> started = go.get_future().share();
  auto reading = [&] {
    if (!started.get()) return;
    try {
      stages.read([&](Item item) { return read_items.push(std::move(item)); });
    } catch (...) {
      fail(std::current_exception());
    }
    read_items.close();
  };
  auto writing = [&] {
    if (!started.get()) return;
    try {
      while (std::optional<Item> item = tinted_items.take()) stages.write(*item);
    } catch (...) {
      fail(std::current_exception());
    }
  };
  std::thread reader, writer;
  try {
    reader = std::thread(reading);
    writer = std::thread(writing);
  } catch (const std::system_error &) {
    go.set_value(false);
    if (reader.joinable()) reader.join();
    stages.read([&](Item item) {
      stages.tint(item);
      stages.write(item);
      return true;
    });
    return;
  }
  go.set_value(true);
  try {
    while (std::optional<Item> item = read_items.take()) {
      stages.tint(*item);
      if (!tinted_items.push(std::move(*item))) break;
    }
  } catch (...) {
    fail(std::current_exception());
  }
  tinted_items.close();
  reader.join();
  writer.join();
  if (first) std::rethrow_exception(first);
}

// The same over a fixed set of items, reused, so that their buffers are
// made once: `fill` reads into an item and says false at the end; what is
// in flight is bounded by the items' number.
template <typename T>
void run_pipeline(std::vector<std::unique_ptr<T>> items, const std::function<bool(T &)> &fill,
                  const std::function<void(T &)> &tint, const std::function<void(T &)> &write) {
  using Ptr = std::unique_ptr<T>;
  Channel<Ptr> free_items(items.size());
  const size_t depth = std::max<size_t>(1, items.size() / 3);  // items between two stages
  for (Ptr &item : items) free_items.push(std::move(item));
  Stages<Ptr> stages;
  stages.read = [&](const std::function<bool(Ptr)> &emit) {
    for (Ptr p; (p = free_items.pop());)
      if (!fill(*p) || !emit(std::move(p))) return;
  };
  stages.tint = [&](Ptr &p) { tint(*p); };
  stages.write = [&](Ptr &p) {
    write(*p);
    free_items.push(std::move(p));
  };
  stages.stop = [&] { free_items.close(); };
  run_pipeline(stages, depth);
}

}  // namespace morvane
