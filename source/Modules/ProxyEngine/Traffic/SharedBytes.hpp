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
    explicit SharedBytes(std::string bytes)
        : storage_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
    static SharedBytes copying(std::string_view bytes) { return SharedBytes(std::string(bytes)); }

    std::string_view view() const { return storage_ ? std::string_view(*storage_) : std::string_view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return storage_ ? storage_->size() : 0; }
    bool empty() const { return size() == 0; }

    // Same bytes, whether or not the storage is shared.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.storage_ == b.storage_ || a.view() == b.view();
    }

private:
    std::shared_ptr<const std::string> storage_;
};

// Byte strings take the form of the coder in use (base64 by default).
template <>
struct JSONCoding<SharedBytes> {
    static void write(JSONWriter& writer, const SharedBytes& bytes) { writer.data(bytes.view()); }
    static SharedBytes read(const JSONReader& reader) { return SharedBytes(reader.readData()); }
};

}  // namespace vyre
