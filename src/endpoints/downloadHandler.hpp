#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serving/handlerApi.hpp"

namespace brontavel {

// Bytes per body write; the chunk is refilled from the generator before each one.
inline constexpr std::size_t chunkSize = 65536;
static_assert(chunkSize == recycledBodyBufferSize, "a chunk of another size would go through malloc every time");

// GET /download?bytes=N: N pseudo-random bytes, length declared up front.
Awaitable<void> downloadHandler(Response& response, Request& request);

// A base-10 signed 64-bit count: optional "+" or "-", then digits only. nullopt unless it is
// a valid number of at least 1.
std::optional<std::int64_t> parseByteCount(std::string_view text);

}  // namespace brontavel
