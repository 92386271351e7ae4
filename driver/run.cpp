// SPDX-License-Identifier: MIT
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>

#include "driver/version.h"
#include "platform/replace.h"
#include "platform/text_stream.h"
#include "rewrite/rewrite.h"

namespace {

constexpr const char usage[] =
    "peephole " PEEPHOLE_VERSION
    "\nusage: peephole INPUT OUTPUT\n"
    "Writes INPUT's stack-machine listing to OUTPUT with push runs merged and unit steps "
    "folded.\n";

int fail(const char* code_word) {
    std::fputs(code_word, stdout);
    return 1;
}

// Opens the output listing, rewrites `buff` into it and reports the outcome.
//
// A regular file, or one that does not exist yet, is never written in place:
// the listing goes to a temporary file beside it and is renamed over it only
// once every write and the close have succeeded, so a failed run leaves the
// output as it was (the input too, when both paths name one file) and no
// temporary behind. A device or a pipe cannot be replaced and is written
// directly, as is a file beside which no temporary can be made, unless it is
// the input's own file: that is never written in place, and the run fails
// before a byte is written. An output that names one of the process's own
// descriptors (/dev/stdout) is written through that descriptor.
int write_listing(const text_block& buff, const file_id& input, const path_char* output) {
    // The stream's buffer is large; it lives on the heap, not the stack.
    text_out* out = static_cast<text_out*>(std::malloc(sizeof(text_out)));
    if (out == nullptr) return fail("ERR_SIZE\n");
    replace_job job;
    const replace_start how = replace_begin(output, input, job);
    if (how == replace_start::refused) {
        std::free(out);
        return fail("ERR_ED");
    }
    const bool replacing = how == replace_start::started;
    if (replacing || how == replace_start::descriptor) {
        text_open_file(job.file, *out);
    } else if (!text_open_write(output, *out)) {
        std::free(out);
        return fail("ERR_ED");
    }
    rewrite_listing(buff, *out);
    // The listing is closed, and every write checked, before the code word
    // is printed: "END" means the listing is whole on disk.
    bool written = text_close(*out);
    std::free(out);
    if (replacing) {
        if (written)
            written = replace_commit(job);
        else
            replace_abandon(job);
    }
    if (!written) return fail("ERR_ED");
    std::fputs("END\n", stdout);
    return 0;
}

}  // namespace

int peephole_run(int argc, const path_char* const* argv) {
    // Exactly two paths. A third argument ends the run at once, quietly and
    // with success, as callers of the tool have always seen it do.
    if (argc < 3) {
        std::fputs(usage, stdout);
        return 1;
    }
    if (argc > 3) return 0;
    const path_char* input = argv[1];
    const path_char* output = argv[2];

    // The whole input is in memory, and its file closed, before the output is
    // opened: both paths may name the same file.
    text_block buff;
    file_id input_id;
    switch (text_read_file(input, buff, input_id)) {
        case read_status::ok:
            break;
        case read_status::cannot_open:
        case read_status::read_failed:
            return fail("ERR_ST\n");
        case read_status::no_memory:
            return fail("ERR_SIZE\n");
    }
    const int status = buff.size == 0 ? fail("ERR_SIZE\n") : write_listing(buff, input_id, output);
    std::free(const_cast<char*>(buff.text));
    return status;
}
