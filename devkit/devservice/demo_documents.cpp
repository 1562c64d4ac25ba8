#include "devkit/devservice/demo_documents.hpp"

namespace kesto::devservice {
namespace {

// A device may call itself anything; its name must not break the document's XML.
std::string xmlText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string demoDocumentTitle(int number) {
    return "Демонстрационный документ " + std::to_string(number);
}

Bytes demoDocument(int number, const std::string& deviceName) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<document><title>" +
                             demoDocumentTitle(number) + "</title><device>" + xmlText(deviceName) +
                             "</device></document>\n";
    return Bytes(text.begin(), text.end());
}

} // namespace kesto::devservice
