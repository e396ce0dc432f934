// The host's side of one plug-in record, as the host application keeps it:
// a FILTER record copied from the descriptor, with the track and check arrays
// (from the start values) and HOST_FUNCS filled in, and the callbacks called
// through it. The command-line host and the tests' stand-in host are built on
// it.
//
// The host services receive no context of their own (refresh_window gets the
// record, the others not even that), so the host that is inside a callback on
// this thread answers them: a Scope marks it for the length of the call,
// restoring the previous one after, so that nested calls come out right.
#pragma once

#include <array>
#include <cstdint>

#include "host.h"

namespace morvane {

class HostRecord {
 public:
  // The descriptor must have 3 track bars and 7 check boxes.
  explicit HostRecord(const FILTER &descriptor);
  HostRecord(const HostRecord &) = delete;
  HostRecord &operator=(const HostRecord &) = delete;

  // The plug-in's callbacks, called through the record with this host
  // answering the services. init and exit call nothing when the slot is empty.
  int32_t proc(FILTER_PROC_INFO &info);
  int32_t update(int32_t code);
  int32_t init();
  int32_t exit();

  // The track and check values back at the descriptor's start values, as
  // the host's reset puts them: stored only, since no control moved.
  void reset_controls();

  FILTER record{};
  std::array<int32_t, 3> track{};
  std::array<int32_t, 7> check{};
  HOST_FUNCS funcs{};

  // Marks this host as the one inside a callback on this thread.
  class Scope {
   public:
    explicit Scope(HostRecord &host);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    HostRecord *previous_;
  };

 protected:
  // The host inside a callback on this thread; a service called outside any
  // callback is the plug-in's fault: std::logic_error. The derived host casts
  // it to its own type.
  static HostRecord &current_record();
};

}  // namespace morvane
