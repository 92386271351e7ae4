// SPDX-License-Identifier: MIT
// The output policy, the same on every platform: what is done with an output
// and what each failure means, from the facts replace_posix.cpp and
// replace_win32.cpp report. It sits beside them, not in driver/, because
// their commit asks it whether a refused rename may become a copy.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/replace.h"

namespace peephole {

output_way output_policy(const output_facts& f) {
    switch (f.kind) {
        // What the path leads to is not known, so it may be the input: only a
        // temporary could be written, and there is no target to put one beside.
        case output_kind::unknown:
            return output_way::refuse;
        // Nothing there can be replaced: written as it is, after the input is
        // read whole.
        case output_kind::device:
            return output_way::direct;
        // The null device keeps nothing, so nothing there can be lost to a
        // read error: it takes the listing as the input is read, with
        // nothing held for it.
        case output_kind::null_device:
            return output_way::stream;
        // A rename would put the listing in the link's place; the direct
        // write follows the link and makes the file it names. The input
        // exists, so it is no link to a missing file, and the direct write
        // checks the identity of what it opens all the same.
        case output_kind::dangling_link:
            return output_way::direct;
        // Opened through the system's link to the file behind it; that open
        // checks the identity on the open file, so the input is refused there.
        case output_kind::other_process:
            return output_way::direct;
        // Written where it stands, never cut: refused only when its writes would
        // land on the input's bytes.
        case output_kind::own_descriptor:
            return f.is_input && !f.appends ? output_way::refuse : output_way::descriptor;
        case output_kind::missing:
        case output_kind::regular:
            break;
    }
    // The input is never written in place: a direct write, or a copy into
    // it, would cut it first and lose it to any write that then failed. It
    // is replaced through a temporary or not at all.
    const output_way cannot = f.is_input ? output_way::refuse : output_way::direct;
    switch (f.rename) {
        case rename_outcome::refused_writable:
            return cannot == output_way::direct ? output_way::copy_in : output_way::refuse;
        case rename_outcome::failed:
            return output_way::refuse;
        case rename_outcome::not_tried:
            break;
    }
    // A rename needs no write permission on the file it replaces, only on
    // its folder; a listing the user may not write is left to the direct
    // write, which refuses it as a plain open would.
    if (!f.writable) return cannot;
    switch (f.temp) {
        case temp_outcome::not_tried:
        case temp_outcome::made:
            return output_way::temporary;
        // The direct write is for a target beside which no temporary can be
        // made, not for a run short of memory.
        case temp_outcome::no_memory:
            return output_way::refuse;
        case temp_outcome::cannot:
            break;
    }
    return cannot;
}

bool replace_may_copy_in(const replace_job& job, rename_outcome how) {
    output_facts facts;
    // A started job's target was a regular file the user may write, or a
    // name still free, and its temporary was made.
    facts.kind = output_kind::regular;
    facts.is_input = job.is_input;
    facts.writable = true;
    facts.temp = temp_outcome::made;
    facts.rename = how;
    return output_policy(facts) == output_way::copy_in;
}

path_char* replace_temp_name(const path_char* target, const path_char* suffix, std::size_t room,
                             bool& no_name) {
    using traits = std::char_traits<path_char>;
    const std::size_t folder = replace_folder_length(target);
    const std::size_t n = traits::length(target);
    // An empty name ("", "dir/") has no file to go beside; the direct write
    // then reports the error.
    no_name = folder == n;
    if (no_name) return nullptr;
    const std::size_t tail = traits::length(suffix);
    path_char* temp =
        static_cast<path_char*>(std::malloc((n + 1 + tail + room + 1) * sizeof(path_char)));
    if (temp == nullptr) return nullptr;
    traits::copy(temp, target, folder);
    temp[folder] = '.';
    traits::copy(temp + folder + 1, target + folder, n - folder);
    traits::copy(temp + n + 1, suffix, tail + 1);
    return temp;
}

output_way replace_begin(const path_char* path, const file_id& input, replace_job& job) {
    job = replace_job{};
    job.input = input;
    output_facts facts = replace_look(path, input, job);
    output_way way = output_policy(facts);
    if (way == output_way::temporary) {
        facts.temp = replace_make_temp(job);
        way = output_policy(facts);
    }
    if (way == output_way::temporary || way == output_way::descriptor) return way;
    if (facts.kind == output_kind::own_descriptor && job.file != no_file) file_close(job.file);
    replace_release(job);
    return way;
}

}  // namespace peephole
