// printf-style formatting into a std::string, and the few texts every layer writes alike. Safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__MINGW32__)
// MinGW's libstdc++ turns on __USE_MINGW_ANSI_STDIO, so vsnprintf there is the C99 one (%zu
// works); plain "printf" would check against the old Microsoft rules instead.
#define VELMORIN_PRINTF(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#elif defined(__GNUC__) || defined(__clang__)
#define VELMORIN_PRINTF(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define VELMORIN_PRINTF(format_index, first_argument)
#endif

namespace velmorin {

std::string format_text(const char* format, ...) VELMORIN_PRINTF(1, 2);
// Formats onto the end of `text`; once `text` has grown to its working size this allocates
// nothing, which is why a batch of lines is built this way.
void append_text(std::string& text, const char* format, ...) VELMORIN_PRINTF(2, 3);

// Text that came from outside (a box's request, a server's reply, an image header) made safe to
// print on one line: every byte below 0x20 but the tab, every byte from 0x7f up and the backslash
// are written as escapes (\x0a, \x1b, \\), so nothing received can end a line, forge one or
// drive a terminal. Printable text and tabs come out unchanged.
std::string escaped_text(std::string_view text);
// The text escaped_text was given: its escapes read back to the bytes they stand for. Nothing
// when `escaped` is not what escaped_text writes (a lone backslash, a malformed escape, or a
// byte it would have escaped).
std::optional<std::string> unescaped_text(std::string_view escaped);

// The notice a stream of the server writes where it lost lines, without its line end: "output
// blocked: 12 lines dropped". The log reader matches the two fixed parts around the count.
inline constexpr std::string_view kOutputBlockedHead = "output blocked: ";
inline constexpr std::string_view kOutputBlockedTail = " lines dropped";
std::string output_blocked_notice(int lost_lines);

// A 16-bit version word as people read it: major (high byte) and minor (low byte) in decimal,
// "2.3" for 0x0203.
std::string version_text(uint16_t version);

}  // namespace velmorin
