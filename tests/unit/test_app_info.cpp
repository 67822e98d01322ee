// get_app_info: the same four members in the same order, with the build identity as an object
// when the build recorded one and null when it did not.
#include <gtest/gtest.h>

#include "protocol_bridge/app_info.hpp"

namespace qiro::app {
namespace {

TEST(AppInfo, CarriesTheBuildIdentityWhenThereIsOne) {
  const qiro::BuildInfo build{"0123456789abcdef0123456789abcdef01234567", "2026-12-21T04:35:06Z",
                              "Linux x64"};
  const auto info = make_app_info(build);
  EXPECT_EQ(info.dump(),
            R"({"app_version":")" + info["app_version"].get<std::string>() +
                R"(","proto_version":"0.9.5","build":{"commit":"0123456789abcdef0123456789abcdef01234567","time":"2026-12-21T04:35:06Z","target":"Linux x64"},"min_firmware_version":"1.0.1"})");
}

TEST(AppInfo, ReportsNullWithoutABuildIdentity) {
  const auto info = make_app_info(std::nullopt);
  EXPECT_TRUE(info["build"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "proto_version", "build",
                                            "min_firmware_version"}));
  EXPECT_FALSE(info["app_version"].get<std::string>().empty());
}

}  // namespace
}  // namespace qiro::app
