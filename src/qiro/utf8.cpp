/*
 * Checks and measures UTF-8 through one classifier, utf8_sequence_at, which reads a lead byte and
 * the bytes it calls for. The other functions go by its length and validity, and no state is kept
 * between calls. That length is at least 1, so the loops that step by it end on broken input too.
 */
#include "qiro/utf8.hpp"

#include <string>

namespace qiro {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {1, true};
  std::size_t continuations = 0;
  unsigned char low = 0x80;   // bounds of the second byte, which exclude overlong forms,
  unsigned char high = 0xBF;  // surrogates and values above U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a character.
    return {1, false};
  }
  std::size_t got = 0;
  while (got < continuations && pos + 1 + got < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos + 1 + got]);
    // Only the second byte has the narrowed range: E0 80 stops at once, as 80 is below A0, and
    // gives length 1, invalid.
    if (byte < (got == 0 ? low : 0x80) || byte > (got == 0 ? high : 0xBF)) break;
    ++got;
  }
  return {1 + got, got == continuations};
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) return i;
    i += seq.length;
  }
  return std::nullopt;
}

std::size_t utf8_complete_length(std::string_view text) {
  // A character is at most 4 bytes: its lead byte is among the last 3 when it is cut off.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t pos = text.size() - back;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80 && byte <= 0xBF) continue;  // a continuation byte
    const Utf8Sequence seq = utf8_sequence_at(text, pos);
    const bool lead = byte >= 0xC2 && byte <= 0xF4;
    // E2 82 at the end has length 2 and reaches the end, so it is left out; E0 80 stops at length
    // 1 and counts in full.
    return lead && !seq.valid && pos + seq.length == text.size() ? pos : text.size();
  }
  // Empty text comes here, and so does a whole four-byte character, whose last three bytes are
  // continuations.
  return text.size();
}

std::string decode_log_text(std::string_view payload) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size();) {
    const Utf8Sequence seq = utf8_sequence_at(payload, i);
    if (seq.valid) {
      out.append(payload.substr(i, seq.length));
    } else {
      out += REPLACEMENT;
    }
    i += seq.length;
  }
  return out;
}

std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t keep = 0;
  while (keep < text.size()) {
    const std::size_t next = keep + utf8_sequence_at(text, keep).length;
    // With max_bytes 4 and two three-byte characters, keep stops at 3 and the marker reports 3
    // bytes; the marker itself comes on top of max_bytes.
    if (next > max_bytes) break;
    keep = next;
  }
  const std::size_t cut = text.size() - keep;
  text.resize(keep);
  text += "\xE2\x80\xA6[+" + std::to_string(cut) + " bytes]";
  return text;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_sequence_at(text, i).length) ++count;
  return count;
}

}  // namespace qiro
