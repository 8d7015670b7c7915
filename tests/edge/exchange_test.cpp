// The message format between the edge's glue and its module.
#include <gtest/gtest.h>

#include <string>

#include "edge/module/exchange.h"

namespace {

// Passes messages through encoding and decoding: values come back byte for byte, duplicates are
// kept, and truncated input is refused.
TEST(Message, RoundTripsAnyBytesAndTheLastFieldStands) {
    edge::Message message;
    message.Add("target", "/a.exe?tag=x");
    // The explicit length 4 keeps the NUL and the byte after it; a plain literal would end at
    // "MZ".
    message.Add("head", std::string("MZ\0\xff", 4));
    message.Add("", "");
    message.Add("target", "/b.exe");
    edge::Message decoded;
    ASSERT_TRUE(edge::Message::Decode(message.Encode(), decoded));
    ASSERT_EQ(decoded.Fields().size(), 4u);
    EXPECT_EQ(decoded.Find("target"), "/b.exe");
    EXPECT_EQ(decoded.Find("head"), std::string_view("MZ\0\xff", 4));
    EXPECT_TRUE(decoded.Has(""));
    EXPECT_FALSE(decoded.Has("range"));
}

TEST(Message, RefusesLengthsThatRunPastTheEnd) {
    edge::Message message;
    message.Add("key", "value");
    const std::string whole = message.Encode();
    // Starts at 1 because zero bytes decode as a valid message without fields.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        edge::Message decoded;
        EXPECT_FALSE(edge::Message::Decode(whole.substr(0, cut), decoded)) << cut;
    }
    // Key length 3, then value length 0xFFFFFFFF with five bytes left; added to offset 11 in 32
    // bits, it would wrap to 10.
    const std::string huge = std::string("\x03\0\0\0key\xff\xff\xff\xff", 11) + "value";
    edge::Message decoded;
    EXPECT_FALSE(edge::Message::Decode(huge, decoded));
    EXPECT_TRUE(edge::Message::Decode("", decoded));
    EXPECT_TRUE(decoded.Fields().empty());
}

} // namespace
