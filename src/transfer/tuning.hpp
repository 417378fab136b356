#pragma once
// The download stage's tuning, derived from the machine; each value from a measurement in
// docs/benchmarks.md, under the heading named beside it.
#include <cstddef>
#include <cstdint>

namespace kestrum::transfer {

struct DownloadTuning {
    // Threads for the short disk work (writing out and staging a finished file): one per usable
    // core, at most one per file alive ("On a machine with two cores (2026-12-18, evening)": on two
    // cores, eight workers spent a tenth of a real-shaped tree's install in waking them, and one
    // alone could not keep up with 256 KiB files).
    std::size_t disk_workers = 1;
    // Files up to this size are written out and staged by the transfer loop itself, between
    // transfers: 64 KiB where the process may run on at most two cores, where a worker has no core
    // of its own; none elsewhere ("Two cores again: small files finished on the loop, the disk
    // flushed on the way (2026-12-18, later)").
    std::uint64_t disk_work_on_loop_max = 0;
    // Files from this size on start their write-back as soon as they are complete; smaller ones are
    // left to the install's one flush ("On a machine with two cores (2026-12-18, evening)": from
    // 256 KiB 1.61 s, none 1.84 s, from 1 MiB 1.68 s, from 64 KiB 1.73 s).
    std::uint64_t early_writeback_min = 256 * 1024;
    // What is staged is flushed to the disk once another this many bytes are in, one flush at a
    // time, so that the install's flush finds little left ("Two cores again: ... the disk flushed
    // on the way").
    std::uint64_t flush_step = 32 * 1024 * 1024;
};

// The tuning for a process that may run on `usable_cores` cores, with `concurrency` transfers on
// the wire (and so twice as many files alive).
DownloadTuning derive_download_tuning(unsigned usable_cores, std::size_t concurrency);

}  // namespace kestrum::transfer
