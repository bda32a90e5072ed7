#pragma once

// A gzip member of some text, made with zlib, for tests of bodies sent
// with Content-Encoding: gzip.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vyre::testing {

inline std::string gzip(std::string_view plain) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A gzip member of `block` repeated `count` times, made in time that grows
// with the compressed size only: `block` is deflated once, ending on a byte
// with a full flush, and those bytes are repeated (each repeat needs nothing
// before it). A megabyte of zeros 1,024 times inflates to a gibibyte from
// about a megabyte.
inline std::string gzipOfRepeats(std::string_view block, std::size_t count) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string piece(deflateBound(&stream, block.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    stream.avail_in = static_cast<uInt>(block.size());
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    deflate(&stream, Z_FULL_FLUSH);
    piece.resize(stream.total_out);
    deflateEnd(&stream);

    const uLong blockCRC = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t i = 0; i < count; ++i) crc = crc32_combine(crc, blockCRC, static_cast<z_off_t>(block.size()));
    const auto size = static_cast<std::uint32_t>(block.size() * count);  // modulo 2^32, as gzip keeps it

    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out.reserve(out.size() + piece.size() * count + 10);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    out += std::string("\x03\x00", 2);  // the last block: final, fixed codes, empty
    for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
    }
    return out;
}

}  // namespace vyre::testing
