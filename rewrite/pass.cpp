#include <cstring>

#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

namespace {

// The plain form of a push line: "push", one or more blanks and one quoted
// operand with no quote inside it, with optional blanks around the whole.
// Only lines of this form are merged, so the merged line pushes exactly what
// the separate lines pushed. On success `operand` is the operand with its
// quotes.
bool plain_push(const text_line& line, std::string_view& operand) {
    std::string_view s = trim_blanks(line_text(line));
    if (s.size() < 7 || s.substr(0, 4) != "push" || !is_blank(s[4])) return false;
    s = trim_blanks(s.substr(4));
    if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
    if (s.find('\'', 1) != s.size() - 1) return false;
    operand = s;
    return true;
}

}  // namespace

bool line_contains(const text_line& line, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0 || n > line.len) return false;
    const char* p = line.text;
    const char* last = line.text + (line.len - n);
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, needle[0], last - p + 1));
        if (p == nullptr) return false;
        if (std::memcmp(p, needle.data(), n) == 0) return true;
        ++p;
    }
    return false;
}

// The pass keeps one line of look-ahead for folding. A merged line is open
// while `run_open` is set; it takes further push lines only while every line
// in it is plain (`run_plain`), since text after a quoted operand, or an
// unclosed quote, would swallow or change what is appended. A push line that
// cannot join stands on a line of its own and opens the next merged line.
void rewrite_pass(const text_block& buff, text_out& out) {
    bool run_open = false;
    bool run_plain = false;
    bool run_lf = false;  // the open merged line's last push line had a line break
    std::size_t pos = 0;
    text_line line;
    text_line next;
    bool have_line = text_next_line(buff, pos, line);
    while (have_line) {
        const bool have_next = text_next_line(buff, pos, next);
        if (!line_contains(line, "push")) {
            if (run_open) text_write(out, "\n", 1);
            run_open = false;
            text_write(out, line.text, line.len);
            if (line.lf) text_write(out, "\n", 1);
        } else if (fold_unit_step(line, have_next ? &next : nullptr, out, run_open)) {
            have_line = text_next_line(buff, pos, line);
            continue;
        } else {
            std::string_view operand;
            const bool plain = plain_push(line, operand);
            if (run_open && run_plain && plain) {
                text_write(out, ",", 1);
                text_write(out, operand.data(), operand.size());
            } else {
                if (run_open) text_write(out, "\n", 1);
                text_write(out, line.text, line.len);
                run_open = true;
                run_plain = plain;
            }
            run_lf = line.lf;
        }
        line = next;
        have_line = have_next;
    }
    if (run_open && run_lf) text_write(out, "\n", 1);
}
