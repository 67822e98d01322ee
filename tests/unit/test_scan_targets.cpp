// Expanding scan targets: addresses, ranges and CIDR blocks into the addresses probed, and
// the exact refusal of every text that cannot be scanned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiro/exceptions.hpp"
#include "qiro/scan_targets.hpp"

namespace qiro {
namespace {

using Texts = std::vector<std::string>;

TEST(ScanTargets, ExpandsAddressesRangesAndBlocksInOrderEachOnce) {
  struct Case {
    const char* name;
    Texts targets;
    Texts expected;
  };
  const Case cases[] = {
      {"an address with blanks", {" 10.0.2.7 "}, {"10.0.2.7"}},
      {"a range across a byte", {"10.0.2.254 - 10.0.3.1"},
       {"10.0.2.254", "10.0.2.255", "10.0.3.0", "10.0.3.1"}},
      {"a range of one", {"10.0.2.5-10.0.2.5"}, {"10.0.2.5"}},
      {"a block with host bits set", {"192.168.1.9/30"},
       {"192.168.1.8", "192.168.1.9", "192.168.1.10", "192.168.1.11"}},
      {"a /32", {"10.1.1.1/32"}, {"10.1.1.1"}},
      {"overlaps probed once", {"10.0.0.2", "10.0.0.0/31", "10.0.0.1-10.0.0.3"},
       {"10.0.0.2", "10.0.0.0", "10.0.0.1", "10.0.0.3"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_scan_targets(c.targets), c.expected);
  }
  EXPECT_EQ(expand_scan_targets({"10.0.0.0/20"}).size(), MAX_SCAN_TARGET_ADDRESSES);
  EXPECT_EQ(expand_scan_targets({"10.0.0.0/20"}).back(), "10.0.15.255");
}

TEST(ScanTargets, RefusesWhatCannotBeScannedNamingTheText) {
  struct Case {
    Texts targets;
    std::string message;
  };
  const std::string not_a_target = " is not an IPv4 address, range or CIDR block";
  const Case cases[] = {
      {{"unit-7.local"}, "'unit-7.local'" + not_a_target},
      {{"10.0.2"}, "'10.0.2'" + not_a_target},  // the classic short form names no one address
      {{"10.0.2.256"}, "'10.0.2.256'" + not_a_target},
      {{"10.0.2.0/33"}, "'10.0.2.0/33'" + not_a_target},
      {{"10.0.2.0/"}, "'10.0.2.0/'" + not_a_target},
      {{"10.0.2.0/2x"}, "'10.0.2.0/2x'" + not_a_target},
      {{"10.0.2.1-"}, "'10.0.2.1-'" + not_a_target},
      {{""}, "''" + not_a_target},
      {{"10.0.2.9-10.0.2.3"}, "'10.0.2.9-10.0.2.3' is a range whose end comes before its start"},
      {{"10.0.0.0/19"}, "'10.0.0.0/19' covers 8192 addresses; a scan takes at most 4096"},
      {{"0.0.0.0/0"}, "'0.0.0.0/0' covers 4294967296 addresses; a scan takes at most 4096"},
      {{"10.0.0.0-10.0.16.0"},
       "'10.0.0.0-10.0.16.0' covers 4097 addresses; a scan takes at most 4096"},
      {{"10.0.0.0/20", "10.9.0.1"},
       "The targets cover more than 4096 addresses; a scan takes at most 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.front());
    try {
      expand_scan_targets(c.targets);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qiro
