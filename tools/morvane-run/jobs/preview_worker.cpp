#include "jobs/preview_worker.h"

#include <system_error>

#include "host/filter/filter_host.h"

namespace morvane {

PreviewWorker::PreviewWorker(std::string plugin, int threads, FilterHost &fallback)
    : plugin_(std::move(plugin)), threads_(threads), fallback_(fallback) {}

PreviewWorker::~PreviewWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// The host is made here and then belongs to the thread alone.
bool PreviewWorker::start() {
  if (tried_) return thread_.joinable();
  tried_ = true;
  try {
    bands_ = std::make_unique<Bands>(threads_);
    host_ = std::make_unique<FilterHost>(plugin_, *bands_);
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::exception &) {  // std::system_error, or the plug-in not loaded again
    host_.reset();
    bands_.reset();
    return false;
  }
}

void PreviewWorker::post(Work work) {
  if (!start()) {
    work(fallback_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void PreviewWorker::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work(*host_);
    } catch (const std::exception &) {  // each piece of work answers its own errors; this one had none to give
    }
  }
}

}  // namespace morvane
