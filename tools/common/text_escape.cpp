/*
 * Splits byte strings into well-formed UTF-8 sequences and stray bytes, and builds replaced or
 * escaped copies from them. One strict step, utf8_sequence_at, decides what is well formed; walk
 * and is_utf8 both advance by its result, so validation, replacement and escaping agree on where a
 * sequence ends. The code point counter does not use it and looks at single bytes instead. No
 * state is kept between calls.
 */
#include "text_escape.h"

namespace ostrel {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_hex(std::string &out, uint8_t byte) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

// Calls `sequence` with each well-formed sequence of `text` and `stray`
// with each byte outside one, in order.
template <typename Sequence, typename Stray>
void walk(std::string_view text, Sequence sequence, Stray stray) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence_at(text, at);
        if (length == 0) {
            // Just one byte is given up, so decoding resumes at the very next one: E2 82 41 yields
            // two strays and then the sequence "A".
            stray(static_cast<uint8_t>(text[at]));
            ++at;
        } else {
            sequence(text.substr(at, length));
            at += length;
        }
    }
}

}  // namespace

// `at` must be below text.size(), because the lead byte is read before any length check; the loops
// in walk and is_utf8 guarantee it.
size_t utf8_sequence_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    // The lead byte fixes the length and narrows the second byte's range,
    // which is what rules out overlong forms, surrogates and values past
    // U+10FFFF; later bytes are plain continuation bytes.
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = byte(at + i);
        if (b < low || b > high) return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

bool is_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence_at(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string utf8_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk(
        text, [&](std::string_view sequence) { out += sequence; }, [&](uint8_t) { out += "\xef\xbf\xbd"; });
    return out;
}

size_t utf8_code_points(std::string_view text) {
    size_t count = 0;
    // Counts the bytes that are not of the form 10xxxxxx, so C3 A9 counts once. In ill-formed text
    // a stray continuation byte adds nothing, while a lone lead byte still counts.
    for (const char c : text) count += (static_cast<uint8_t>(c) & 0xc0) != 0x80;
    return count;
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) append_hex(out, b);
    return out;
}

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](uint8_t byte) {
        out += "\\x";
        append_hex(out, byte);
    };
    walk(
        text,
        [&](std::string_view sequence) {
            const auto lead = static_cast<uint8_t>(sequence[0]);
            const bool c0_or_del = sequence.size() == 1 && (lead < 0x20 || lead == 0x7f);
            // U+0080..U+009F are encoded as C2 80..C2 9F. A well-formed sequence led by C2 has two
            // bytes, so sequence[1] exists.
            const bool c1 = lead == 0xc2 && static_cast<uint8_t>(sequence[1]) < 0xa0;
            if (c0_or_del || c1) {
                for (const char c : sequence) escape(static_cast<uint8_t>(c));
            } else if (sequence == "\\") {
                // Doubling keeps the output unambiguous: a name that literally holds `\x0a` prints
                // as `\\x0a`, a newline as `\x0a`.
                out += "\\\\";
            } else {
                out += sequence;
            }
        },
        escape);
    return out;
}

}  // namespace ostrel
