// Code page conversions through iconv, which names the Windows code pages "CP<number>".
#include <iconv.h>

#include <cerrno>
#include <string>

#include "stubtool/platform/code_page_platform.h"

namespace stubtool {

namespace {

// Owns one iconv descriptor for the length of a conversion. Copying is deleted because two owners
// would close the same descriptor twice.
class Converter {
  public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Converter() {
        if (Valid()) {
            iconv_close(handle_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as -1 cast to iconv_t, not as null.
    bool Valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return handle_; }

  private:
    iconv_t handle_;
};

} // namespace

bool ConvertText(unsigned codePage, Direction direction, std::string_view in, std::string& out) {
    const std::string codePageName = "CP" + std::to_string(codePage);
    const bool fromUtf8 = direction == Direction::FromUtf8;
    // iconv_open takes the target encoding first and the source second.
    Converter converter(fromUtf8 ? codePageName.c_str() : "UTF-8",
                        fromUtf8 ? "UTF-8" : codePageName.c_str());
    if (!converter.Valid()) {
        return false;
    }
    // A character takes at most 4 bytes in UTF-8 and 2 in an ANSI code page.
    std::string buffer(in.size() * 4 + 4, '\0');
    // iconv wants a pointer to non-const input, so it walks a copy.
    std::string input(in);
    char* inPointer = input.data();
    size_t inLeft = input.size();
    char* outPointer = buffer.data();
    size_t outLeft = buffer.size();
    // The second call, without input, writes out what the converter still holds back, such as a
    // last letter that waited for a mark to compose with. `out` stays untouched on failure.
    if (iconv(converter.Get(), &inPointer, &inLeft, &outPointer, &outLeft) ==
            static_cast<size_t>(-1) ||
        iconv(converter.Get(), nullptr, nullptr, &outPointer, &outLeft) ==
            static_cast<size_t>(-1)) {
        return false;
    }
    // outLeft is the room not used: "A" gets 8 bytes, leaves 7 and is cut to 1.
    buffer.resize(buffer.size() - outLeft);
    out = std::move(buffer);
    return true;
}

} // namespace stubtool
