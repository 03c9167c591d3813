// The examples of docs/protocol.md are messages of this codec: each one
// decodes, and encodes back to the same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wire.hpp"

namespace tunnel::wire {
namespace {

enum class Block { Request, Reply, ProtocolError };

struct Example {
    std::size_t line = 0;  // where its block starts
    Block block = Block::Request;
    Bytes bytes;
    std::string error;  // a byte column that is not hex
};

// A block is ```request, ```reply or ```protocol-error (a request the helper
// refuses and ends the session over); each line holds bytes written as two hex
// digits separated by one space, and after two spaces a comment.
std::vector<Example> examples(const std::string& path) {
    std::ifstream in(path);
    std::vector<Example> out;
    Example* open = nullptr;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (open == nullptr) {
            const Block block = line == "```request" ? Block::Request
                                : line == "```reply" ? Block::Reply
                                                     : Block::ProtocolError;
            if (line == "```request" || line == "```reply" || line == "```protocol-error")
                open = &out.emplace_back(Example{number, block, {}, {}});
            continue;
        }
        if (line == "```") {
            open = nullptr;
            continue;
        }
        std::istringstream bytes(line.substr(0, line.find("  ")));
        for (std::string token; bytes >> token;) {
            if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
                !std::isxdigit(static_cast<unsigned char>(token[1]))) {
                open->error = "not a byte: " + token;
                break;
            }
            open->bytes.push_back(static_cast<std::uint8_t>(std::stoi(token, nullptr, 16)));
        }
    }
    return out;
}

TEST(ProtocolDocument, EveryExampleDecodesAndEncodesBack) {
    const auto found = examples(CORVANE_SOURCE_DIR "/../docs/protocol.md");
    std::set<std::uint8_t> requests;
    std::set<std::uint8_t> replies;
    // The text a protocol-error block was refused with, until the reply after it.
    std::optional<std::string> refused;
    std::size_t protocol_errors = 0;
    for (const auto& e : found) {
        SCOPED_TRACE("docs/protocol.md:" + std::to_string(e.line));
        ASSERT_EQ(e.error, "");
        ASSERT_GE(e.bytes.size(), HEADER_SIZE);
        if (e.block == Block::ProtocolError) {
            auto decoded = Request::decode(e.bytes);
            ASSERT_FALSE(decoded) << "a protocol-error example decodes";
            EXPECT_EQ(decoded.error().kind, Kind::InvalidData);
            refused = decoded.error().text;
            ++protocol_errors;
        } else if (e.block == Block::Request) {
            auto decoded = Request::decode(e.bytes);
            ASSERT_TRUE(decoded) << decoded.error().text;
            auto encoded = Request::encode(*decoded);
            ASSERT_TRUE(encoded) << encoded.error().text;
            EXPECT_EQ(*encoded, e.bytes);
            requests.insert(e.bytes[1]);
        } else {
            auto decoded = Reply::decode(e.bytes);
            ASSERT_TRUE(decoded) << decoded.error().text;
            EXPECT_EQ(Reply::encode(*decoded), e.bytes);
            replies.insert(e.bytes[1]);
            // The reply after a protocol error is its refusal with code 0.
            if (refused) {
                EXPECT_EQ(*decoded, (Reply{Reply::Refused{Kind::Other, *refused}}));
            }
            refused.reset();
        }
    }
    EXPECT_FALSE(refused) << "a protocol-error example without its reply";
    EXPECT_GE(protocol_errors, 1u);
    // Every kind of both directions has its example.
    EXPECT_EQ(requests, (std::set<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(replies, (std::set<std::uint8_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x86}));
}

}  // namespace
}  // namespace tunnel::wire
