// What the single-unit update and the batch update share about a firmware image: reading a
// local image file within the image bound, and the numbered message of a failed transfer.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "qiro/frames.hpp"

namespace qiro::app {

// The numbered message of a failed update ("[Error 408] Communication timeout during ...")
// and the stage text that goes with it ("Upgrade halted on timeout").
struct FirmwareFailure {
  std::string message;
  std::string stage;
};
FirmwareFailure describe_firmware_failure(const std::exception& failure);

// The whole file, refused (qiro::InvalidValueError) when larger than
// qiro::MAX_FIRMWARE_IMAGE_BYTES; std::system_error when it cannot be read.
qiro::Bytes read_firmware_file(const std::filesystem::path& path);

}  // namespace qiro::app
