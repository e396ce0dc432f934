/*
 * Keeps a per-thread pointer to the host whose callback is running; each callback wrapper sets it
 * through a Scope, whose destructor puts the earlier host back even when an exception leaves.
 */
#include "host/plugin/host_record.h"

#include <stdexcept>

namespace morvane {
namespace {

thread_local HostRecord *inside = nullptr;

}  // namespace

HostRecord::HostRecord(const FILTER &descriptor) : record(descriptor) {
  // Needs the record already copied, since the start values are read through its pointers.
  reset_controls();
  record.track_values = track.data();
  record.check_values = check.data();
  record.host_funcs = &funcs;
}

void HostRecord::reset_controls() {
  for (size_t i = 0; i < track.size(); i++) track[i] = record.track_default[i];
  for (size_t i = 0; i < check.size(); i++) check[i] = record.check_default[i];
}

HostRecord::Scope::Scope(HostRecord &host) : previous_(inside) { inside = &host; }
HostRecord::Scope::~Scope() { inside = previous_; }

HostRecord &HostRecord::current_record() {
  if (!inside) throw std::logic_error("a host service was called outside any callback");
  return *inside;
}

int32_t HostRecord::proc(FILTER_PROC_INFO &info) {
  Scope scope(*this);
  return record.func_proc(&record, &info);
}

int32_t HostRecord::update(int32_t code) {
  Scope scope(*this);
  return record.func_update(&record, code);
}

int32_t HostRecord::init() {
  Scope scope(*this);
  // An empty slot yields 1; proc and update make no such test, so their slots must be filled.
  return record.func_init ? record.func_init(&record) : 1;
}

int32_t HostRecord::exit() {
  Scope scope(*this);
  return record.func_exit ? record.func_exit(&record) : 1;
}

}  // namespace morvane
