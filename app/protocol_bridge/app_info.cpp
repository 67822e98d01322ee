// get_app_info: the application's version, the protocol version it speaks, its build
// identity and the oldest firmware it supports.
#include <string>

#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/constants.hpp"

namespace qiro::app {
namespace {

// The build passes the project's version; a build without it reports the fallback.
#ifdef QIRO_APP_VERSION
constexpr const char* APP_VERSION = QIRO_APP_VERSION;
#else
constexpr const char* APP_VERSION = "0.1.0";
#endif

}  // namespace

Json ProtocolBridge::get_app_info() {
  Json info = Json::object();
  info["app_version"] = APP_VERSION;
  info["proto_version"] = qiro::format_proto_version(qiro::PROTOCOL_VERSION);
  // No build identity is generated yet.
  info["build"] = nullptr;
  info["min_firmware_version"] = std::string(qiro::MIN_FIRMWARE_VERSION_STR);
  return info;
}

namespace {
const OperationRegistrar reg_get_app_info{
    "get_app_info", {}, [](ProtocolBridge& b, const Args&) { return b.get_app_info(); }};
}  // namespace

}  // namespace qiro::app
