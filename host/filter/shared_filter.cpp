/*
 * Lends each call a FilterHost from a free list, makes one when the list is empty, and takes it
 * back when the Call ends. The mutex covers the list alone, so loading a plug-in or moving
 * controls holds up no other call.
 */
#include "host/filter/shared_filter.h"

#include <utility>

namespace morvane {

TintSetting start_setting(const FILTER &descriptor) {
  return {nullptr, {descriptor.track_default[0], descriptor.track_default[1], descriptor.track_default[2]}};
}

void set_tint(FilterHost &host, const TintSetting &setting) {
  if (setting.preset)
    host.choose_preset(setting.preset->check_box);
  else
    host.set_rgb(setting.rgb[0], setting.rgb[1], setting.rgb[2]);
}

SharedFilter::SharedFilter(std::string plugin_path, std::shared_ptr<SharedBands> bands)
    : plugin_(std::move(plugin_path)), bands_(std::move(bands)) {
  auto first = std::make_unique<Slot>(plugin_);
  descriptor_ = first->host.descriptor();
  first->set = start_setting(descriptor_);
  first->host.set_rgb(first->set.rgb[0], first->set.rgb[1], first->set.rgb[2]);
  free_.push_back(std::move(first));
}

SharedFilter::~SharedFilter() = default;

SharedFilter::Call SharedFilter::call(const TintSetting &setting) {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      slot = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!slot) {
    slot = std::make_unique<Slot>(plugin_);
    // A new host starts from the same colour as the first one, so a preset chosen next meets the
    // same controls on either.
    slot->set = start_setting(descriptor_);
    set_tint(slot->host, slot->set);
  }
  // The slot remembers its last setting; an equal one sends no change code.
  if (!(slot->set == setting)) {
    set_tint(slot->host, setting);
    slot->set = setting;
  }
  return Call(*this, std::move(slot));
}

void SharedFilter::give_back(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(slot));
}

SharedFilter::Call::Call(SharedFilter &owner, std::unique_ptr<Slot> slot)
    : owner_(&owner), slot_(std::move(slot)), lease_(*owner.bands_, slot_->alone) {
  // Set anew for each call, since a reused host still points at the bands of its previous one.
  slot_->host.use_bands(lease_.bands());
}

SharedFilter::Call::~Call() { owner_->give_back(std::move(slot_)); }

}  // namespace morvane
