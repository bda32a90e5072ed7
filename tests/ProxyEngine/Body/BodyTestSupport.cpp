#include "BodyTestSupport.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Platform/Foundation/UUID.hpp"

namespace vyre::testing {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() : path_(fs::temp_directory_path() / ("vyre-body-" + UUID::random().uuidString())) {
    fs::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeWholeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string compressWithTool(std::string_view toolCommand, std::string_view bytes) {
    TemporaryFolder folder;
    const fs::path input = folder.path() / "input";
    const fs::path output = folder.path() / "output";
    writeWholeFile(input, bytes);
    const std::string command =
        std::string(toolCommand) + " < '" + input.string() + "' > '" + output.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return readWholeFile(output);
}

std::string zlibCompress(std::string_view bytes, int windowBits, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string brotliCompress(std::string_view bytes, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string out(size == 0 ? bytes.size() + 1024 : size, '\0');
    size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("BrotliEncoderCompress");
    }
    out.resize(size);
    return out;
}

std::string zstdCompress(std::string_view bytes, int level) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
    out.resize(size);
    return out;
}

namespace {

constexpr std::size_t kZeroBlock = 1 << 20;

}  // namespace

std::string gzipBomb(std::uint64_t size, int windowBits) {
    const std::string zeros(kZeroBlock, '\0');
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    char buffer[65536];
    std::uint64_t remaining = size;
    int result = Z_OK;
    do {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
        remaining -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (remaining > 0);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate bomb");
    return out;
}

std::string brotliBomb(std::uint64_t size) {
    const std::string zeros(kZeroBlock, '\0');
    const std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 1);
    std::string out;
    std::uint64_t remaining = size;
    for (;;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
        remaining -= piece;
        std::size_t availableIn = piece;
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(zeros.data());
        const BrotliEncoderOperation operation = remaining == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            std::uint8_t buffer[65536];
            std::size_t availableOut = sizeof buffer;
            std::uint8_t* nextOut = buffer;
            if (!BrotliEncoderCompressStream(state.get(), operation, &availableIn, &nextIn, &availableOut, &nextOut,
                                             nullptr)) {
                throw std::runtime_error("brotli bomb");
            }
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - availableOut);
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state.get()) ||
                 (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state.get())));
        if (remaining == 0) return out;
    }
}

std::string zstdBomb(std::uint64_t size) {
    const std::string zeros(kZeroBlock, '\0');
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
    std::string out;
    std::uint64_t remaining = size;
    for (;;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
        remaining -= piece;
        ZSTD_inBuffer in{zeros.data(), piece, 0};
        const ZSTD_EndDirective directive = remaining == 0 ? ZSTD_e_end : ZSTD_e_continue;
        std::size_t left;
        do {
            char buffer[65536];
            ZSTD_outBuffer outBuffer{buffer, sizeof buffer, 0};
            left = ZSTD_compressStream2(context.get(), &outBuffer, &in, directive);
            if (ZSTD_isError(left)) throw std::runtime_error("zstd bomb");
            out.append(buffer, outBuffer.pos);
        } while (in.pos < in.size || (directive == ZSTD_e_end && left != 0));
        if (remaining == 0) return out;
    }
}

std::string textPayload(std::size_t size) {
    static constexpr std::string_view words[] = {"alpha", "bravo",  "charlie", "delta", "echo",
                                                 "fox",   "golf",   "hotel",   "india", "juliet",
                                                 "kilo",  "lima",   "mike",    "nov",   "oscar"};
    std::mt19937 random(42);
    std::string out;
    out.reserve(size + 64);
    std::size_t line = 0;
    while (out.size() < size) {
        out += "{\"id\":" + std::to_string(line++) + ",\"name\":\"";
        out += words[random() % std::size(words)];
        out += ' ';
        out += words[random() % std::size(words)];
        out += "\",\"score\":" + std::to_string(random() % 1000) + "}\n";
    }
    out.resize(size);
    return out;
}

std::string randomPayload(std::size_t size) {
    std::mt19937_64 random(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string damaged(std::string bytes, std::size_t offset, std::size_t count) {
    for (std::size_t i = offset; i < offset + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
}

ContentEncodingDecoder::DecodeError errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ContentEncodingDecoder::DecodeError& error) {
        return error;
    }
    ADD_FAILURE() << "no DecodeError thrown";
    return ContentEncodingDecoder::DecodeError::decompressionFailed("<none>");
}

}  // namespace vyre::testing
