// Decoding of the protobuf payloads a unit sends: the one place that turns a payload the
// schema cannot read into a DecodeError naming the message type.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "qiro/exceptions.hpp"

namespace qiro {

template <typename Message>
Message parse_message(std::string_view payload) {
  Message msg;
  if (payload.size() > static_cast<std::size_t>(INT_MAX) ||
      !msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    throw DecodeError("Error parsing message of type '" + std::string(msg.GetTypeName()) + "'");
  }
  return msg;
}

}  // namespace qiro
