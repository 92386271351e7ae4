// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/filter.h"

using namespace peephole;

using namespace std::string_literals;

namespace {

// The search has to keep to the line's length, compare exact bytes and start again inside a failed
// match: in "pupush" the first "pu" is followed by another "p", and the match begins at offset 2.
TEST(LineContains, SearchesTheCharactersBeforeTheLineBreak) {
    struct Row {
        const char* why;
        // Holds the pointer, the length without the line break, and whether a break follows. The
        // length alone bounds the text, so "\0push" is five characters long and its match lies at
        // offset 1, past the NUL.
        text_line line;
        std::string_view needle;
        bool found;
    };
    const Row rows[] = {
        {"at the start", {"push 'a'", 8, true}, "push", true},
        {"inside a word", {"xpushy", 6, true}, "push", true},
        {"at the very end of a line without a break", {"a push", 6, false}, "push", true},
        {"case matters", {"PUSH 'a'", 8, true}, "push", false},
        {"a needle longer than the line", {"pus", 3, true}, "push", false},
        {"a near miss before the match", {"pupush", 6, true}, "push", true},
        {"after a NUL", {"\0push", 5, true}, "push", true},
        {"an empty line", {"", 0, true}, "push", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(line_contains(r.line, r.needle), r.found);
    }
}

// Outside the push rules only the line break may change: LF and CR LF both go out as CR LF. A CR
// belongs to the break only when LF comes right after it, so the one in "a\rb" and one at the very
// end of the input stay as text. The input stops before 0x1A, and nothing from there on is
// written.
TEST(Rewrite, CopiesEveryOtherLineThrough) {
    // The strings with a NUL need the s suffix, which keeps their full length; a bare literal
    // turned into a string would end at the NUL. The input with 0x1A is split in two because a hex
    // escape takes every hex digit that follows it, and the letter c is one.
    const Case cases[] = {
        {"plain lines", "load 'x'\nstore 'y'\n", "load 'x'\r\nstore 'y'\r\n"},
        {"CR LF in, CR LF out", "load 'x'\r\nstore\r\n", "load 'x'\r\nstore\r\n"},
        {"a lone CR stays", "a\rb\n", "a\rb\r\n"},
        {"a last line without a break keeps every character", "call 'f'", "call 'f'"},
        {"a last line \"push\" is a push line", "x\npush", "x\r\npush"},
        {"capitals are not push", "PUSH 'a'\nPUSH 'b'\n", "PUSH 'a'\r\nPUSH 'b'\r\n"},
        {"NUL passes and loses nothing", "a\0b\nc\n"s, "a\0b\r\nc\r\n"s},
        {"input ends at 0x1A",
         "a\nb\x1A"
         "c\n",
         "a\r\nb"},
        {"high bytes pass", "\xe9t\xff\n", "\xe9t\xff\r\n"},
        {"LF and CR LF mixed in one stretch", "a\r\nb\nc\r\n\nd", "a\r\nb\r\nc\r\n\r\nd"},
        {"a stretch that ends in a lone CR", "a\r\nb\r", "a\r\nb\r"},
        {"push cut by a line break is no push", "pus\nh 'a'\npus\r\nh\n",
         "pus\r\nh 'a'\r\npus\r\nh\r\n"},
    };
    check(cases);
}

// The first line of a run goes out as written, and each plain line after it adds only a comma and
// its quoted operand. The break can therefore be written only once the next line, or the end of
// the input, shows that the run is over.
TEST(Rewrite, MergesRunsOfPlainPushLines) {
    // Blanks after the first line's operand stay in front of the comma, as in "push\t'a'  ,'b'",
    // while blanks around a joined operand are dropped. A line such as "load 'push'" counts as a
    // push line but is not plain: it ends the run before it and takes nothing after it.
    const Case cases[] = {
        {"a lone push line comes out as it went in", "x\npush 'a'\ny\n", "x\r\npush 'a'\r\ny\r\n"},
        {"two pushes become one line", "push 'a'\npush 'b'\nx\n", "push 'a','b'\r\nx\r\n"},
        {"blanks and commas inside quotes stay", "push 'a'\npush 'b'\npush 'c d, e'\nx\n",
         "push 'a','b','c d, e'\r\nx\r\n"},
        {"the first line goes out as written", "  push\t'a'  \n\tpush  'b' \n",
         "  push\t'a'  ,'b'\r\n"},
        {"an empty quoted operand", "push 'a'\npush ''\n", "push 'a',''\r\n"},
        {"an empty line ends the run", "push 'a'\n\npush 'b'\n", "push 'a'\r\n\r\npush 'b'\r\n"},
        {"an empty line with CR LF ends the run", "push 'a'\r\n\r\npush 'b'\r\n",
         "push 'a'\r\n\r\npush 'b'\r\n"},
        {"push inside an operand makes a push line", "push 'a'\nload 'push'\n",
         "push 'a'\r\nload 'push'\r\n"},
        {"a long run", "push '1'\npush '2'\npush '3'\npush '4'\npush '5'\npush '6'\nret\n",
         "push '1','2','3','4','5','6'\r\nret\r\n"},
        {"blanks after the operand", "push 'a'\npush 'b' \t\npush 'c'\n", "push 'a','b','c'\r\n"},
        {"an operand of blanks", "push 'a'\npush ' '\n", "push 'a',' '\r\n"},
        {"push lines after lines with p in them", "pop\njump 'p'\npush 'a'\npush 'b'\n",
         "pop\r\njump 'p'\r\npush 'a','b'\r\n"},
        {"push later in a line", "pop 'x' push\npush 'a'\n", "pop 'x' push\r\npush 'a'\r\n"},
    };
    check(cases);
}

// A merged line takes its ending from the last line joined to it. In "push 'a'\npush 'b'" the
// first line has a break and the last has none, so the output has none either. An LF after 0x1A is
// past the end of the input and does not count.
TEST(Rewrite, EndsTheOutputWithALineBreakExactlyWhenTheInputDoes) {
    const Case cases[] = {
        {"a run at the end with a break", "push 'a'\npush 'b'\n", "push 'a','b'\r\n"},
        {"a run at the end without one", "push 'a'\npush 'b'", "push 'a','b'"},
        {"the closing quote of a final push is kept", "x\npush 'a'", "x\r\npush 'a'"},
        {"a run cut by 0x1A", "push 'a'\npush 'b'\x1A\n", "push 'a','b'"},
    };
    check(cases);
}

// A run whose first line pushes a list of quoted operands takes the plain
// lines after it, as a run of plain lines does.
TEST(Rewrite, MergesAfterAListLine) {
    // A list may open a run but may not join one, so "push 'a'" before "push 'b','c'" stays on its
    // own line while a later "push 'd'" is appended to the list. In the fold row, "push '1'" must
    // not be appended before the next line is seen: with subtract after it, the two become
    // decrement, and the list is closed unchanged.
    const Case cases[] = {
        {"a list takes plain lines", "push 'a','b'\npush 'c'\npush 'd'\nx\n",
         "push 'a','b','c','d'\r\nx\r\n"},
        {"blanks around the commas and the whole", "  push\t'a' ,\t'b', 'c' \npush 'd'\n",
         "  push\t'a' ,\t'b', 'c' ,'d'\r\n"},
        {"a comma inside an operand", "push 'a,b','c'\npush 'd'\n", "push 'a,b','c','d'\r\n"},
        {"empty operands", "push '',''\npush ''\n", "push '','',''\r\n"},
        {"a list inside a run ends it and takes what follows", "push 'a'\npush 'b','c'\npush 'd'\n",
         "push 'a'\r\npush 'b','c','d'\r\n"},
        {"a list is never appended", "push 'a','b'\npush 'c','d'\n",
         "push 'a','b'\r\npush 'c','d'\r\n"},
        {"a list, then a near miss", "push 'a','b'\npush 'c',\npush 'd'\n",
         "push 'a','b'\r\npush 'c',\r\npush 'd'\r\n"},
        {"a list, then a fold", "push 'a','b'\npush '1'\nsubtract\n",
         "push 'a','b'\r\ndecrement\r\n"},
        {"a list as the last line", "x\npush 'a','b'\n", "x\r\npush 'a','b'\r\n"},
        {"a list as the last line without a break", "x\npush 'a','b'", "x\r\npush 'a','b'"},
        {"a run after a list, ending without a break", "push 'a','b'\npush 'c'",
         "push 'a','b','c'"},
    };
    check(cases);
}

// Near misses of the list form take nothing: each would swallow or change
// the operand appended to it.
TEST(Rewrite, AppendsNothingToANearMissOfAList) {
    // Taking the next operand here would give "push 'a',,'b'" in the first row. After the unclosed
    // 'b it would give "push 'a','b,'c'", where the open quote takes in the comma and closes at
    // the quote meant to open 'c'.
    const Case cases[] = {
        {"a comma at the end", "push 'a',\npush 'b'\n", "push 'a',\r\npush 'b'\r\n"},
        {"two commas", "push 'a',,'b'\npush 'c'\n", "push 'a',,'b'\r\npush 'c'\r\n"},
        {"no comma between operands", "push 'a' 'b'\npush 'c'\n", "push 'a' 'b'\r\npush 'c'\r\n"},
        {"an unquoted operand", "push 'a',b\npush 'c'\n", "push 'a',b\r\npush 'c'\r\n"},
        {"an unclosed last operand", "push 'a','b\npush 'c'\n", "push 'a','b\r\npush 'c'\r\n"},
        {"a stray quote", "push 'a','b'c'\npush 'd'\n", "push 'a','b'c'\r\npush 'd'\r\n"},
        {"text after the list", "push 'a','b' ; c\npush 'd'\n", "push 'a','b' ; c\r\npush 'd'\r\n"},
        {"a comma before the first operand", "push ,'a'\npush 'b'\n", "push ,'a'\r\npush 'b'\r\n"},
    };
    check(cases);
}

// Only plain push lines join a merged line; any other push line stands on a
// line of its own, as written, and the plain lines after it start anew.
TEST(Rewrite, KeepsOtherPushLinesWhole) {
    // With 40 letters in the operand the stray quote lies at offset 46 of its line, so a check of
    // only the bytes near the opening quote would miss it. In the row with two CRs the second
    // belongs to the break; the first is left after the operand and, not being a blank, makes the
    // line an odd one.
    const Case cases[] = {
        {"unquoted operand", "push 'a'\npush x\npush 'b'\n", "push 'a'\r\npush x\r\npush 'b'\r\n"},
        {"several operands", "push 'a'\npush 'b','c'\n", "push 'a'\r\npush 'b','c'\r\n"},
        {"unclosed quote", "push 'a'\npush 'b\npush 'c'\n", "push 'a'\r\npush 'b\r\npush 'c'\r\n"},
        {"text after the operand", "push 'a'\npush 'b' ; c\n", "push 'a'\r\npush 'b' ; c\r\n"},
        {"push inside a longer word", "push 'a'\npushx 'b'\n", "push 'a'\r\npushx 'b'\r\n"},
        {"no blank after push", "push 'a'\npush'b'\n", "push 'a'\r\npush'b'\r\n"},
        {"a quote inside the operand", "push 'a'\npush 'b'c'\n", "push 'a'\r\npush 'b'c'\r\n"},
        {"a lone quote", "push 'a'\npush '\n", "push 'a'\r\npush '\r\n"},
        {"three quotes", "push 'a'\npush '''\n", "push 'a'\r\npush '''\r\n"},
        {"a quote inside a long operand", "push 'a'\npush '" + std::string(40, 'x') + "'y'\n",
         "push 'a'\r\npush '" + std::string(40, 'x') + "'y'\r\n"},
        {"a lone CR after the operand", "push 'a'\npush 'b'\r\r\n", "push 'a'\r\npush 'b'\r\r\n"},
        {"nothing is appended to an odd line", "push 'a\npush 'b'\n", "push 'a\r\npush 'b'\r\n"},
        {"an odd line ends the run, plain lines merge again",
         "push 'a'\npush 'b'\npush x\npush 'c'\npush 'd'\n",
         "push 'a','b'\r\npush x\r\npush 'c','d'\r\n"},
    };
    check(cases);
}

// The pass reads a listing many bytes at a time; a line must come out the
// same wherever it falls among them. Each listing is rewritten after a first
// line of every length up to 140 characters, which moves each of its lines,
// and each "push" in them, across every boundary of the pass's reading.
TEST(Rewrite, GivesTheSameWhereverALineFalls) {
    const std::string o56(56, 'o');
    // The operands built on o56 give lines of 63, 64 and 65 bytes and more, which puts their
    // closing quotes on both sides of the end of a 64-byte window. The last listings stop in the
    // middle of a run, a fold or the word push, where the end of the input has to settle what was
    // held back.
    const std::vector<std::string> listings = {
        "push 'a'\npush 'b'\npush 'c'\nx\n",
        "  push\t'a'\npush 'b' \npush '1'\nsubtract\npush '1'\r\noldAdd\r\npush 'a','b'\npush "
        "'c'\n",
        "load 'push'\npush x\npush 'a\npush 'b'c'\npush ''\npush '\n\n\r\n",
        "push '" + o56 + "'\npush '" + o56 + "o'\npush '" + o56 + "oo'\npush '" + o56 +
            "ooooooooooooo'\npush 'z'\n",
        "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
        "\t\t\t\t\t\t\t\t\tpush 'a'\npush 'b'\n",
        o56 + "push\n" + o56 + "xpush'\n" + o56 + "xxxxxxxpush\n" + o56 + "xxxxxx\r\n",
        "push 'a'\npush 'b'",
        "push 'a'\npush '1'\nsubtract",
        "push 'a'\n" + std::string(30, ' ') + "push '1'\noldAdd" + std::string(40, ' ') +
            "\npush '1'\n",
        "push 'a'\npush '1'",
        "x\npush",
        "push 'a'\npus",
    };
    for (const std::string& in : listings) {
        SCOPED_TRACE("input: " + in);
        // The listing rewritten alone is the reference. A first line of x's, or an empty one, is
        // no push line and opens no run, so it may add only itself and a CR LF in front of this
        // output.
        const std::string out = run_filter(in);
        // Lengths up to 140 shift the listing by more than two windows of 64 bytes, and the CR LF
        // variant shifts it by one byte more.
        for (std::size_t k = 0; k <= 140; ++k)
            for (const char* lb : {"\n", "\r\n"}) {
                const std::string first(k, 'x');
                // Stops at the first difference, as one fault could otherwise be reported for up
                // to 282 shifts of a single listing.
                ASSERT_EQ(run_filter(first + lb + in), first + "\r\n" + out)
                    << "after a first line of " << k;
            }
    }
}

// The output goes out through a buffer of many KiB; lines must come out
// the same wherever the buffer fills. A listing that ends with a line that
// is no push line leaves the pass as it found it, so many copies of it come
// out as as many copies of its output.
TEST(Rewrite, GivesTheSameWhereverTheOutputBufferFills) {
    // One copy holds a merge, a fold, a list that takes a line, an empty line and an odd push
    // line. It must end with a line like ret: were the last line a push line, the first line of
    // the next copy could join it, and the outputs would no longer simply add up.
    const std::string in =
        "push 'a'\n  push 'b'\r\npush '1'\nsubtract\npush 'c','d'\npush 'e'\nload 'v'\n\n"
        "push '1'\npush x\npush '" +
        std::string(40, 'y') + "'\nret\n";
    const std::string out = run_filter(in);
    std::string many_in, many_out;
    // Each copy is 139 bytes in and 127 out, so 3000 of them write 381,000 bytes. As 127 is odd,
    // the multiples of a power of two fall at changing places within the copies.
    for (int i = 0; i < 3000; ++i) {
        many_in += in;
        many_out += out;
    }
    EXPECT_EQ(run_filter(many_in), many_out);
}

}  // namespace
