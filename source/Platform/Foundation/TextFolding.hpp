#pragma once

// Case-insensitive comparison text made into buffers the caller keeps, so a
// search over many texts does not allocate one per text.

#include <string>
#include <string_view>

namespace vyre {

// foldCase(normalizeNFC(utf8)) written into `out`; `scratch` holds the
// composed form when the text is not composed already. Both keep their
// storage from call to call.
void foldComposedCase(std::string_view utf8, std::string& out, std::string& scratch);

}  // namespace vyre
