#pragma once

// Memory behaviour of long transfers, process-wide.
//
// A file moves through buffers of a few hundred KiB: our chunks, and the read and write buffers
// of Qt's TLS sockets, allocated and freed again for every piece. With glibc's defaults such a
// block is above the mmap threshold (128 KiB) or lands at the top of the heap, which is trimmed
// as soon as 128 KiB are free, so nearly every piece is mapped, faulted in page by page and
// handed back to the kernel. Measured on a 256 MiB download: 24,000 page faults in the server
// and a fifth of the throughput of the same transfer with the blocks kept in the heap.
//
// keepStreamBuffersResident() raises both thresholds once per process: blocks up to 1 MiB come
// from the heap, and up to 8 MiB of freed heap is kept for reuse. Memory still does not grow
// with the file (the buffers are bounded); at most 8 MiB of freed heap stays mapped. The peer
// API server and the download client call it when they start; calling it again does nothing.

namespace paxlume {

void keepStreamBuffersResident();

} // namespace paxlume
