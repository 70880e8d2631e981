// Channel names and paths are bytes, not text: damaged and foreign logs
// hold names that are not UTF-8. These helpers show such bytes safely on a
// terminal and in JSON, while selection and cutting keep the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

// Length of the well-formed UTF-8 sequence starting at `at` (1 to 4), or
// 0 when none does: overlong forms, surrogates (U+D800..U+DFFF), code
// points above U+10FFFF, lone continuation bytes and sequences cut short
// are all ill-formed.
size_t utf8_sequence_at(std::string_view text, size_t at);

bool is_utf8(std::string_view text);

// Each byte outside a well-formed sequence becomes one U+FFFD, so the
// replacement count is the count of offending bytes.
std::string utf8_replaced(std::string_view text);

// Code points of well-formed UTF-8: its width on a terminal for most
// scripts, unlike its length in bytes.
size_t utf8_code_points(std::string_view text);

std::string hex_bytes(std::span<const uint8_t> bytes);  // lowercase, two digits a byte
inline std::string hex_bytes(std::string_view bytes) {
    return hex_bytes({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
}

// For a terminal: a backslash becomes `\\`; ill-formed bytes, C0 controls,
// DEL and the C1 controls (U+0080..U+009F, shown as their two bytes)
// become `\xNN`, so a name can neither garble nor steer the terminal, and
// the escapes are ones that `-c` expressions understand.
std::string escaped_text(std::string_view text);

// Sets `object[field]` to `text` for any JSON object type. When `text` is
// not UTF-8, the field holds it with U+FFFD replacements and `<field>_hex`
// holds the exact bytes, so output never fails and nothing is lost.
template <typename Json>
void set_text_field(Json &object, const std::string &field, std::string_view text) {
    if (is_utf8(text)) {
        object[field] = std::string(text);
        return;
    }
    object[field] = utf8_replaced(text);
    object[field + "_hex"] = hex_bytes(text);
}

}  // namespace ostrel
