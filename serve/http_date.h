#pragma once
// HTTP dates (RFC 9110, section 5.6.7): written as IMF-fixdate, read in all three forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string FormatHttpDate(int64_t seconds);

// IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37
// 1994"); none when the text is none of them or not a real date.
std::optional<int64_t> ParseHttpDate(std::string_view text);

} // namespace serve
