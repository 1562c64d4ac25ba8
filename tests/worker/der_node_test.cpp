#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "tests/worker/cms_support.hpp"
#include "worker/der_node.hpp"

using namespace kesto;
using kesto::testing::hex;

namespace {

bool refused(const Bytes& bytes) {
    try {
        (void)DERNode::parse(bytes);
        return false;
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "CADES_BES_PROFILE_INVALID");
        EXPECT_FALSE(failure.native());
        return true;
    }
}

Bytes withContent(std::string_view head, std::size_t size) {
    auto bytes = hex(head);
    bytes.resize(bytes.size() + size, 0x41);
    return bytes;
}

struct LengthCase {
    const char* name;
    Bytes input;
    bool accepted;
};

class DERLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DERLengths, AreReadStrictly) {
    EXPECT_EQ(!refused(GetParam().input), GetParam().accepted) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DERLengths,
    ::testing::Values(LengthCase{"short form", hex("0403414243"), true},
                      LengthCase{"empty contents", hex("0500"), true},
                      LengthCase{"long form 128", withContent("048180", 128), true},
                      LengthCase{"two octets", withContent("04820100", 256), true},
                      LengthCase{"three octets", withContent("0483010000", 65536), true},
                      LengthCase{"long form below 128", withContent("048105", 5), false},
                      LengthCase{"leading zero octet", withContent("04820080", 128), false},
                      LengthCase{"indefinite", hex("30800000"), false},
                      LengthCase{"four octets", withContent("048400000100", 256), false},
                      LengthCase{"length octets missing", hex("0482"), false},
                      LengthCase{"high tag number", hex("1F0100"), false},
                      LengthCase{"one byte", hex("04"), false},
                      LengthCase{"nothing", Bytes{}, false},
                      LengthCase{"contents short", hex("040341"), false},
                      LengthCase{"trailing byte", hex("04014100"), false}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(DERNode, ReadTakesOneElementAndMovesOn) {
    const auto bytes = hex("0201050403AABBCC");
    std::size_t offset = 0;
    const auto first = DERNode::read(bytes, offset);
    EXPECT_EQ(offset, 3u);
    const auto second = DERNode::read(bytes, offset);
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(first, (DERNode{0x02, hex("020105"), hex("05")}));
    EXPECT_EQ(second.tag, 0x04);
    EXPECT_EQ(second.content, hex("AABBCC"));
    EXPECT_TRUE(second.isHex("0403AABBCC"));
    EXPECT_FALSE(second.isHex("0403aabbcc"));
    EXPECT_THROW((void)DERNode::read(bytes, offset), SignerFailure);
}

TEST(DERNode, ChildrenAreBoundedAndTagged) {
    const auto children = [](std::size_t count) {
        Bytes content;
        for (std::size_t i = 0; i < count; ++i) {
            const auto item = hex("0500");
            content.insert(content.end(), item.begin(), item.end());
        }
        return DERNode::parse(kesto::testing::tlv(0x30, content));
    };
    EXPECT_EQ(children(64).children(0x30).size(), 64u);
    EXPECT_THROW((void)children(65).children(0x30), SignerFailure);
    EXPECT_TRUE(children(0).children(0x30).empty());
    EXPECT_THROW((void)children(1).children(0x31), SignerFailure);
    // A child that overruns its parent's contents.
    EXPECT_THROW((void)DERNode::parse(hex("3003040241")).children(0x30), SignerFailure);
}

} // namespace
