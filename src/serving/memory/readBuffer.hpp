// A connection's socket reads land here; a long head or trailer grows it to hold the whole.
// Its memory comes from the block pool, so a read block goes back to the thread's cache.
#pragma once

#include "serving/beast.hpp"
#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

using ReadBuffer = beast::basic_flat_buffer<BlockAllocator<char>>;

}  // namespace brontavel::serving
