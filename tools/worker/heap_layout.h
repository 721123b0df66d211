// The worker's zygote lays out its heap for the children it forks (see
// zygote.cpp): what a child's buffers are cut from, and what its fork copies.
#ifndef QUORVEL_TOOLS_WORKER_HEAP_LAYOUT_H
#define QUORVEL_TOOLS_WORKER_HEAP_LAYOUT_H

namespace quorvel::worker {

// Where a child's buffers come from, and what its fork copies. A child starts
// with the zygote's heap, and what is free there lies in pages the zygote has
// touched: pieces GDCM freed as it built its dictionary, and the rest of the
// huge page that the zygote's last allocation faulted in whole. A buffer cut
// from those is copied from the zygote 4 KB at a time as the child writes it.
// Which of a file's buffers fell there depended on where the heap happened to
// begin and end, and moved an uncompressed DICOM's page faults between some
// 100 and 600 from one zygote to the next. And each fork copied a page-table
// entry for every 4 KB page of the heap the zygote had written (some 1,400
// with GDCM), which the child's exit took down again. So, once everything is
// loaded, the zygote takes for itself every free piece of the heap, of any
// size (the pages of the large ones given back), and its last huge page but
// 256 KB; gives back the heap past them and the pages of those 256 KB; and
// lays what lies below on huge pages. A child's small buffers then take
// cleared pages of its own, its large ones grow the heap into pages of its
// own (2 MB a fault where the kernel gives huge pages), and its fork copies
// one entry for each 2 MB of the zygote's heap. The zygote receives its
// messages into storage outside the heap (wire::UseReceiveStorage) and keeps
// its records outside it (zygote.cpp), so that its own work after a fork
// writes none of those pages. Only glibc's allocator is laid out so; under
// another this does nothing.
//
// StartTheHeapOnAHugePage before anything is loaded; LeaveChildrenAHeapOfTheirOwn
// once everything is (and again after anything loaded later), before the
// forks. After it, a process must not write to its heap below the top: what
// it keeps and writes after a fork belongs outside the heap.
void StartTheHeapOnAHugePage();
void LeaveChildrenAHeapOfTheirOwn();

}  // namespace quorvel::worker

#endif
