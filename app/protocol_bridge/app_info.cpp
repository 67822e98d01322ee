// get_app_info: the application's version, the protocol version it speaks, its build
// identity and the oldest firmware it supports.
#include "protocol_bridge/app_info.hpp"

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

Json make_app_info(const std::optional<qiro::BuildInfo>& build) {
  Json info = Json::object();
  info["app_version"] = APP_VERSION;
  info["proto_version"] = qiro::format_proto_version(qiro::PROTOCOL_VERSION);
  if (build) {
    Json b = Json::object();
    b["commit"] = build->commit;
    b["time"] = build->time;
    b["target"] = build->target;
    info["build"] = std::move(b);
  } else {
    // The key stays present as null, so a reader sees "no build identity" rather than a missing
    // key, and version_text can test it with is_object().
    info["build"] = nullptr;
  }
  info["min_firmware_version"] = std::string(qiro::MIN_FIRMWARE_VERSION_STR);
  return info;
}

// Takes its values from make_app_info's JSON, so the command line and get_app_info report the same
// ones. The key names must match those set there, and a field that stops being text makes
// get<std::string>() throw here.
std::string version_text(const std::string& program) {
  const Json info = make_app_info(qiro::build_info());
  std::string text = program + " " + info["app_version"].get<std::string>() + " (protocol " +
                     info["proto_version"].get<std::string>() + ", firmware " +
                     info["min_firmware_version"].get<std::string>() + " or newer)\n";
  if (info["build"].is_object()) {
    const Json& b = info["build"];
    text += "build " + b["commit"].get<std::string>() + " " + b["time"].get<std::string>() + " " +
            b["target"].get<std::string>() + "\n";
  }
  return text;
}

Json ProtocolBridge::get_app_info() {
  return make_app_info(qiro::build_info());
}

namespace {
// The empty list declares no parameters, and the handler ignores its Args accordingly. Parameters
// with defaults would go into that list.
const OperationRegistrar reg_get_app_info{
    "get_app_info", {}, [](ProtocolBridge& b, const Args&) { return b.get_app_info(); }};
}  // namespace

}  // namespace qiro::app
