#include "core/document_kind.hpp"

#include <cctype>
#include <string_view>

#include "core/text.hpp"

namespace kesto {
namespace {

// Longer names are no element names a service sends; the limit keeps the history small.
constexpr std::size_t maximumNameLength = 128;

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string documentKind(const Bytes& document) {
    std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    // Skips the prolog: declaration, processing instructions, comments and a document type,
    // whose internal subset may hold '>' inside brackets.
    for (;;) {
        while (!text.empty() && space(text.front())) {
            text.remove_prefix(1);
        }
        if (text.starts_with("<?")) {
            const auto end = text.find("?>");
            if (end == std::string_view::npos) {
                return {};
            }
            text.remove_prefix(end + 2);
        } else if (text.starts_with("<!--")) {
            const auto end = text.find("-->", 4);
            if (end == std::string_view::npos) {
                return {};
            }
            text.remove_prefix(end + 3);
        } else if (text.starts_with("<!DOCTYPE")) {
            int depth = 0;
            std::size_t i = 9;
            for (; i < text.size(); ++i) {
                if (text[i] == '[') {
                    ++depth;
                } else if (text[i] == ']') {
                    --depth;
                } else if (text[i] == '>' && depth <= 0) {
                    break;
                }
            }
            if (i == text.size()) {
                return {};
            }
            text.remove_prefix(i + 1);
        } else {
            break;
        }
    }
    if (!text.starts_with('<')) {
        return {};
    }
    text.remove_prefix(1);
    std::size_t length = 0;
    while (length < text.size() && !space(text[length]) && text[length] != '>' &&
           text[length] != '/') {
        const auto c = static_cast<unsigned char>(text[length]);
        // Markup and control characters end no name: the bytes are not XML.
        if (c < 0x20 || c == '<' || c == '"' || c == '\'' || c == '=' || c == 0x7F) {
            return {};
        }
        ++length;
    }
    if (length == 0 || length == text.size() || length > maximumNameLength) {
        return {};
    }
    const auto name = text.substr(0, length);
    const auto first = static_cast<unsigned char>(name.front());
    if (first < 0x80 && !(std::isalpha(first) || first == '_' || first == ':')) {
        return {};
    }
    // No name of an element holds a control or a mark that reorders text: such bytes are no XML.
    if (!validUtf8(name) || visibleText(name) != name) {
        return {};
    }
    return std::string(name);
}

} // namespace kesto
