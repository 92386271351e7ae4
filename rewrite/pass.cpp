#include <cstring>
#include <utility>

#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

namespace {

// The first quote among the bytes from `from` to `to`, or null. Operands
// are mostly a few characters, for which a loop costs less than a call.
const char* next_quote(const char* from, const char* to) {
    if (to - from > 16)
        return static_cast<const char*>(
            std::memchr(from, '\'', static_cast<std::size_t>(to - from)));
    for (const char* p = from; p < to; ++p)
        if (*p == '\'') return p;
    return nullptr;
}

// The forms of push line that merging knows. A plain line is "push", one or
// more blanks and one quoted operand with no quote inside it, with optional
// blanks around the whole; a list line has more such operands, separated by
// commas with optional blanks around them. Only plain lines are appended to a
// merged line, and only a merged line that starts with a plain or a list
// line takes them, so the merged line pushes exactly what the separate lines
// pushed; after any other first line (text after the operands, an unclosed
// quote) an appended operand would be swallowed or would change its meaning.
enum class push_form { other, list, plain };

// The form of `line`; for a plain line, `operand` is its operand with its
// quotes.
push_form form_of(const text_line& line, std::string_view& operand) {
    const char* p = line.text;
    const char* end = line.text + line.len;
    while (p < end && is_blank(*p))
        ++p;
    while (end > p && is_blank(end[-1]))
        --end;
    // "push", a blank and two quotes are seven characters. From here on the
    // last byte before `end` is no blank, so a scan over blanks stops short
    // of `end`.
    if (end - p < 7 || std::memcmp(p, "push", 4) != 0 || !is_blank(p[4])) return push_form::other;
    p += 5;
    while (is_blank(*p))
        ++p;
    if (*p != '\'') return push_form::other;
    const char* close = next_quote(p + 1, end);
    if (close == nullptr) return push_form::other;
    if (close + 1 == end) {
        operand = std::string_view(p, static_cast<std::size_t>(end - p));
        return push_form::plain;
    }
    for (p = close + 1;;) {
        while (is_blank(*p))
            ++p;
        if (*p != ',') return push_form::other;
        ++p;
        while (p < end && is_blank(*p))
            ++p;
        if (p == end || *p != '\'') return push_form::other;
        close = next_quote(p + 1, end);
        if (close == nullptr) return push_form::other;
        if (close + 1 == end) return push_form::list;
        p = close + 1;
    }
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
// while `run_open` is set; it takes further plain push lines while
// `run_takes` is set, which its first line decides. A push line that cannot
// join stands on a line of its own and opens the next merged line.
void rewrite_block(const text_block& block, pass_state& state, text_out& out) {
    bool run_open = state.run_open;
    bool run_takes = state.run_takes;
    bool run_lf = state.run_lf;
    text_lines lines = text_lines_of(block);
    push_search push = push_search_of(block);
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
        const push_form form = form_of(*line, operand);
        // Only "push '1'", a plain push line, can fold: the test is not
        // made for the others.
        if (form == push_form::plain && operand.size() == 3 && operand[1] == '1' &&
            fold_unit_step(*line, have_next ? next : nullptr, out, run_open)) {
            have_line = text_next_line(lines, *line);
            continue;
        }
        if (run_open && run_takes && form == push_form::plain) {
            text_put(out, ",", 1);
            text_put(out, operand.data(), operand.size());
        } else {
            if (run_open) text_newline(out);
            text_put(out, line->text, line->len);
            run_open = true;
            run_takes = form != push_form::other;
        }
        run_lf = line->lf;
        std::swap(line, next);
        have_line = have_next;
    }
    // A closed state is always the fresh one, whatever the last run was.
    state = run_open ? pass_state{true, run_takes, run_lf} : pass_state{};
}

void rewrite_end(const pass_state& state, text_out& out) {
    if (state.run_open && state.run_lf) text_newline(out);
}

void rewrite_pass(const text_block& buff, text_out& out) {
    pass_state state;
    rewrite_block(buff, state, out);
    rewrite_end(state, out);
}

namespace {

// The line of `buff` that starts at `start`, as text_next_line gives it; its
// end, past its line break, goes to `after`. False when the line has no line
// break and `more` says that the rest of it may lie past `buff`.
bool line_at(const text_block& buff, std::size_t start, bool more, text_line& line,
             std::size_t& after) {
    const char* text = buff.text + start;
    const void* lf = std::memchr(text, '\n', buff.size - start);
    if (lf == nullptr) {
        if (more) return false;
        line = text_line{text, buff.size - start, false};
        after = buff.size;
        return true;
    }
    std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    after = start + len + 1;
    if (len > 0 && text[len - 1] == '\r') --len;
    line = text_line{text, len, true};
    return true;
}

// The state of the pass after `line`, given that the line after it does not
// fold with it.
pass_state state_after(const text_line& line) {
    if (!line_contains(line, "push")) return pass_state{};
    std::string_view operand;
    return pass_state{true, form_of(line, operand) != push_form::other, line.lf};
}

}  // namespace

std::size_t rewrite_cut(const text_block& buff, std::size_t from, bool more, pass_state& at) {
    if (from > buff.size) return no_cut;
    // The line start at or after `from`, and the line before it.
    std::size_t start = from;
    text_line before{};
    bool have_before = false;
    if (start > 0 && buff.text[start - 1] != '\n') {
        const void* lf = std::memchr(buff.text + start, '\n', buff.size - start);
        start = lf != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(lf) - buff.text) + 1
                    : buff.size;
    }
    if (start > 0) {
        // `buff` starts at a line start, so the line before ends at the
        // last byte before `start` and starts after the LF before that (or
        // at the start of `buff`).
        std::size_t line_start = start - 1;
        while (line_start > 0 && buff.text[line_start - 1] != '\n')
            --line_start;
        std::size_t ignored;
        have_before = line_at(buff, line_start, false, before, ignored);
    }
    for (;;) {
        if (start == buff.size) {
            if (more) return no_cut;
            at = have_before ? state_after(before) : pass_state{};
            return start;
        }
        text_line line;
        std::size_t after;
        if (!line_at(buff, start, more, line, after)) return no_cut;
        if (!have_before || unit_step(before, line) == nullptr) {
            at = have_before ? state_after(before) : pass_state{};
            return start;
        }
        before = line;
        have_before = true;
        start = after;
    }
}
