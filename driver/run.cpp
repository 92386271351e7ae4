// SPDX-License-Identifier: MIT
#include "driver/run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/version.h"
#include "pipeline/plan.h"
#include "pipeline/stream.h"
#include "platform/replace.h"
#include "text/out.h"
#include "text/read.h"

namespace peephole {

namespace {

constexpr const char version[] = "peephole " PEEPHOLE_VERSION "\n";

// The usage, printed on standard output for a request for help (status 0)
// and for too few arguments (status 1). It names the code words and their
// exit statuses, so that a script's author finds them without the manual.
constexpr const char usage[] =
    "peephole " PEEPHOLE_VERSION
    "\nusage: peephole INPUT OUTPUT\n"
    "       peephole --help | -h | /?    this text\n"
    "       peephole --version           the version\n"
    "Writes the stack-machine listing INPUT to OUTPUT, shorter: push runs merged\n"
    "and unit steps folded. Prints one code word and exits with its status:\n"
    "  END       0  OUTPUT holds the rewritten listing\n"
    "  ERR_ST    1  INPUT cannot be opened or read\n"
    "  ERR_SIZE  1  INPUT holds no text, or memory ran out\n"
    "  ERR_ED    1  OUTPUT cannot be written (printed with no line break)\n"
    "A third argument ends the run at once, printing and writing nothing, with\n"
    "status 0: quote a path that has spaces in it.\n";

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
outcome read_outcome(read_status status) {
    return status == read_status::no_memory ? outcome::err_size : outcome::err_st;
}

// What a run holds while it writes its output; run_output_free releases
// whatever is still held, however the run ended.
struct run_output {
    text_out out;             // the output's stream
    bool out_open = false;    // `out` is open and not yet closed
    replace_job job;          // the temporary, or the duplicated descriptor
    bool job_open = false;    // `job.file` is open and not handed to `out`
    os_file spool = no_file;  // the listing held until the input is read whole
};

void run_output_free(run_output& o) {
    if (o.out_open) text_close(o.out);
    if (o.job_open) file_close(o.job.file);
    if (o.spool != no_file) file_close(o.spool);
    text_release(o.out);
}

// Replacing through a temporary: the listing streams into it as the input
// is read, in memory that does not grow with it, and the temporary is
// renamed over the target only once every write, its flush to the disk and
// its close have succeeded and the input was read to its end.
outcome write_replacing(listing_stream& s, run_output& o) {
    text_open_file(o.job.file, o.out);
    text_encode_as(o.out, s.in->encoding);
    const read_status read = stream_rewrite(s, o.out);
    bool written = text_close(o.out);
    // The input is closed before the rename, which Windows refuses for an
    // open file.
    text_close_read(*s.in);
    if (written && read == read_status::ok)
        written = replace_commit(o.job);
    else
        replace_abandon(o.job);
    if (read != read_status::ok) return read_outcome(read);
    return written ? outcome::end : outcome::err_ed;
}

// Holds the rewritten listing until the input is known to be readable to
// its end, for an output written directly: in a spool when the listing is
// large, so that memory does not grow with it; in memory when it fits in
// the first block or is smaller than a listing worth threads
// (whole_listing_bytes), or when no spool can be had. Sets `spooled` to
// whether the listing is whole in the spool.
read_status hold_listing(listing_stream& s, run_output& o, bool& spooled) {
    spooled = false;
    const bool small =
        s.in->size >= 0 && static_cast<std::uint64_t>(s.in->size) < whole_listing_bytes;
    if (s.in->at_end || small || !file_open_spool(o.spool)) return stream_load(s);
    text_open_spool(o.spool, o.out);
    text_encode_as(o.out, s.in->encoding);
    const read_status read = stream_rewrite(s, o.out);
    spooled = text_flush(o.out);
    return read;
}

// Writing to the null device, which keeps nothing: the listing goes to it
// as the input is read, with nothing held, since no read error can lose
// anything there. False, with nothing written, when what `path` opens is no
// null device after all (file_open_null): the caller then writes directly.
bool write_streaming(listing_stream& s, const path_char* path, run_output& o, outcome& how) {
    os_file null;
    if (!file_open_null(path, null)) return false;
    text_open_file(null, o.out);
    text_encode_as(o.out, s.in->encoding);
    const read_status read = stream_rewrite(s, o.out);
    const bool written = text_close(o.out);
    how = read != read_status::ok ? read_outcome(read) : written ? outcome::end : outcome::err_ed;
    return true;
}

// Writing directly (a device, a pipe, a descriptor, a file beside which no
// temporary can be made): nothing reaches the output before the input has
// been read to its end without error.
outcome write_directly(listing_stream& s, const file_id& input, const path_char* path,
                       output_way way, run_output& o) {
    bool spooled;
    const read_status read = hold_listing(s, o, spooled);
    if (read != read_status::ok) return read_outcome(read);
    // A spool that could not be written (its folder full): nothing reached
    // the output, and the input cannot be read again.
    if (o.spool != no_file && !spooled) return outcome::err_ed;
    if (way == output_way::descriptor) {
        text_open_file(o.job.file, o.out);
        o.job_open = false;
    } else if (!text_open_write(path, input, o.out)) {
        return outcome::err_ed;
    }
    o.out_open = true;
    read_status rewritten = read_status::ok;
    // The spool holds the listing encoded already, its mark first.
    if (o.spool == no_file) text_encode_as(o.out, s.in->encoding);
    if (o.spool != no_file) {
        if (!file_rewind(o.spool)) o.out.failed = true;
        text_put_file(o.out, o.spool);
    } else {
        rewritten = stream_rewrite(s, o.out);
    }
    o.out_open = false;
    const bool written = text_close(o.out);
    if (rewritten != read_status::ok) return read_outcome(rewritten);
    return written ? outcome::end : outcome::err_ed;
}

// Opens the output listing, rewrites the input into it and gives the
// outcome. What is done with the output is output_policy's answer
// (platform/replace.cpp) through replace_begin: replaced through a
// temporary, written directly once the input is read whole, streamed into
// the null device, or refused.
// Every failure is named as when the whole input was loaded before the
// output was looked at: a read error, or a line that does not fit in
// memory, anywhere in the input comes before any failure of the output.
// Every regular file written is flushed to the disk before "END": a machine
// stop after it keeps the listing.
outcome write_output(listing_stream& s, const file_id& input, const path_char* path,
                     run_output& o) {
    if (!text_reserve(o.out)) return outcome::err_size;
    const output_way way = replace_begin(path, input, o.job);
    if (way == output_way::refuse) {
        const read_status read = stream_drain(s);
        return read != read_status::ok ? read_outcome(read) : outcome::err_ed;
    }
    if (way == output_way::temporary) return write_replacing(s, o);
    outcome how;
    if (way == output_way::stream && write_streaming(s, path, o, how)) return how;
    o.job_open = way == output_way::descriptor;
    return write_directly(s, input, path, way, o);
}

int write_listing(listing_stream& s, const file_id& input, const path_char* output) {
    run_output o;
    const outcome how = write_output(s, input, output, o);
    run_output_free(o);
    return report(how);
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
        status = report(read_outcome(read));
    else if (stream_first(s).size == 0)
        status = report(outcome::err_size);
    else
        status = write_listing(s, input_id, output);
    stream_end(s);
    text_close_read(in);
    return status;
}

}  // namespace peephole
