// Expands files compressed in the SZDD format (the "_"-suffixed files of
// old installation media, written by COMPRESS.EXE), which no library here
// reads. Pure function over bytes held in memory: output goes only into the
// caller's buffer, whose size the caller takes from declared_size() within
// its own limits; the work is linear in that size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace av {

// The uncompressed size the header declares; empty when the bytes are no SZDD file.
std::optional<std::uint32_t> szdd_declared_size(ByteSpan bytes);
// The character the compressor replaced by "_" at the end of the file name.
char szdd_missing_char(ByteSpan bytes);
// Expands the data into `out`; true only when it fills `out` exactly.
bool szdd_expand(ByteSpan bytes, std::span<std::uint8_t> out);

}  // namespace av
