#include <gtest/gtest.h>

#include <array>
#include <set>

#include "core/base64.hpp"
#include "core/date.hpp"
#include "core/digest.hpp"
#include "core/phone.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

using namespace kesto;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64Test, EncodesWithPaddingAndDecodesBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64Test, StrictDecoderRefusesAnythingOutsideTheCanonicalForm) {
    for (const char* text : {"Zm9v\n", "Zm9 v", " Zm9v", "Zg=", "Zg", "Zg===", "Z===", "====",
                             "Zm-v", "Zm_v", "Zh==", "Zm9=", "Zg==Zg==", "=Zg=", "Zm8=\r\n"}) {
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
    }
}

TEST(UuidTest, ParsesEitherCaseAndPrintsBoth) {
    const auto id = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950E");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->upper(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(id->lower(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(Uuid::parse(id->lower()), id);
    for (const char* bad :
         {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
          "0f8fad5b-d9cb-469f-a165_70867728950e", "gf8fad5b-d9cb-469f-a165-70867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(UuidTest, RandomIsVersionFourAndDistinct) {
    const auto a = Uuid::random();
    const auto b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.lower()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.lower()[19]), std::string::npos);
}

TEST(CredentialTest, AlwaysFortyThreeUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto credential = newCredential();
        EXPECT_TRUE(isCredential(credential)) << credential;
        EXPECT_EQ(credential.find_first_of("+/="), std::string::npos);
        seen.insert(credential);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_FALSE(isCredential(std::string(42, 'a')));
    EXPECT_FALSE(isCredential(std::string(44, 'a')));
    EXPECT_FALSE(isCredential(std::string(42, 'a') + "+"));
}

TEST(DigestTest, LowerCaseHexSha256) {
    EXPECT_EQ(digest(bytesOf("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PhoneTest, ExtractsNationalDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"+7 (912) 345-67-89", "9123456789"},
        {"  \t+79123456789", "9123456789"},
        {"89123456789", "9123456789"},
        {"79123456789", "9123456789"},
        {"9123456789", "9123456789"},
        {"7999", "7999"},
        {"+7999", "999"},
        {"+7", ""},
        {"123456789012", "1234567890"},
        {"+7 (999) 123-45-67 доб. 89", "9991234567"},
        {"+7 (99_) ___-__-__", "99"}, // reads back its own mask
        {"абв", ""},
    };
    for (const auto& [typed, digits] : cases) {
        EXPECT_EQ(phoneDigits(typed), digits) << typed;
    }
}

TEST(PhoneTest, AnEleventhDigitAfterATrunkPrefixKeepsTheTenAfterIt) {
    // previous digits, the field's text after the key, the digits kept
    const std::array<std::array<const char*, 3>, 6> cases{{
        {"8999123456", "+7 (899) 912-34-567", "9991234567"},
        {"7999123456", "+7 (799) 912-34-567", "9991234567"},
        {"9991234567", "+7 (999) 123-45-678", "9991234567"},
        {"899912345", "+7 (899) 912-34-56", "8999123456"},
        {"", "8 999 123-45-67", "9991234567"},
        {"8999123456", "+7 912 345 67 89", "9123456789"},
    }};
    for (const auto& [previous, text, digits] : cases) {
        EXPECT_EQ(retypedPhoneDigits(previous, text), digits) << previous << " -> " << text;
    }
}

TEST(PhoneTest, FillsTheMaskLeftToRight) {
    const std::pair<const char*, const char*> cases[] = {
        {"9123456789", "+7 (912) 345-67-89"},
        {"99", "+7 (99_) ___-__-__"},
        {"", "+7 (___) ___-__-__"},
        {"912345678901", "+7 (912) 345-67-89"},
    };
    for (const auto& [digits, masked] : cases) {
        EXPECT_EQ(maskedPhone(digits), masked);
        EXPECT_EQ(phoneDigits(maskedPhone(digits)), std::string(digits).substr(0, 10));
    }
}

TEST(DateTest, ParsesInternetDatesWithAndWithoutFraction) {
    const std::pair<const char*, double> good[] = {
        {"2025-01-02T03:04:05Z", 1735787045.0},        {"2025-01-02T03:04:05.678Z", 1735787045.678},
        {"2025-01-02T06:04:05+03:00", 1735787045.0},   {"2025-01-01T23:04:05-04:00", 1735787045.0},
        {"2001-01-01T00:00:00Z", referenceDateOffset},
    };
    for (const auto& [text, seconds] : good) {
        const auto date = parseInternetDate(text);
        ASSERT_TRUE(date) << text;
        EXPECT_NEAR(unixSeconds(*date), seconds, 1e-6) << text;
    }
    for (const char* bad :
         {"2025-01-02 03:04:05Z", "2025-01-02T03:04:05", "2025-01-02", "2025-13-02T03:04:05Z",
          "2025-02-30T03:04:05Z", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05+0300",
          "2025-01-02T03:04:05ZZ", "1735787045", ""}) {
        EXPECT_FALSE(parseInternetDate(bad)) << bad;
    }
}

TEST(DateTest, FormatsWhatItParses) {
    for (const char* text : {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.678Z"}) {
        EXPECT_EQ(formatInternetDate(*parseInternetDate(text)), text);
    }
}

TEST(TextTest, CutsWholeUserPerceivedCharacters) {
    EXPECT_EQ(prefixCharacters("абвгд", 3), "абв");
    EXPECT_EQ(prefixCharacters("ab", 5), "ab");
    // A family emoji is one character of several code points; a flag is two regional symbols.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flag = "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA";
    EXPECT_EQ(prefixCharacters(family + flag + "x", 2), family + flag);
    EXPECT_EQ(prefixCharacters("e\xCC\x81"
                               "f",
                               1),
              "e\xCC\x81");
}

} // namespace
