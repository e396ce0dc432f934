// The plug-in for a host that calls from threads of its own, perhaps several
// calls at once on one instance (GEGL's threads on one operation, MLT's
// slices of a frame on one frei0r instance): each call takes a FilterHost
// of its own, made on first need and kept for later calls, with the call's
// tint set on it as the host application sets it, and the shared pool's
// bands while no other call has them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "host/filter/filter_host.h"
#include "host/plugin/presets.h"
#include "host/threads/shared_bands.h"

namespace morvane {

// The tint as another host's parameters give it: a preset, or (preset
// null) the colour on R, G, B.
struct TintSetting {
  const Preset *preset = nullptr;
  std::array<int32_t, 3> rgb{};
  bool operator==(const TintSetting &) const = default;
};

// The plug-in's start state as a setting: its track bars' start values, no preset.
TintSetting start_setting(const FILTER &descriptor);

// Sets `setting` on the host's controls as a user would: a preset's check
// box ticked, or the track bars moved; the plug-in hears the change code.
void set_tint(FilterHost &host, const TintSetting &setting);

class SharedFilter {
 public:
  // Loads the plug-in for the first host; throws std::runtime_error when it
  // cannot be loaded or is not Morvane-shaped.
  SharedFilter(std::string plugin_path, std::shared_ptr<SharedBands> bands);
  ~SharedFilter();
  SharedFilter(const SharedFilter &) = delete;
  SharedFilter &operator=(const SharedFilter &) = delete;

  const FILTER &descriptor() const { return descriptor_; }

  class Call;
  // A host for this call, with `setting` on its controls. Any thread, any
  // number at once; throws std::runtime_error when a new host cannot be made.
  Call call(const TintSetting &setting);

 private:
  struct Slot {
    explicit Slot(const std::string &plugin) : host(plugin, alone) {}
    Bands alone{1};  // the bands while another call has the pool
    FilterHost host;
    TintSetting set;
    std::vector<YC_PIXEL> yc;
  };
  void give_back(std::unique_ptr<Slot> slot);

  std::string plugin_;
  std::shared_ptr<SharedBands> bands_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> free_;
  FILTER descriptor_;
};

class SharedFilter::Call {
 public:
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  FilterHost &host() { return slot_->host; }
  // Room for the call's YC pixels, kept with the host.
  std::vector<YC_PIXEL> &yc() { return slot_->yc; }

 private:
  friend class SharedFilter;
  Call(SharedFilter &owner, std::unique_ptr<Slot> slot);
  SharedFilter *owner_;
  std::unique_ptr<Slot> slot_;
  SharedBands::Lease lease_;
};

}  // namespace morvane
