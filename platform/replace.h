// SPDX-License-Identifier: MIT
// Replacing a file whole: the new contents go to a temporary file beside the
// target and are renamed over it only once they are complete, so a run that
// fails part way leaves the target as it was.
//
// The caller writes through `replace_job::file` and closes that file itself
// (every handle on both files must be closed before the rename: Windows
// refuses to replace an open file), then either commits or abandons the job.
// Either way the temporary file is gone afterwards. One job at a time: the
// program replaces one listing a run.
//
// On POSIX, from a `started` answer until the commit or abandon returns, a
// signal that ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGXFSZ and the other asynchronous ones whose default is to end it) first
// removes the temporary, on whatever thread it lands, and then ends the
// process as it would have: same signal, same status. A signal the process
// was started with ignored stays ignored. While the temporary is being made
// and while the commit or abandon works, such a signal waits until the step
// is done, so that it never finds a half-made file or a half-copied target.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and SIGKILL are not
// caught and can leave the temporary.
#pragma once

#include "platform/file.h"

namespace peephole {

struct replace_job {
    os_file file = no_file;       // the open temporary file, or a copy of the descriptor
    path_char* temp = nullptr;    // its path (heap)
    path_char* target = nullptr;  // the file it replaces: symbolic links followed (heap)
    bool is_input = false;        // the target is the input listing's own file
    file_id input;                // the input listing's identity
    file_id looked;               // the target's identity as the look found it; unknown
                                  // for a new listing
};

// What is done with an output: output_policy's answer.
enum class output_way {
    temporary,   // replace through a temporary: make one if not tried yet
    descriptor,  // write through the duplicated descriptor, where it stands
    direct,      // write to the path itself once the input is read whole
    stream,      // write to the path itself as the input is read
    copy_in,     // copy the listing into the target, as a redirection would
    refuse,      // write nothing: ERR_ED
};

// Begins writing the output `path`, following symbolic links so that the
// file a link names is replaced and the link stays. The answer is
// output_policy's, from what the look at the path found, and for a target to
// replace, whether a temporary could be made beside it; it is never
// `copy_in`, which only a commit can come to. The temporary file is made in
// the target's folder, so the rename never crosses file systems, and it
// already has what the listing will keep: the mode, the owner where the user
// may give it, and on POSIX the extended attributes and access ACL of the
// file it replaces; a new listing is created as a plain create would make it
// (0666 less the umask, or the folder's default ACL).
//   temporary   `job.file` is open on a fresh temporary beside the target,
//               to be closed and then committed or abandoned;
//   descriptor  the path names one of the process's own descriptors
//               (/dev/stdout, /dev/fd/N, /proc/self/fd/N, ...): `job.file`
//               is a duplicate of it, to be written where it stands and
//               closed, never committed or abandoned (POSIX only);
//   direct      `path` is to be written directly, once the input is read
//               whole (a device, a pipe, another process's descriptor, a
//               file beside which no temporary can be made);
//   stream      `path` leads to the null device, which keeps nothing: it may
//               be written as the input is read;
//   refuse      nothing may be written at all.
// For every answer but the first two, nothing was made and `job` holds
// nothing to release. `input` is the identity of the input listing, so that
// a target that is the input's own file, or may be, is never left to the
// direct write; the direct write checks the identity once more on the file
// it opened (file_open_write). Portable (replace.cpp): the look, the
// temporary and the rename are the platform files'.
output_way replace_begin(const path_char* path, const file_id& input, replace_job& job);

// Renames the temporary file, already closed (and so flushed to the disk, by
// text_close) by the caller, over the target, and flushes the target's
// folder, so that after a machine stop the target is the old file or the
// whole new one.
// When the system refuses the rename although the target is a regular file
// the user may write (a file bind-mounted over another, a file of another
// owner in a sticky folder such as /tmp, a file another program holds open on
// Windows) and it is not the input's own file, the listing is copied into the
// target instead, as a redirection would write it: opened without cutting,
// written, cut to the new length, flushed to the disk; the target keeps its
// identity, owner, mode and attributes. What the copy opens is checked
// before a byte is written, as the direct write checks it: it must be the
// file the look found (when it found one), a regular file, and never the
// input's own file, however the path changed since. The answer is whether
// the rename and the folder's flush, or that whole copy, succeeded: when
// only the folder's flush failed, the target already has the new listing,
// which a machine stop may take back. A copy that fails part way leaves the target holding
// part of the new listing, as any failed direct write does. The temporary is
// removed whatever the outcome; after a failed rename without a copy the
// target is as it was.
bool replace_commit(replace_job& job);

// Removes the temporary file, already closed by the caller, and leaves the
// target as it was.
void replace_abandon(replace_job& job);

// The output policy's facts and its one function. The platform files report
// what they find (what a path leads to, whether a temporary could be made,
// how a rename failed) and act on the answer; output_policy alone decides
// what each finding means, so that every rule of what a failed run leaves on
// disk (doc/outputs.md) is written once, in replace.cpp.

// What the look at an output path found.
enum class output_kind {
    missing,         // nothing there yet: a new listing
    regular,         // a regular file
    device,          // no regular file: a device, a pipe, a socket, a folder
    null_device,     // the null device (/dev/null, NUL), which keeps nothing
    dangling_link,   // a symbolic link to a file not there yet whose name the
                     // look cannot have (Windows): a rename would replace the
                     // link itself, not make the file it names
    own_descriptor,  // one of the process's own descriptors (POSIX)
    other_process,   // a descriptor of another process (POSIX)
    unknown,         // the look failed: what is there, and so whether it is
                     // the input, is not known
};

// How making the temporary beside the target went.
enum class temp_outcome {
    not_tried,
    made,
    cannot,     // the folder refused it, the target has no name to go
                // beside, or its metadata could not be given to it
    no_memory,  // memory for its name could not be had
};

// How the rename of the temporary over the target went.
enum class rename_outcome {
    not_tried,
    refused_writable,  // refused in a way that leaves the target itself
                       // writable (a mount point, a sticky folder, a file
                       // another program holds open on Windows)
    failed,            // any other failure
};

struct output_facts {
    output_kind kind = output_kind::unknown;
    bool is_input = false;  // the file is the input listing's own
    bool writable = false;  // the user may write it (for `missing`: make it)
    bool appends = false;   // own_descriptor: its writes land at or after the
                            // end of its file (opened to append, or standing there)
    temp_outcome temp = temp_outcome::not_tried;
    rename_outcome rename = rename_outcome::not_tried;
};

// The one function that decides what is done with an output, at each of
// its steps: begun with the look's facts alone, asked again once a temporary
// was tried, and at the commit once a rename failed.
output_way output_policy(const output_facts& facts);

// Whether the listing may be copied into the target of `job` after a rename
// that failed as `how`: output_policy asked at the commit.
bool replace_may_copy_in(const replace_job& job, rename_outcome how);

// Platform steps that replace_begin calls, in this order. The look fills
// `job.target` (heap) for `missing` and `regular`, `job.looked` for
// `regular`, and `job.file` (a duplicate) for `own_descriptor`, and keeps
// what else the temporary takes over.
output_facts replace_look(const path_char* path, const file_id& input, replace_job& job);

// Makes the temporary beside `job.target` (named by replace_temp_name) with
// what the look kept, and sets `job.file` and `job.temp`. On any answer but
// `made` nothing is left behind.
temp_outcome replace_make_temp(replace_job& job);

// Frees what `job` and the look hold (not its open file) and empties it.
void replace_release(replace_job& job);

// The length of the folder part of `path`, up to and including its last
// separator (on Windows also the colon of "C:name"); 0 for a bare name.
std::size_t replace_folder_length(const path_char* path);

// The temporary's name for `target`, on the heap: in the target's folder, a
// dot, the target's name, then `suffix` and room for `room` more characters
// after it (the platform's spelling: ".NAME.XXXXXX" on POSIX, ".NAME.PID-N.tmp"
// on Windows). Null when the target has no name to go beside (an empty path,
// one that ends in a separator: `no_name` set) or memory ran out.
path_char* replace_temp_name(const path_char* target, const path_char* suffix, std::size_t room,
                             bool& no_name);

}  // namespace peephole
