/*
 * Turns messages into bytes and back as a flat run of length-prefixed strings, key then value,
 * with no count or end mark, so a message ends where its bytes do.
 */
#include "edge/module/exchange.h"

namespace edge {

namespace {

// Consumes from the front of `bytes`, which may already be past the length when this fails.
bool TakeString(std::string_view& bytes, std::string& out) {
    if (bytes.size() < 4) {
        return false;
    }
    const auto* length = reinterpret_cast<const unsigned char*>(bytes.data());
    // The top byte is widened first, since shifting 0x80 or more by 24 would reach an int's sign
    // bit.
    const uint32_t size =
        length[0] | (length[1] << 8) | (length[2] << 16) | (static_cast<uint32_t>(length[3]) << 24);
    bytes.remove_prefix(4);
    if (size > bytes.size()) {
        return false;
    }
    out.assign(bytes.data(), size);
    bytes.remove_prefix(size);
    return true;
}

void PutString(std::string& out, std::string_view text) {
    const auto size = static_cast<uint32_t>(text.size());
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(text);
}

} // namespace

// Empty input is a valid message without fields. After a failure `message` keeps the fields read
// so far.
bool Message::Decode(std::string_view bytes, Message& message) {
    message.fields_.clear();
    while (!bytes.empty()) {
        Field field;
        if (!TakeString(bytes, field.key) || !TakeString(bytes, field.value)) {
            return false;
        }
        message.fields_.push_back(std::move(field));
    }
    return true;
}

std::string Message::Encode() const {
    std::string out;
    for (const Field& field : fields_) {
        PutString(out, field.key);
        PutString(out, field.value);
    }
    return out;
}

void Message::Add(std::string_view key, std::string_view value) {
    fields_.push_back(Field{std::string(key), std::string(value)});
}

// The view points into the stored field, so a later Add may invalidate it.
std::optional<std::string_view> Message::Find(std::string_view key) const {
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
        if (it->key == key) {
            return std::string_view(it->value);
        }
    }
    return std::nullopt;
}

} // namespace edge
