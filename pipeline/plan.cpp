// SPDX-License-Identifier: MIT
#include "pipeline/plan.h"

namespace peephole {

pipeline_plan plan_for(std::int64_t size, unsigned processors) {
    pipeline_plan plan;
    plan.threads = processors > 0 ? processors : 1;
    plan.block = stream_block_bytes;
    if (size < 0) return plan;
    const std::size_t n = static_cast<std::size_t>(size);
    // A listing this small is done sooner by one pass on the caller's thread
    // than threads can be started and handed blocks: it goes through one
    // small block at a time there (or, when smaller still, is read whole in
    // the first), which stays in the cache from the read to the pass.
    if (n < whole_listing_bytes) {
        plan.block = n < small_block_bytes ? n + 1 : small_block_bytes;
        plan.threads = 1;
        return plan;
    }
    // Below a few tens of MiB, a thread more costs more than it saves: each
    // costs its start, its end and the first touch of its slots' memory,
    // while the writer bounds the run. Such a listing takes a few threads,
    // in blocks that stay in the processor's cache from the read to the pass.
    if (n < mid_listing_bytes) {
        if (plan.threads > mid_threads) plan.threads = mid_threads;
        plan.block = mid_block_bytes;
    }
    const std::size_t pieces = n / plan.block + 1;
    if (pieces < plan.threads) plan.threads = static_cast<unsigned>(pieces);
    return plan;
}

pipeline_plan plan_in_memory(std::size_t size, pipeline_plan planned) {
    pipeline_plan plan = planned;
    if (plan.block == 0) plan.block = 1;
    const std::size_t pieces = size / plan.block + 1;
    if (pieces < plan.threads) plan.threads = static_cast<unsigned>(pieces);
    if (plan.threads <= 1) {
        plan.threads = 1;
        plan.block = size > 0 ? size : 1;
    }
    return plan;
}

}  // namespace peephole
