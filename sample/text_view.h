#pragma once
// A stretch of UTF-16 text that is not NUL-terminated, and a terminated copy of one for
// the formatter.
#include <cstddef>
#include <new>

struct TextView {
    const char16_t* text = u"";
    size_t length = 0;
};

// Owns a NUL-terminated copy of a view. When memory runs out it reads as empty text.
class ViewCopy {
  public:
    explicit ViewCopy(TextView view) : copy_(new (std::nothrow) char16_t[view.length + 1]) {
        if (copy_ == nullptr) {
            return;
        }
        for (size_t i = 0; i < view.length; ++i) {
            copy_[i] = view.text[i];
        }
        copy_[view.length] = u'\0';
    }
    ~ViewCopy() { delete[] copy_; }
    ViewCopy(const ViewCopy&) = delete;
    ViewCopy& operator=(const ViewCopy&) = delete;

    const char16_t* Get() const { return copy_ != nullptr ? copy_ : u""; }

  private:
    char16_t* copy_;
};
