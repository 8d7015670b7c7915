#pragma once
// The messages between the edge's glue and its WebAssembly module: a list of fields, each a
// key and a value of any bytes, both length-prefixed (a 32-bit little-endian length, then
// the bytes). A key may come again: a later field stands for an earlier one, so the glue
// adds what it fetched without rewriting the message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace edge {

struct Field {
    std::string key;
    std::string value;
};

class Message {
  public:
    // False when `bytes` is not a whole message: a length running past the end.
    static bool Decode(std::string_view bytes, Message& message);
    std::string Encode() const;

    void Add(std::string_view key, std::string_view value);
    // The value of the last field with the key; none when there is none.
    std::optional<std::string_view> Find(std::string_view key) const;
    bool Has(std::string_view key) const { return Find(key).has_value(); }
    const std::vector<Field>& Fields() const { return fields_; }

  private:
    std::vector<Field> fields_;
};

} // namespace edge
