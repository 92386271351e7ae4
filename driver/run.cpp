// SPDX-License-Identifier: MIT
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>

#include "driver/version.h"
#include "pipeline/engine.h"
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

// The outcome of the engine's answer `answer`: the listing written, a read
// error, no text or memory, or an output that cannot be written.
outcome engine_outcome(int answer) {
    switch (answer) {
        case engine_end:
            return outcome::end;
        case engine_err_read:
            return outcome::err_st;
        case engine_err_sink:
            return outcome::err_ed;
        default:
            return outcome::err_size;
    }
}

// What the rewritten listing goes into. Each sink is chosen from
// replace_begin's answer (sink_choose), takes the listing through one text
// stream (sink_open) and ends the run its own way (sink_finish).
enum class sink_kind {
    refused,      // no sink: nothing may be written, and the input is only read to its end
    temporary,    // the temporary beside the target, renamed over it at the end
    null_device,  // the null device, which keeps nothing: written as the input is read
    spool,        // a spool that holds the listing for an output written directly,
                  // copied to the output once the input is read whole
    direct,       // an output written directly, opened once the input is whole in memory
};

// A sink and what it holds; sink_free releases whatever is still held,
// however the run ended.
struct sink {
    sink_kind kind = sink_kind::refused;
    text_out out;                     // the text stream on the sink
    replace_job job;                  // the temporary, or the duplicated descriptor
    bool job_open = false;            // `job.file` is the output and not yet handed to `out`
    os_file file = no_file;           // the null device until `out` takes it, or the spool
    const path_char* path = nullptr;  // the output listing's path
    file_id input;                    // the input's identity, which the output must not have
    bool opened = false;              // `out` is open on the sink
};

void sink_free(sink& k) {
    if (k.job_open) file_close(k.job.file);
    if (k.file != no_file) file_close(k.file);
    text_release(k.out);
}

// Chooses the sink for the output `k.path`, which replace_begin answered
// with `way`. An output written directly gets nothing before the input has been
// read to its end without error, so its listing is held meanwhile: in a
// spool when it is large, so that memory does not grow with it; in memory
// when it is small enough (engine_input_small), or when no spool can be
// had. The null device needs no holding, since no read error can lose
// anything there; when what the path opens is no null device after all
// (file_open_null), it is written directly.
void sink_choose(sink& k, output_way way, const engine& e) {
    switch (way) {
        case output_way::refuse:
            k.kind = sink_kind::refused;
            return;
        case output_way::temporary:
            k.kind = sink_kind::temporary;
            return;
        case output_way::stream:
            if (file_open_null(k.path, k.file)) {
                k.kind = sink_kind::null_device;
                return;
            }
            break;
        case output_way::descriptor:
            k.job_open = true;
            break;
        case output_way::direct:
        case output_way::copy_in:
            break;
    }
    const bool spooled = !engine_input_small(e) && file_open_spool(k.file);
    k.kind = spooled ? sink_kind::spool : sink_kind::direct;
}

// Opens the output that is written directly, on `out`: the duplicated
// descriptor, or the path, which must not lead to the input's own file.
bool open_output(sink& k) {
    if (!k.job_open) return text_open_write(k.path, k.input, k.out);
    text_open_file(k.job.file, k.out);
    k.job_open = false;
    return true;
}

// Opens the sink's text stream, which the rewritten listing goes into.
// False when the output written directly cannot be opened.
bool sink_open(sink& k) {
    switch (k.kind) {
        case sink_kind::temporary:
            text_open_file(k.job.file, k.out);
            return true;
        case sink_kind::null_device:
            text_open_file(k.file, k.out);
            k.file = no_file;
            return true;
        case sink_kind::spool:
            text_open_spool(k.file, k.out);
            return true;
        case sink_kind::direct:
            return open_output(k);
        case sink_kind::refused:
            break;
    }
    return false;
}

// The sink's open as the engine calls it, once the output may be written;
// it remembers whether the stream is open, and so is to be finished.
bool sink_open_for_engine(void* owner) {
    sink& k = *static_cast<sink*>(owner);
    k.opened = sink_open(k);
    return k.opened;
}

// Ends the sink's stream once the engine's step answered `answer`, and
// gives whether the listing is written: the temporary renamed over the
// target, the spool copied to the output, the output closed. When the
// listing could not be read or rewritten whole, the
// temporary is abandoned and nothing reaches the output from the spool.
// Every regular file written is flushed to the disk by its close, before
// "END": a machine stop after it keeps the listing.
bool sink_finish(sink& k, int answer, text_reader& in) {
    switch (k.kind) {
        case sink_kind::temporary: {
            const bool written = text_close(k.out);
            // The input is closed before the rename, which Windows refuses
            // for an open file.
            text_close_read(in);
            if (written && answer == engine_end) return replace_commit(k.job);
            replace_abandon(k.job);
            return false;
        }
        case sink_kind::spool:
            // A spool that could not be written (its folder full) leaves the
            // output untouched, and the input cannot be read again.
            if (!text_flush(k.out) || answer != engine_end || !open_output(k)) return false;
            // The spool holds the listing encoded already, its mark first.
            if (!file_rewind(k.file)) k.out.failed = true;
            text_put_file(k.out, k.file);
            return text_close(k.out);
        case sink_kind::null_device:
        case sink_kind::direct:
            return text_close(k.out);
        case sink_kind::refused:
            break;
    }
    return false;
}

// Opens the output listing `k.path`, has the engine rewrite its attached
// input into it and gives the outcome. What is done with the output is
// output_policy's answer (platform/replace.cpp) through replace_begin, and
// its sink is chosen from that answer.
// Every failure is named as when the whole input was loaded before the
// output was looked at: a read error, or a line that does not fit in
// memory, anywhere in the input comes before any failure of the output.
// A refused output gets no sink: the input is read to its end one block at
// a time and dropped, with nothing rewritten and so no line held, so that a
// read error is still the run's answer; the output is not touched.
outcome write_output(engine& e, text_reader& in, sink& k) {
    if (!text_reserve(k.out)) return outcome::err_size;
    sink_choose(k, replace_begin(k.path, k.input, k.job), e);
    engine_sink to;
    if (k.kind != sink_kind::refused)
        to = engine_sink{&k.out, k.kind == sink_kind::direct, sink_open_for_engine, &k};
    const int answer = engine_step(e, to);
    // A sink that was never opened (no sink, an output that cannot be
    // opened, or a read error before it could be) has nothing to finish.
    const bool written = k.opened && sink_finish(k, answer, in);
    if (answer != engine_end) return engine_outcome(answer);
    return written ? outcome::end : outcome::err_ed;
}

int write_listing(engine& e, text_reader& in, const file_id& input, const path_char* output) {
    sink k;
    k.path = output;
    k.input = input;
    const outcome how = write_output(e, in, k);
    sink_free(k);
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
    engine* const e = engine_create();
    const int answer = e != nullptr ? engine_attach(*e, in) : engine_err_size;
    const int status = answer == engine_more ? write_listing(*e, in, input_id, output)
                                             : report(engine_outcome(answer));
    engine_free(e);
    text_close_read(in);
    return status;
}

}  // namespace peephole
