#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// An immutable byte string whose storage is shared by every copy: a captured
// body is stored once and handed to the store, the mirror, recording events
// and search subjects without being copied. Safe to share between threads.
class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the bytes over without copying them.
    explicit SharedBytes(std::string bytes) {
        if (bytes.empty()) return;
        auto storage = std::make_shared<const std::string>(std::move(bytes));
        size_ = storage->size();
        bytes_ = std::shared_ptr<const char>(storage, storage->data());
    }
    static SharedBytes copying(std::string_view bytes) { return SharedBytes(std::string(bytes)); }
    // The first `size` bytes of a storage that no one changes any more.
    static SharedBytes adopting(std::shared_ptr<const char> bytes, std::size_t size) {
        return SharedBytes(std::move(bytes), size);
    }

    std::string_view view() const { return std::string_view(bytes_.get(), size_); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Same bytes, whether or not the storage is shared.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return (a.bytes_ == b.bytes_ && a.size_ == b.size_) || a.view() == b.view();
    }

private:
    friend class SharedBytesBuilder;
    // The first `size` bytes of a storage no one changes any more.
    SharedBytes(std::shared_ptr<const char> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}

    std::shared_ptr<const char> bytes_;  // null when empty
    std::size_t size_ = 0;
};

// Byte strings take the form of the coder in use (base64 by default).
template <>
struct JSONCoding<SharedBytes> {
    static void write(JSONWriter& writer, const SharedBytes& bytes) { writer.data(bytes.view()); }
    static SharedBytes read(const JSONReader& reader) { return SharedBytes(reader.readData()); }
};

}  // namespace vyre
