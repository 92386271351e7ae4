// SPDX-License-Identifier: MIT
// Replacing a file whole: the new contents go to a temporary file beside the
// target and are renamed over it only once they are complete, so a run that
// fails part way leaves the target as it was.
//
// The caller writes through `replace_job::file` and closes that file itself
// (every handle on both files must be closed before the rename: Windows
// refuses to replace an open file), then either commits or abandons the job.
// Either way the temporary file is gone afterwards.
#pragma once

#include "platform/file.h"

struct replace_job {
    os_file file = no_file;       // the open temporary file
    path_char* temp = nullptr;    // its path (heap)
    path_char* target = nullptr;  // the file it replaces: symbolic links followed (heap)
    bool is_input = false;        // the target is the input listing's own file
};

enum class replace_start {
    started,       // `job.file` is open on a fresh temporary beside the target
    not_regular,   // the target exists but is no regular file (a device, a pipe)
    no_temporary,  // no temporary file could be made beside the target
    refused,       // the target is the input's own file and cannot be replaced
                   // through a temporary: writing it directly would cut the
                   // input first, so nothing may be written at all
};

// Begins replacing `path`, following symbolic links so that the file a link
// names is replaced and the link stays. The temporary file is made in the
// target's folder, so the rename never crosses file systems, and it already
// has the mode the listing will have: that of the file it replaces, or the
// usual mode of a new file. Unless the answer is `started`, nothing was made
// and `job` holds nothing to release: the caller writes to `path` directly.
// `input` is the identity of the input listing, so that a target that is the
// input's own file is never left to the direct write.
replace_start replace_begin(const path_char* path, const file_id& input, replace_job& job);

// Renames the temporary file, already closed by the caller, over the target.
// False when the rename failed; the temporary is then removed and the target
// is as it was.
bool replace_commit(replace_job& job);

// Removes the temporary file, already closed by the caller, and leaves the
// target as it was.
void replace_abandon(replace_job& job);
