// SPDX-License-Identifier: MIT
// What counts as "the same instruction" for the rewrite rules: a line's text
// with the blanks (spaces and tabs) around it taken off.
#pragma once

#include <string_view>

#include "text/lines.h"

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

inline std::string_view line_text(const text_line& line) {
    return {line.text, line.len};
}
