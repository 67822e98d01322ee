// UTF-8 text: the one well-formedness rule of the library (no overlong forms, no
// surrogates, nothing above U+10FFFF), shared by the settings reader, the update-service
// list check, the log decoder and the length count of host names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qiro {

// The sequence that starts at byte `pos` of `text` (pos < text.size()): its length and
// whether it is a well-formed character. A broken sequence covers its lead byte and the
// continuation bytes that did fit, so a reader resumes at the first byte that did not.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// Offset of the first byte that is not part of well-formed UTF-8, or nothing.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !find_invalid_utf8(text);
}

// The text with each broken sequence replaced by U+FFFD.
std::string decode_log_text(std::string_view payload);

// The text cut to its first max_bytes bytes (fewer when a character would be split) with
// "…[+N bytes]" appended, N the bytes cut off; text within max_bytes unchanged.
std::string cut_text(std::string text, std::size_t max_bytes);

// The length of the text without the start of a character it ends inside of: when its last
// bytes are the well-formed beginning of a character whose remaining bytes may still follow
// (a stream cut between two writes), those bytes are left out; everything else, broken
// sequences included, counts.
std::size_t utf8_complete_length(std::string_view text);

// The number of characters (code points) of the text, broken sequences counting as one.
std::size_t utf8_length(std::string_view text);

}  // namespace qiro
