// The discovery exchange's records: the search probe, the announcements and the table of
// units found, bounded against floods; the scans (discovery_scan.cpp) and the service
// (discovery_service.cpp) build on them.
#include "qiro/discovery.hpp"

#include <algorithm>
#include <utility>

#include "qiro/exceptions.hpp"
#include "qiro/proto/qiro_management.pb.h"

namespace qiro {

// The MAC comes first, so a unit heard from several addresses is kept once. Without a MAC the
// address it announces is used, and the sender's address comes last.
std::string unit_key(const models::DiscoveredBridge& unit) {
  if (!unit.mac.empty()) return unit.mac;
  if (unit.ip && !unit.ip->empty()) return *unit.ip;
  return unit.from_ip;
}

// The limits are stored in the report itself, so the numbers enforced by store() and those shown
// in a warning are the same.
DiscoveredUnits::DiscoveredUnits(std::size_t per_sender_limit, std::size_t unit_limit) {
  report_.per_sender_limit = per_sender_limit;
  report_.unit_limit = unit_limit;
}

// Returns true when the unit was added or refreshed and false when a limit turned it away. The
// sender's limit is tested before the total, so a sender over its own limit is not counted in
// over_unit_limit.
bool DiscoveredUnits::store(models::DiscoveredBridge unit) {
  std::string key = unit_key(unit);
  auto found = index_.find(key);
  if (found != index_.end()) {
    // A known key is replaced in place before any limit is looked at, so a full list still takes
    // fresh data for its units and their order stays the same.
    records_[found->second] = std::move(unit);
    return true;
  }
  auto sender = per_sender_.find(unit.from_ip);
  const std::size_t from_sender = sender == per_sender_.end() ? 0 : sender->second;
  if (from_sender >= report_.per_sender_limit) {
    ++report_.ignored;
    note_flooding_sender(unit.from_ip);
    return false;
  }
  if (records_.size() >= report_.unit_limit) {
    ++report_.ignored;
    ++report_.over_unit_limit;
    return false;
  }
  if (sender == per_sender_.end()) {
    per_sender_.emplace(unit.from_ip, 1);
  } else {
    ++sender->second;
  }
  // The index takes the size before the push, which is the position the new record is about to
  // get.
  index_.emplace(std::move(key), records_.size());
  records_.push_back(std::move(unit));
  return true;
}

// Counts refused announcements per address for a bounded number of senders. Addresses that no
// longer fit in the list are only counted, once each.
void DiscoveredUnits::note_flooding_sender(const std::string& address) {
  for (FloodedSender& sender : report_.senders) {
    if (sender.address == address) {
      ++sender.ignored;
      return;
    }
  }
  if (report_.senders.size() < DISCOVERY_MAX_REPORTED_SENDERS) {
    report_.senders.push_back(FloodedSender{address, 1});
  } else {
    // Only a sender seen flooding for the first time is counted, and each is kept in
    // per_sender_ (it holds kept units), so the count cannot grow past the unit bound.
    auto& noted = per_sender_[address];
    // With a limit of 4, the first refusal finds 4, counts the sender and raises the entry to 5;
    // later refusals find 5 and count nothing. store() still refuses the sender, as 5 is also at
    // or above the limit.
    if (noted == report_.per_sender_limit) {
      ++report_.unlisted_senders;
      ++noted;  // marks it as counted
    }
  }
}

// The pointer refers to the stored record, which a later store() may overwrite or move; copy what
// must outlive that call.
const models::DiscoveredBridge* DiscoveredUnits::find(const std::string& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &records_[found->second];
}

// Groups targets by interface, so each interface needs just one socket: the pairs (A, x), (A, y),
// (A, x) become one source A with targets x and y.
std::vector<ProbeSource> build_target_map(const std::vector<BroadcastTarget>& pairs,
                                          const std::optional<std::string>& target_ip) {
  std::vector<ProbeSource> sources;
  // Finds or appends the entry for an address. The returned reference holds only until the next
  // call, because appending can move the vector's elements.
  auto entry_for = [&](const std::string& interface_address) -> ProbeSource& {
    for (ProbeSource& source : sources) {
      if (source.interface_address == interface_address) return source;
    }
    return sources.emplace_back(ProbeSource{interface_address, {}});
  };
  const bool unicast = target_ip && !target_ip->empty();
  if (unicast) {
    for (const BroadcastTarget& pair : pairs) entry_for(pair.interface_address);
    // The wildcard address is added so that the probe also leaves by whichever route the system
    // picks, even when no interface was listed.
    entry_for(ANY_IPV4_ADDRESS);
    for (ProbeSource& source : sources) source.targets = {*target_ip};
    return sources;
  }
  for (const BroadcastTarget& pair : pairs) {
    ProbeSource& source = entry_for(pair.interface_address);
    if (std::find(source.targets.begin(), source.targets.end(), pair.target) ==
        source.targets.end()) {
      source.targets.push_back(pair.target);
    }
  }
  return sources;
}

Bytes build_discovery_probe() {
  qiro::DiscoverySearchRequest request;
  request.set_magic(DISC_MAGIC);
  return build_mgmt_frame(qiro::PKT_TYPE_DISC_SEARCH, request.SerializeAsString());
}

// A datagram may carry several frames. The try block sits inside the loop, so one bad announcement
// does not discard the others beside it.
std::vector<models::DiscoveredBridge> parse_announcements(std::string_view datagram,
                                                          std::string_view from_ip) {
  // Each datagram stands alone: whatever the parser leaves over is dropped with the buffer.
  Bytes buffer(datagram);
  std::vector<models::DiscoveredBridge> units;
  for (const Frame& frame : parse_mgmt_frames(buffer)) {
    if (frame.type != qiro::PKT_TYPE_DISC_ANNOUNCE) continue;
    try {
      units.push_back(models::DiscoveredBridge::from_payload(frame.payload, from_ip));
    } catch (const InvalidValueError&) {
      // Not one of ours (wrong magic).
    } catch (const DecodeError&) {
      // Not an announcement at all.
    }
  }
  return units;
}

// Calls the callback once per announcement, in frame order. In the service this leads to
// State::on_device().
void DiscoveryProtocol::datagram_received(std::string_view data, std::string_view from_ip) const {
  for (const auto& unit : parse_announcements(data, from_ip)) on_device_found_(unit);
}

}  // namespace qiro
