// The serving layer's sizes and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brontavel::serving {

// The request line and fields may take this much, empty lines before them included; a larger
// head gets 431.
inline constexpr std::size_t maxHeadBytes = (std::size_t{1} << 20) + 4096;

// The part of a head that never draws from the process-wide head budget (memory/headBudget.hpp).
// Browsers' heads stay well below it, so ordinary requests are served whatever an attacker
// holds; a head is read no further than this until the budget covers more, so each connection
// holds at most this much uncounted.
inline constexpr std::size_t unbudgetedHeadBytes = std::size_t{8} << 10;

// A chunk-size line, extensions included, may take this much, as in mature servers (Tomcat
// allows 8 KiB of extensions); a longer one fails the body. A trailer section may take as
// much as a head.
inline constexpr std::size_t maxChunkLineBytes = std::size_t{8} << 10;

// A reply that goes out while more than this much of its request's body has still to come
// ends the connection once the body is drained: a client that stops sending its body when
// the reply arrives and then reuses the connection would send its next request into what we
// still read as body, and with no time-outs both sides would wait forever.
inline constexpr std::uint64_t maxUnreadBodyToKeepAlive = std::uint64_t{256} << 10;

// Socket reads land in blocks of this size; the parser then hands a handler as little as it
// asks for. Upload throughput is set by how few system calls move a body.
inline constexpr std::size_t readBlockSize = std::size_t{256} << 10;

// Body buffers (bodyBuffer) of this size are recycled per serving thread: a download's chunk.
inline constexpr std::size_t recycledBodyBufferSize = std::size_t{64} << 10;

// More pairs than this and the query is not decoded at all (http/queryDecoding.hpp): a lookup
// decodes pair after pair until it finds its name, so this bounds what one target can make
// each lookup cost, far above the few pairs a client of this service sends.
inline constexpr std::size_t maxQueryPairs = 10000;

// What a serving thread caches of freed blocks (memory/blockPool.hpp): read blocks for a burst
// of active connections, and download chunks for as many downloads as a thread may stream at
// once, since a chunk that went back to malloc would leave a hole there for small blocks to
// split. Beyond these, blocks go back to malloc.
inline constexpr std::size_t maxCachedReadBlocks = 32;
inline constexpr std::size_t maxCachedBodyBlocks = 1024;
// Every block up to this size is one of this size, kept like a chunk: a small body's room (a
// 1-byte download's), a target or kept field too long to sit inside its string. So an
// ordinary request calls no malloc for them.
inline constexpr std::size_t smallBlockBytes = 64;
inline constexpr std::size_t maxCachedSmallBlocks = 1024;

// Buffers larger than a read block (long heads', gather blocks) are slots of kept mappings
// (memory/blockPool.cpp), this many to a mapping: a long head then costs no mmap of its own,
// and a mapping of 80 MiB of address space is touched only as its slots are used.
inline constexpr std::size_t slotsPerChunk = 64;

// What malloc's heaps grow and shrink by (prepareHeapForServing): each step is a system call
// that holds the process's address-space lock, which malloc's default 128 KiB steps made the
// serving threads wait on for seconds when a thousand connections took read blocks at once.
inline constexpr int heapStepBytes = 8 << 20;

// The head budget (memory/headBudget.cpp) is an eighth of the memory the process may use: the
// machine's, or its cgroup's limit when that is lower (memory/memoryLimit.hpp), since the
// kernel kills the process at that limit, long before any 431, whatever the machine has. It is
// never less than smallestHeadBudgetBytes, so a small machine still holds about 240 heads at
// the limit at once, unless that would pass a quarter of that memory.
inline constexpr std::size_t headBudgetShare = 8;
inline constexpr std::size_t smallestHeadBudgetBytes = std::size_t{256} << 20;
inline constexpr std::size_t largestHeadBudgetShare = 4;

// How often a serving thread that has been active gives back what its load left unused
// (loopContext.cpp): cached blocks untouched for a whole period, and malloc's free pages.
inline constexpr std::chrono::milliseconds memoryTrimPeriod{1000};

// When we end a connection whose input we no longer parse, bytes the peer is still sending
// are read and dropped up to this much before closing, so the close does not become a reset
// that destroys the response before the peer has read it.
inline constexpr std::size_t maxLingerBytes = std::size_t{1} << 20;
// They are read into one scratch block per serving thread of this size (LoopContext's
// LingerSink): nobody reads it, so it needs only to take a read's worth at a time.
inline constexpr std::size_t lingerSinkBytes = std::size_t{16} << 10;

// Where the upload handler reads every body (bufferSize, endpoints/loopState.hpp): the
// parser copies each read block into it piece by piece and nobody reads it, so it is kept
// small enough to stay in the first-level cache while a body streams through.
inline constexpr std::size_t uploadSinkBytes = 8192;

// Beast stores a field value of at most this many bytes; a redirect whose Location would be
// longer gets 414 instead.
inline constexpr std::size_t maxFieldValueBytes = 65533;

// Each loop writes response headers out in a scratch string of its own (responseWriter.cpp),
// kept between responses up to this size; one that a long Location grew beyond it is freed.
inline constexpr std::size_t maxKeptHeaderScratchBytes = std::size_t{16} << 10;
// A first body write up to this size is copied in after the header, so the two go in one
// plain send: the kernel's sendmsg, which two pieces need, costs a small reply more than
// the copy does.
inline constexpr std::size_t maxBodyBytesJoinedToHeader = 1024;

// What a streamed body longer than smallestUnsentLimit may leave unsent in its socket
// (unsentLimit.hpp): its rate times unsentQueueTime (the responsiveness draft's 5 ms), counted
// over at least that long between waits for a full socket, within these two. Until a body on
// the connection has counted its rate, the smallest: a reader that never reads holds that, one
// segment and its receive window in the kernel, under 256 KiB on loopback, not a send buffer
// grown to 4 MiB.
inline constexpr std::size_t smallestUnsentLimit = std::size_t{16} << 10;
inline constexpr std::size_t largestUnsentLimit = std::size_t{4} << 20;
inline constexpr std::chrono::milliseconds unsentQueueTime{5};

// A streamed body that never had to wait for the socket yields this often, so other
// connections on the thread get their turn.
inline constexpr std::size_t maxSentWithoutYielding = std::size_t{1} << 20;

// A streamed body of at least minGatheredBody bytes is sent in joined sends of up to
// gatherBlockSize while the socket takes them at once. 1 MiB sends moved eight streams 4-10 %
// faster than 512 KiB ones, at 4 % less CPU per byte.
inline constexpr std::size_t gatherBlockSize = std::size_t{1} << 20;
inline constexpr std::uint64_t minGatheredBody = std::uint64_t{8} << 20;
// A loop lends out at most this many at once, and keeps as many freed ones for the next body
// that joins (memory/blockPool.hpp): a block whose pages went back at every full socket was
// faulted in anew each time, 100,000 page faults a second under eight fast downloads.
inline constexpr std::size_t maxGatherBlocksPerThread = 4;

}  // namespace brontavel::serving
