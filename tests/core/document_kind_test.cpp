#include <gtest/gtest.h>

#include <string>

#include "core/document_kind.hpp"

namespace kesto {
namespace {

TEST(DocumentKindTest, NamesTheRootElementAndNothingElse) {
    const struct {
        std::string document;
        std::string kind;
    } cases[] = {
        {"<Invoice/>", "Invoice"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Файл ИдФайл=\"1\">", "Файл"},
        {"<?xml version='1.0'?><!-- <Comment> --><?pi <x>?><ns:Act xmlns:ns='u'>", "ns:Act"},
        {"<!DOCTYPE doc [<!ENTITY e '<b>'>]>\n<doc>&e;</doc>", "doc"},
        {"  <root\n attribute='1'>", "root"},
        // Not XML, or nothing to name.
        {"%PDF-1.7\n", ""},
        {"", ""},
        {"<?xml version='1.0'?>", ""},
        {"<!-- never closed <doc>", ""},
        {"<1st/>", ""},
        {"<a=b>", ""},
        {"<" + std::string(200, 'a') + ">", ""},
        {"<\xD0\xA4\xC0\xE9>", ""}, // windows-1251 bytes are no UTF-8 name
        // Sequences a JSON writer refuses: overlong, a surrogate, past U+10FFFF.
        {"<\xE0\x80\x80>", ""},
        {"<\xF0\x80\x80\x80>", ""},
        {"<\xED\xA0\x80>", ""},
        {"<\xF4\x90\x80\x80>", ""},
        {"<\xF0\x9F\x93\x84>", "\xF0\x9F\x93\x84"},
        {"<Inv\xC2\x85oice>", ""}, // C1 NEL
        {"<Act\xE2\x80\xAE"
         "fdp.exe>",
         ""}, // right-to-left override
        {"<a\xE2\x81\xA6"
         "b>",
         ""}, // left-to-right isolate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(documentKind(Bytes(c.document.begin(), c.document.end())), c.kind) << c.document;
    }
}

} // namespace
} // namespace kesto
