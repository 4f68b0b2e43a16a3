// A process-wide bound on the memory that request heads hold: a head while it is read, what
// the request keeps of it (its target and kept fields) until the request is done, and a
// chunked body's trailer section while it is read. With no time-outs, each connection may
// hold a head of up to maxHeadBytes for as long as it likes; this bounds what all of them
// together can take, so an attacker with many connections meets a 431 instead of exhausting
// the machine.
#pragma once

#include <cstddef>

#include "serving/limits.hpp"
#include "serving/memory/readBuffer.hpp"

namespace brontavel::serving {

// A share of the memory the process may use, fixed at start (limits.hpp states it).
std::size_t headBudgetBytes() noexcept;

// Lock-free; false (and nothing reserved) when `bytes` do not fit in what is left.
bool reserveHeadBytes(std::size_t bytes) noexcept;
void releaseHeadBytes(std::size_t bytes) noexcept;

// Tests set a small budget to reach its edge with few connections.
void setHeadBudgetForTesting(std::size_t bytes) noexcept;

// What one request holds of the budget; given back when it is destroyed.
class HeadReservation {
 public:
  HeadReservation() = default;
  HeadReservation(HeadReservation const&) = delete;
  HeadReservation& operator=(HeadReservation const&) = delete;
  ~HeadReservation() { releaseHeadBytes(held); }

  // Holds `bytes` in total from now on, reserving what is new or giving back what is no
  // longer needed; false when the budget has no room for it (what was held stays held).
  bool holdTotal(std::size_t bytes) noexcept;
  std::size_t bytes() const noexcept { return held; }

 private:
  std::size_t held = 0;
};

// Before a socket read during a head, or a trailer section, that is still in `buffer` but for
// `keptBytes` the parser already holds of it: how many bytes the read may take. Within the
// unbudgeted part, up to its end; past it, a read block's worth, once the budget holds what
// both may hold after that read beyond the unbudgeted part and the buffer has room for it.
// 0 when the budget has no room.
std::size_t coverNextHeadRead(HeadReservation& reservation, ReadBuffer& buffer, std::size_t keptBytes);

// Once a head is parsed and its buffer shrunk: holds what the parser keeps of it, all of it
// when that is more than the unbudgeted part, for as long as the request lasts. False when
// the budget has no room.
bool coverKeptHead(HeadReservation& reservation, std::size_t keptBytes) noexcept;

// After a head is complete: a buffer grown past the read block size but holding little gives
// its memory back, so a stalled request does not keep a megabyte for a few bytes of body.
void shrinkAfterHead(ReadBuffer& buffer);

// Drops what the buffer holds and gives its memory back at once.
void giveUpBuffer(ReadBuffer& buffer) noexcept;

}  // namespace brontavel::serving
