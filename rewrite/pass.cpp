// SPDX-License-Identifier: MIT
#include <cstring>
#include <utility>

#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

namespace {

// Whether a quote occurs among the bytes from `from` to `to`. Operands are
// mostly a few characters, for which a loop costs less than a call.
bool has_quote(const char* from, const char* to) {
    if (to - from > 16) return std::memchr(from, '\'', static_cast<std::size_t>(to - from));
    for (const char* p = from; p < to; ++p)
        if (*p == '\'') return true;
    return false;
}

// The plain form of a push line: "push", one or more blanks and one quoted
// operand with no quote inside it, with optional blanks around the whole.
// Only lines of this form are merged, so the merged line pushes exactly what
// the separate lines pushed. On success `operand` is the operand with its
// quotes.
bool plain_push(const text_line& line, std::string_view& operand) {
    const char* p = line.text;
    const char* end = line.text + line.len;
    while (p < end && is_blank(*p))
        ++p;
    while (end > p && is_blank(end[-1]))
        --end;
    // "push", a blank and two quotes are seven characters.
    if (end - p < 7 || std::memcmp(p, "push", 4) != 0 || !is_blank(p[4])) return false;
    p += 5;
    while (is_blank(*p))
        ++p;
    const char* close = end - 1;
    if (*p != '\'' || *close != '\'' || close == p || has_quote(p + 1, close)) return false;
    operand = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
}

// The first `needle` in the bytes from `from` to `to`, or null.
const char* find_in(const char* from, const char* to, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0 || static_cast<std::size_t>(to - from) < n) return nullptr;
    const char* last = to - n;
    for (const char* p = from; p <= last; ++p) {
        p = static_cast<const char*>(
            std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) return nullptr;
        if (std::memcmp(p, needle.data(), n) == 0) return p;
    }
    return nullptr;
}

}  // namespace

bool line_contains(const text_line& line, std::string_view needle) {
    return find_in(line.text, line.text + line.len, needle) != nullptr;
}

namespace {

// Finds the push lines of a listing as the pass meets them, first to last.
// It keeps the next "push" in the listing: a line is a push line exactly
// when that occurrence starts among its characters, as line_contains would
// find it, since "push" holds no line break and cannot run past them. So the
// listing is searched once for each occurrence rather than once for each
// line, and a line between push lines costs one comparison.
struct push_search {
    const char* next;  // the first "push" not before the last line asked about
    const char* end;   // the end of the listing; `next` when no "push" is left
};

// The first "push" from `from` on. Most push lines start with it, after
// blanks if any; that case needs no search.
inline const char* find_push(const char* from, const char* end) {
    const char* p = from;
    while (p < end && is_blank(*p))
        ++p;
    if (end - p >= 4 && std::memcmp(p, "push", 4) == 0) return p;
    const char* found = find_in(p, end, "push");
    return found != nullptr ? found : end;
}

push_search push_search_of(const text_block& buff) {
    const char* end = buff.text + buff.size;
    return push_search{find_push(buff.text, end), end};
}

// Lines must be asked about in the order they come; asking again about the
// same line gives the same answer.
bool is_push_line(push_search& search, const text_line& line) {
    if (search.next < line.text) search.next = find_push(line.text, search.end);
    return search.next < line.text + line.len;
}

// Copies through every line from `line` on that is not a push line, and
// leaves `line` at the first push line; false when the listing ended first.
// A line that ends in CR LF in the listing is already in the form the output
// takes, so a stretch of such lines goes out as one piece, straight from the
// listing; only a line ending in a bare LF needs its CR added.
bool copy_through(text_lines& lines, push_search& push, text_line& line, text_out& out) {
    const char* from = line.text;  // the start of what is not yet written
    while (!is_push_line(push, line)) {
        const char* end = line.text + line.len;
        if (!line.lf) {
            text_put(out, from, static_cast<std::size_t>(end - from));
            return false;
        }
        if (*end != '\r') {
            text_put(out, from, static_cast<std::size_t>(end - from));
            text_newline(out);
            from = end + 1;
        }
        if (!text_next_line(lines, line)) {
            text_put(out, from, static_cast<std::size_t>(lines.text + lines.size - from));
            return false;
        }
    }
    text_put(out, from, static_cast<std::size_t>(line.text - from));
    return true;
}

}  // namespace

// The pass keeps one line of look-ahead for folding. A merged line is open
// while `run_open` is set; it takes further push lines only while every line
// in it is plain (`run_plain`), since text after a quoted operand, or an
// unclosed quote, would swallow or change what is appended. A push line that
// cannot join stands on a line of its own and opens the next merged line.
void rewrite_pass(const text_block& buff, text_out& out) {
    bool run_open = false;
    bool run_plain = false;
    bool run_lf = false;  // the open merged line's last push line had a line break
    text_lines lines = text_lines_of(buff);
    push_search push = push_search_of(buff);
    // The line and the one after it; they trade places as the pass moves on.
    text_line ahead[2];
    text_line* line = &ahead[0];
    text_line* next = &ahead[1];
    bool have_line = text_next_line(lines, *line);
    while (have_line) {
        if (!is_push_line(push, *line)) {
            if (run_open) text_newline(out);
            run_open = false;
            have_line = copy_through(lines, push, *line, out);
            continue;
        }
        const bool have_next = text_next_line(lines, *next);
        std::string_view operand;
        const bool plain = plain_push(*line, operand);
        // Only "push '1'", a plain push line, can fold: the test is not
        // made for the others.
        if (plain && operand.size() == 3 && operand[1] == '1' &&
            fold_unit_step(*line, have_next ? next : nullptr, out, run_open)) {
            have_line = text_next_line(lines, *line);
            continue;
        }
        if (run_open && run_plain && plain) {
            text_put(out, ",", 1);
            text_put(out, operand.data(), operand.size());
        } else {
            if (run_open) text_newline(out);
            text_put(out, line->text, line->len);
            run_open = true;
            run_plain = plain;
        }
        run_lf = line->lf;
        std::swap(line, next);
        have_line = have_next;
    }
    if (run_open && run_lf) text_newline(out);
}
