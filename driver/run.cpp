// SPDX-License-Identifier: MIT
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>

#include "driver/stream.h"
#include "driver/version.h"
#include "platform/replace.h"
#include "rewrite/rewrite.h"
#include "text/out.h"
#include "text/read.h"

namespace {

constexpr const char version[] = "peephole " PEEPHOLE_VERSION "\n";

constexpr const char usage[] =
    "peephole " PEEPHOLE_VERSION
    "\nusage: peephole INPUT OUTPUT\n"
    "       peephole --help | -h | /?    this text\n"
    "       peephole --version           the version\n"
    "Writes INPUT's stack-machine listing to OUTPUT with push runs merged and unit steps "
    "folded.\n";

// Whether the argument `arg` is exactly `word`, an ASCII word, whatever the
// width of the platform's path characters.
bool is_word(const path_char* arg, const char* word) {
    for (; *word != '\0'; ++arg, ++word)
        if (*arg != static_cast<path_char>(*word)) return false;
    return *arg == 0;
}

// How a run ends. Each outcome has one code word, printed exactly as the
// table gives it ("ERR_ED" has no line break, as callers of the tool have
// always seen it), and one exit status.
enum class outcome { end, err_st, err_size, err_ed };

struct code_word {
    const char* text;
    int status;
};

constexpr code_word code_words[] = {
    {"END\n", 0},
    {"ERR_ST\n", 1},
    {"ERR_SIZE\n", 1},
    {"ERR_ED", 1},
};

// Prints the code word of `how` on standard output and gives the run's exit
// status: the one place a run reports how it ended.
int report(outcome how) {
    const code_word& word = code_words[static_cast<int>(how)];
    std::fputs(word.text, stdout);
    return word.status;
}

// The outcome of reading that ended badly: a read error, or a line too long
// for the memory there is.
int read_failure(read_status status) {
    return report(status == read_status::no_memory ? outcome::err_size : outcome::err_st);
}

// Opens the output listing, rewrites the input into it and reports the
// outcome. Every failure is named as when the whole input was loaded before
// the output was looked at: a read error, or a line that does not fit in
// memory, anywhere in the input comes before any failure of the output.
//
// A regular file, or one that does not exist yet, is never written in place:
// the listing goes to a temporary file beside it and is renamed over it only
// once every write and the close have succeeded and the input was read to
// its end, so a failed run leaves the output as it was (the input too, when
// both paths name one file: the open input keeps the old file) and no
// temporary behind. Such a listing is streamed: rewritten and written as it
// is read, in memory that does not grow with it. A device or a pipe cannot be
// replaced and is written directly, as is a file beside which no temporary
// can be made; as nothing may reach it when the input cannot be read whole,
// the input is loaded whole first. The input's own file is never written
// in place: when it cannot be replaced, the run fails before a byte is
// written; nor is a file that may be the input because what the output is
// could not be found out. An output that names one of the process's own
// descriptors (/dev/stdout) is written through that descriptor, one of
// another process's (/proc/PID/fd/N) through the system's link to its file,
// also loaded whole first. Every regular file written is flushed to the
// disk before "END": a machine stop after it keeps the listing.
int write_listing(listing_stream& s, const file_id& input, const path_char* output) {
    // The stream's buffer is large; it lives on the heap, not the stack.
    text_out* out = static_cast<text_out*>(std::malloc(sizeof(text_out)));
    if (out == nullptr) return report(outcome::err_size);
    replace_job job;
    const replace_start how = replace_begin(output, input, job);
    if (how == replace_start::refused) {
        std::free(out);
        const read_status read = stream_drain(s);
        return read != read_status::ok ? read_failure(read) : report(outcome::err_ed);
    }
    const bool replacing = how == replace_start::started;
    read_status read;
    if (replacing) {
        text_open_file(job.file, *out);
        read = stream_rewrite(s, *out);
    } else {
        read = stream_load(s);
        if (read != read_status::ok) {
            if (how == replace_start::descriptor) file_close(job.file);
            std::free(out);
            return read_failure(read);
        }
        if (how == replace_start::descriptor) {
            text_open_file(job.file, *out);
        } else if (!text_open_write(output, input, *out)) {
            std::free(out);
            return report(outcome::err_ed);
        }
        read = stream_rewrite(s, *out);
    }
    // The listing is closed, and every write checked, before the code word
    // is printed: "END" means the listing is whole on disk. The input is
    // closed before the rename, which Windows refuses for an open file.
    bool written = text_close(*out);
    std::free(out);
    text_close_read(*s.in);
    if (replacing) {
        if (written && read == read_status::ok)
            written = replace_commit(job);
        else
            replace_abandon(job);
    }
    if (read != read_status::ok) return read_failure(read);
    if (!written) return report(outcome::err_ed);
    return report(outcome::end);
}

}  // namespace

int peephole_run(int argc, const path_char* const* argv) {
    // A request for help or the version, as the only argument, is answered
    // with success: "/?" as Windows tools answer it, "--help", "-h" and
    // "--version" as GNU tools do. Every platform takes all of them, so that
    // a script reads the same from either build.
    if (argc == 2) {
        const path_char* arg = argv[1];
        if (is_word(arg, "--help") || is_word(arg, "-h") || is_word(arg, "/?")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (is_word(arg, "--version")) {
            std::fputs(version, stdout);
            return 0;
        }
    }
    // Exactly two paths. Fewer print the usage after a mistake; a third
    // argument ends the run at once, quietly and with success, as callers of
    // the tool have always seen it do.
    if (argc < 3) {
        std::fputs(usage, stdout);
        return 1;
    }
    if (argc > 3) return 0;
    const path_char* input = argv[1];
    const path_char* output = argv[2];

    // The first block of the input is read before the output is looked at:
    // an input with no text in it ends the run before any file is made.
    text_reader in;
    file_id input_id;
    if (!text_open_read(input, in, input_id)) return report(outcome::err_st);
    listing_stream s;
    std::size_t block;
    unsigned threads;
    stream_plan(in.size, block, threads);
    const read_status read = stream_begin(s, in, block, threads);
    int status;
    if (read != read_status::ok)
        status = read_failure(read);
    else if (stream_first(s).size == 0)
        status = report(outcome::err_size);
    else
        status = write_listing(s, input_id, output);
    stream_end(s);
    text_close_read(in);
    return status;
}
