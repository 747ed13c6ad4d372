// Process-wide allocator tuning for programs about to hold tens of megabytes.
#pragma once

#include <cstddef>

namespace quoll::util {

// Prepares the process heap for decoding about `text_size` bytes: the memory the
// tree will occupy (several times the text) is reserved in the heap and backed by
// transparent huge pages. Where every first touch of a 4 KiB page traps (virtual
// machines), that saves more time than the parsing takes. Process-wide and
// permanent (large allocations then stay inside the heap too), so it suits a
// program about to decode and render tens of megabytes, once. Does nothing for
// texts under a few megabytes or where unsupported.
void PrepareHeapForDecode(size_t text_size);

}  // namespace quoll::util
