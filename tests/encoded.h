// SPDX-License-Identifier: MIT
// Listings as Windows writes them, for the tests of the program and of the
// library alike: UTF-16 bytes made from UTF-8 text, the marks, and one table
// of listings, each with the bytes the program writes for it, in every
// encoding it reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The UTF-16 units of UTF-8 text, which the tables write their cases in.
inline std::u16string units_of(std::string_view utf8) {
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return units;
}

// The bytes of `units` in UTF-16 of the given byte order, without a mark.
inline std::string utf16_bytes(std::u16string_view units, bool big) {
    std::string bytes;
    for (const char16_t u : units) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        bytes += big ? hi : lo;
        bytes += big ? lo : hi;
    }
    return bytes;
}

inline const std::string le_mark = "\xFF\xFE";
inline const std::string be_mark = "\xFE\xFF";
inline const std::string utf8_mark = "\xEF\xBB\xBF";

// A listing file and the bytes the program writes for it.
struct encoded_listing {
    std::string why;
    std::string in, out;
};

// Every rule, in UTF-8 text, as plain bytes, after a UTF-8 mark and in both
// UTF-16 byte orders; and, in both byte orders, units the byte rules would
// misread if they saw the bytes, units that are no character (a surrogate
// alone) and bytes that are no unit (an odd last one), each of which comes
// out as it came in.
inline std::vector<encoded_listing> encoded_listings() {
    const std::string long_operand = "push '" + std::string(70000, 'x') + "\xC3\xA9'";
    struct rule {
        const char* why;
        std::string in, out;
    };
    const rule rules[] = {
        // Merging and folding.
        {"a run from the first line merges", "push 'a'\r\npush 'b'\r\nx\r\n",
         "push 'a','b'\r\nx\r\n"},
        {"push '1' then subtract folds", "push '1'\r\nsubtract\r\n", "decrement\r\n"},
        {"push '1' then oldAdd folds", "y\r\npush '1'\r\noldAdd\r\n", "y\r\nincrement\r\n"},
        {"a run, then a fold", "push 'a'\r\npush '1'\r\nsubtract\r\n", "push 'a'\r\ndecrement\r\n"},
        // Line breaks and the end of the text.
        {"an LF alone is a line break, written CR LF", "push 'a'\npush 'b'\nx\n",
         "push 'a','b'\r\nx\r\n"},
        {"a lone CR is a character", "a\rb\r\npush 'c'\r", "a\rb\r\npush 'c'\r"},
        {"no final line break", "push 'a'\r\npush 'b'", "push 'a','b'"},
        {"the first U+001A ends the text", "push 'a'\r\nx\x1Apush 'b'\r\n", "push 'a'\r\nx"},
        // Characters that are not ASCII.
        {"an operand of two bytes merges inside its quotes",
         "push '\xC3\xA9'\r\npush '\xC3\xA8'\r\nx\r\n", "push '\xC3\xA9','\xC3\xA8'\r\nx\r\n"},
        {"operands of three bytes and of a surrogate pair",
         "push '\xE6\x97\xA5'\r\npush '\xF0\x9F\x98\x80'\r\n",
         "push '\xE6\x97\xA5','\xF0\x9F\x98\x80'\r\n"},
        {"lines that are not ASCII between runs and folds",
         "x \xC3\xA9\r\npush 'a'\r\npush 'b'\r\n\xE2\x82\xAC\r\npush '1'\r\nsubtract\r\n",
         "x \xC3\xA9\r\npush 'a','b'\r\n\xE2\x82\xAC\r\ndecrement\r\n"},
        {"a line longer than a block", long_operand + "\r\npush 'b'\r\n",
         long_operand + ",'b'\r\n"},
    };
    struct units {
        const char* why;
        std::u16string in, out;
        std::string odd_byte;  // a last byte after the units
        bool odd_kept;         // which comes out too, unless the text ended before it
    };
    const units unit_cases[] = {
        {"a high surrogate alone, in an operand", u"push '\xD800'\r\npush 'b'\r\n",
         u"push '\xD800','b'\r\n", "", true},
        {"a low surrogate alone, in an operand", u"push 'a'\r\npush '\xDC00'\r\n",
         u"push 'a','\xDC00'\r\n", "", true},
        {"a high surrogate alone at the end", u"push 'a'\r\npush 'b'\r\n\xD83D",
         u"push 'a','b'\r\n\xD83D", "", true},
        {"units whose bytes are CR, LF, a quote or 0x1A",
         u"push '\x0A0D\x0D0A\x2700\x1A00\x011A'\r\npush 'b'\r\n",
         u"push '\x0A0D\x0D0A\x2700\x1A00\x011A','b'\r\n", "", true},
        {"a mark inside the text is a character", u"\xFEFFpush 'a'\r\npush 'b'\r\n",
         u"\xFEFFpush 'a'\r\npush 'b'\r\n", "", true},
        {"an odd last byte after a line break", u"push 'a'\r\npush 'b'\r\n", u"push 'a','b'\r\n",
         "\x41", true},
        {"an odd last byte ends a line", u"push 'a'\r\npush 'b", u"push 'a'\r\npush 'b", "\xFF",
         true},
        {"an odd last byte alone", u"", u"", "\x1A", true},
        {"an odd byte after U+001A is not read", u"x\r\n\x001A", u"x\r\n", "\x41", false},
    };
    std::vector<encoded_listing> all;
    for (const rule& r : rules) {
        all.push_back({std::string(r.why) + ", as bytes", r.in, r.out});
        all.push_back(
            {std::string(r.why) + ", after a UTF-8 mark", utf8_mark + r.in, utf8_mark + r.out});
        for (const bool big : {false, true})
            all.push_back({std::string(r.why) + (big ? ", in UTF-16BE" : ", in UTF-16LE"),
                           (big ? be_mark : le_mark) + utf16_bytes(units_of(r.in), big),
                           (big ? be_mark : le_mark) + utf16_bytes(units_of(r.out), big)});
    }
    for (const units& u : unit_cases)
        for (const bool big : {false, true})
            all.push_back({std::string(u.why) + (big ? ", in UTF-16BE" : ", in UTF-16LE"),
                           (big ? be_mark : le_mark) + utf16_bytes(u.in, big) + u.odd_byte,
                           (big ? be_mark : le_mark) + utf16_bytes(u.out, big) +
                               (u.odd_kept ? u.odd_byte : "")});
    return all;
}
