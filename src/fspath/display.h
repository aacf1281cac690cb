// fspath display: names are bytes; the panel shows text. A name that is valid UTF-8 is shown as
// it is; any other name is read byte by byte as Windows-1252. For display only: tokens keep the
// real bytes. No system calls, no errors.
#pragma once

#include <string>
#include <string_view>

namespace fspath {

// The name as UTF-8 text.
std::string DisplayName(std::string_view name);
// The bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsUTF8(std::string_view name);

}  // namespace fspath
