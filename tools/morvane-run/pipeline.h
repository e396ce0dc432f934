// Items through three stages, each on a thread of its own: read, tint,
// write. The items are reused, so what is in flight is bounded by their number.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.h"

namespace morvane {

// The first error of the stages, with the name it belongs to.
class FirstError {
 public:
  void set(const std::string &where, const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = named(where, e);
  }
  void rethrow() {
    std::lock_guard lock(mutex_);
    if (message_) throw std::runtime_error(*message_);
  }
  static std::string named(const std::string &where, const std::exception &e) {
    return where.empty() ? std::string(e.what()) : where + ": " + e.what();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;
};

// `read` fills an item and says false at the end; `tint` runs on the calling
// thread; `write` takes the items in the order they were read. The reader's
// errors are named by `read_name` (the others name themselves); the first
// error stops every stage and is thrown. Where the system has no threads to
// spare, the stages take turns on the calling thread.
template <typename Item>
void run_pipeline(std::vector<std::unique_ptr<Item>> items, const std::function<bool(Item &)> &read,
                  const std::function<void(Item &)> &tint, const std::function<void(Item &)> &write,
                  const std::string &read_name) {
  using Ptr = std::unique_ptr<Item>;
  const size_t depth = std::max<size_t>(1, items.size() / 3);  // items between two stages
  Channel<Ptr> free_items(items.size()), read_items(depth), tinted_items(depth);
  for (Ptr &item : items) free_items.push(std::move(item));
  FirstError error;
  auto stop_all = [&] {
    free_items.close();
    read_items.close();
    tinted_items.close();
  };
  // The stages wait for both threads to exist, so that neither has started
  // on the input when the other cannot be made.
  std::promise<bool> go;
  const std::shared_future<bool> started = go.get_future().share();
  auto reading = [&] {
    if (!started.get()) return;
    try {
      for (Ptr p; (p = free_items.pop());)
        if (!read(*p) || !read_items.push(std::move(p))) break;
    } catch (const std::exception &e) {
      error.set(read_name, e);
      stop_all();
    }
    read_items.close();
  };
  auto writing = [&] {
    if (!started.get()) return;
    try {
      for (Ptr p; (p = tinted_items.pop());) {
        write(*p);
        free_items.push(std::move(p));
      }
    } catch (const std::exception &e) {
      error.set("", e);
      stop_all();
    }
  };
  std::thread reader, writer;
  try {
    reader = std::thread(reading);
    writer = std::thread(writing);
  } catch (const std::system_error &) {
    go.set_value(false);
    if (reader.joinable()) reader.join();
    Ptr p = free_items.pop();
    for (;;) {
      bool more;
      try {
        more = read(*p);
      } catch (const std::exception &e) {
        throw std::runtime_error(FirstError::named(read_name, e));
      }
      if (!more) return;
      tint(*p);
      write(*p);
    }
  }
  go.set_value(true);
  try {
    for (Ptr p; (p = read_items.pop());) {
      tint(*p);
      if (!tinted_items.push(std::move(p))) break;
    }
  } catch (const std::exception &e) {
    error.set("", e);
    stop_all();
  }
  tinted_items.close();
  reader.join();
  writer.join();
  error.rethrow();
}

}  // namespace morvane
