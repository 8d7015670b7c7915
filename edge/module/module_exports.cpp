// The WebAssembly module's face: the glue writes a message into the input buffer, asks for
// the decision and reads the answer from the output buffer. Its one import is SHA-256, which
// every edge runtime offers its scripts; nothing else of the host is needed.
#include <cstdint>
#include <string>
#include <string_view>

#include "edge/module/edge_answer.h"
#include "edge/module/exchange.h"
#include "serve/download_text.h"
#include "serve/sha256.h"

namespace {

std::string input;
std::string output;

} // namespace

extern "C" {

__attribute__((import_module("host"), import_name("sha256"))) void
HostSha256(const void* bytes, uint32_t size, uint8_t* digest);

// Room for an input of `size` bytes, where the glue writes it.
__attribute__((export_name("edge_input"))) char* EdgeInput(uint32_t size) {
    input.assign(size, '\0');
    return input.data();
}

// Decides on the input; the answer's size. An input that is no message is answered 500.
__attribute__((export_name("edge_decide"))) uint32_t EdgeDecide() {
    edge::Message request;
    edge::Message answer;
    if (edge::Message::Decode(input, request)) {
        answer = edge::Decide(request);
    } else {
        answer.Add("status", "500");
        answer.Add("content-length", "0");
    }
    output = answer.Encode();
    return static_cast<uint32_t>(output.size());
}

__attribute__((export_name("edge_output"))) const char* EdgeOutput() {
    return output.data();
}
}

namespace serve {

std::string Sha256Hex(std::string_view bytes) {
    uint8_t digest[32];
    HostSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
    return LowerHex(digest, sizeof digest);
}

} // namespace serve
