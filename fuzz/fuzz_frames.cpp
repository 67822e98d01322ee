// libFuzzer target for the frame parsers and the record decoders. The input is fed to the
// parsers in blocks whose sizes come from the input itself; after every block the result
// must equal a direct scan that tests each start byte's claimed frame in full. Every frame
// payload is then decoded as each record type, which may only fail with the library's own
// decode and value errors, and a decoded configuration must survive its way back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "qiro/exceptions.hpp"
#include "qiro/frames.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/models.hpp"
#include "support/reference_frames.hpp"

namespace {

void decode_all(const qiro::Bytes& payload) {
  using namespace qiro::models;
  try {
    (void)BridgeStatus::from_payload(payload).boot_reason_name();
  } catch (const qiro::DecodeError&) {
  }
  try {
    (void)BridgeTelemetry::from_payload(payload).ram_in_use_percent();
  } catch (const qiro::DecodeError&) {
  }
  try {
    (void)DiscoveredBridge::from_payload(payload, "10.0.0.1").model();
  } catch (const qiro::DecodeError&) {
  } catch (const qiro::InvalidValueError&) {
  }
  try {
    const auto config = BridgeNvmConfig::from_payload(payload);
    const auto again = BridgeNvmConfig::from_payload(config.to_payload());
    if (again.target_ip != config.target_ip || again.static_dns != config.static_dns) abort();
  } catch (const qiro::DecodeError&) {
  }
  (void)qiro::parse_ipv4(payload);
}

}  // namespace

// Undecodable payloads are expected here; protobuf's log line for each would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64;
  const qiro::Bytes stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const bool mgmt : {true, false}) {
    qiro::Bytes ours;
    qiro::Bytes theirs;
    for (std::size_t at = 0; at < stream.size(); at += block) {
      ours += stream.substr(at, block);
      theirs += stream.substr(at, block);
      const auto got = mgmt ? qiro::parse_mgmt_frames(ours) : qiro::parse_frames(ours);
      const auto want =
          qiro::test::reference_parse(theirs, mgmt ? qiro::MGMT_HEADER_SIZE : qiro::HEADER_SIZE);
      if (got != want || ours != theirs) abort();
      for (const auto& frame : got) decode_all(frame.payload);
    }
  }
  decode_all(stream);
  return 0;
}
