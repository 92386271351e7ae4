// SPDX-License-Identifier: MIT
#include "text/encoding.h"

#include <cstdint>

#include "text/lines.h"

// SSE2 is in every x86-64 processor; the plain-classifier build keeps to
// the loops that every target has, so that its tests run them.
#if defined(__SSE2__) && !defined(PEEPHOLE_PLAIN_CLASSIFIER)
#include <emmintrin.h>
#define PEEPHOLE_SSE2_RUNS 1
#endif

namespace peephole {

namespace {

// The unit that ends a UTF-16 text, as text_end_byte ends a byte text.
constexpr unsigned end_unit = static_cast<unsigned char>(text_end_byte);

constexpr char utf8_mark[] = "\xEF\xBB\xBF";
constexpr char utf16le_mark[] = "\xFF\xFE";
constexpr char utf16be_mark[] = "\xFE\xFF";

// The unit U+FFFD, for bytes that are not of the byte form.
constexpr unsigned replacement_unit = 0xFFFD;

// The first byte of an odd last byte's escape, F8 to FB: no unit's form
// starts with one.
constexpr unsigned odd_lead = 0xF8;

// Units, and bytes of the byte form, are looked at this many at a time for a
// run of plain ASCII.
constexpr std::size_t run_units = 16;

unsigned unit_at(const unsigned char* p, bool big) {
    return big ? (unsigned{p[0]} << 8) | p[1] : (unsigned{p[1]} << 8) | p[0];
}

void put_unit(unsigned unit, bool big, char*& to) {
    const char hi = static_cast<char>(unit >> 8);
    const char lo = static_cast<char>(unit & 0xFF);
    *to++ = big ? hi : lo;
    *to++ = big ? lo : hi;
}

// The byte form of one unit, which is not U+001A: its length, written to `to`.
std::size_t unit_form(unsigned unit, char* to) {
    if (unit < 0x80) {
        to[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        to[0] = static_cast<char>(0xC0 | (unit >> 6));
        to[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    to[0] = static_cast<char>(0xE0 | (unit >> 12));
    to[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

// Whether the run_units units at `p` are all below 0x80 and none is U+001A;
// if so, writes the byte of each to `to`.
bool plain_units(const unsigned char* p, bool big, char* to) {
#ifdef PEEPHOLE_SSE2_RUNS
    static_assert(run_units == 16);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if (big) {
        a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
        b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    }
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i eof = _mm_set1_epi16(static_cast<short>(end_unit));
    const __m128i zero = _mm_setzero_si128();
    const __m128i plain = _mm_and_si128(
        _mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), zero),
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi16(a, eof), _mm_cmpeq_epi16(b, eof)),
                         _mm_cmpeq_epi16(zero, zero)));
    if (_mm_movemask_epi8(plain) != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(a, b));
    return true;
#else
    unsigned odd = 0;
    for (std::size_t i = 0; i < run_units; ++i) {
        const unsigned unit = unit_at(p + 2 * i, big);
        odd |= static_cast<unsigned>(unit >= 0x80) | static_cast<unsigned>(unit == end_unit);
    }
    if (odd != 0) return false;
    for (std::size_t i = 0; i < run_units; ++i)
        to[i] = static_cast<char>(big ? p[2 * i + 1] : p[2 * i]);
    return true;
#endif
}

// Whether the run_units bytes at `p` are all below 0x80; if so, writes the
// unit of each to `to`.
bool plain_bytes(const unsigned char* p, bool big, char* to) {
#ifdef PEEPHOLE_SSE2_RUNS
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(v) != 0) return false;
    const __m128i zero = _mm_setzero_si128();
    __m128i* const out = reinterpret_cast<__m128i*>(to);
    _mm_storeu_si128(out, big ? _mm_unpacklo_epi8(zero, v) : _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(out + 1, big ? _mm_unpackhi_epi8(zero, v) : _mm_unpackhi_epi8(v, zero));
    return true;
#else
    unsigned high = 0;
    for (std::size_t i = 0; i < run_units; ++i)
        high |= p[i];
    if (high >= 0x80) return false;
    for (std::size_t i = 0; i < run_units; ++i) {
        to[2 * i] = static_cast<char>(big ? 0 : p[i]);
        to[2 * i + 1] = static_cast<char>(big ? p[i] : 0);
    }
    return true;
#endif
}

// How many bytes the escape that starts with `lead` has; 0 when no escape
// starts with it.
unsigned escape_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= odd_lead && lead <= odd_lead + 3) return 2;
    return 0;
}

// Writes the escape held in `part`, whole: a unit, or an odd last byte.
void put_escape(const unsigned char* part, unsigned length, bool big, char*& to) {
    if (part[0] >= odd_lead) {
        *to++ = static_cast<char>(((part[0] - odd_lead) << 6) | (part[1] & 0x3F));
    } else if (length == 2) {
        put_unit(((part[0] & 0x1Fu) << 6) | (part[1] & 0x3Fu), big, to);
    } else {
        put_unit(((part[0] & 0x0Fu) << 12) | ((part[1] & 0x3Fu) << 6) | (part[2] & 0x3Fu), big, to);
    }
}

}  // namespace

std::string_view encoding_mark(text_encoding enc) {
    switch (enc) {
        case text_encoding::utf8:
            return {utf8_mark, 3};
        case text_encoding::utf16le:
            return {utf16le_mark, 2};
        case text_encoding::utf16be:
            return {utf16be_mark, 2};
        case text_encoding::bytes:
            break;
    }
    return {};
}

text_encoding encoding_of(const char* head, std::size_t n, std::size_t& mark, bool& maybe_more) {
    mark = 0;
    maybe_more = false;
    const std::string_view got{head, n < longest_mark ? n : longest_mark};
    for (const text_encoding enc :
         {text_encoding::utf8, text_encoding::utf16le, text_encoding::utf16be}) {
        const std::string_view m = encoding_mark(enc);
        if (got.size() >= m.size() && got.substr(0, m.size()) == m) {
            mark = m.size();
            return enc;
        }
        if (got.size() < m.size() && m.substr(0, got.size()) == got) maybe_more = true;
    }
    return text_encoding::bytes;
}

transcoded utf16_decode(utf16_decoder& d, const char* from, std::size_t n, char* to,
                        std::size_t room) {
    transcoded t;
    if (d.ended) {
        t.read = n;
        return t;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const end = p + n;
    char* out = to;
    char* const out_end = to + room;
    unsigned char pair[2];
    while (p < end) {
        const unsigned char* unit_bytes = p;
        if (d.has_byte) {
            pair[0] = d.byte;
            pair[1] = *p;
            unit_bytes = pair;
        } else if (end - p >= static_cast<std::ptrdiff_t>(2 * run_units) &&
                   out_end - out >= static_cast<std::ptrdiff_t>(run_units) &&
                   plain_units(p, d.big, out)) {
            out += run_units;
            p += 2 * run_units;
            continue;
        } else if (end - p < 2) {
            d.has_byte = true;
            d.byte = *p++;
            break;
        }
        const unsigned unit = unit_at(unit_bytes, d.big);
        const std::size_t step = d.has_byte ? 1 : 2;
        if (unit == end_unit) {
            d.ended = true;
            d.has_byte = false;
            p = end;
            break;
        }
        char form[longest_escape];
        const std::size_t length = unit_form(unit, form);
        if (static_cast<std::size_t>(out_end - out) < length) break;
        for (std::size_t i = 0; i < length; ++i)
            out[i] = form[i];
        out += length;
        p += step;
        d.has_byte = false;
    }
    t.read = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(from));
    t.written = static_cast<std::size_t>(out - to);
    return t;
}

std::size_t utf16_decode_end(utf16_decoder& d, char* to) {
    if (!d.has_byte || d.ended) return 0;
    d.has_byte = false;
    to[0] = static_cast<char>(odd_lead + (d.byte >> 6));
    to[1] = static_cast<char>(0x80 | (d.byte & 0x3F));
    return 2;
}

std::size_t utf16_encode(utf16_encoder& e, const char* from, std::size_t n, char* to) {
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const end = p + n;
    char* out = to;
    while (p < end) {
        if (e.have > 0) {
            const unsigned length = escape_length(e.part[0]);
            if ((*p & 0xC0) != 0x80) {
                // An escape cut short: it goes out as U+FFFD, and the byte
                // that cut it is looked at again on its own.
                put_unit(replacement_unit, e.big, out);
                e.have = 0;
                continue;
            }
            e.part[e.have++] = *p++;
            if (e.have == length) {
                put_escape(e.part, length, e.big, out);
                e.have = 0;
            }
            continue;
        }
        if (end - p >= static_cast<std::ptrdiff_t>(run_units) && plain_bytes(p, e.big, out)) {
            out += 2 * run_units;
            p += run_units;
            continue;
        }
        const unsigned char c = *p++;
        if (c < 0x80) {
            put_unit(c, e.big, out);
        } else if (escape_length(c) == 0) {
            put_unit(replacement_unit, e.big, out);
        } else {
            e.part[0] = c;
            e.have = 1;
        }
    }
    return static_cast<std::size_t>(out - to);
}

std::size_t utf16_encode_end(utf16_encoder& e, char* to) {
    if (e.have == 0) return 0;
    e.have = 0;
    char* out = to;
    put_unit(replacement_unit, e.big, out);
    return 2;
}

}  // namespace peephole
