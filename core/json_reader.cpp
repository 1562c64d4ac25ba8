#include "core/json_reader.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace kesto {
namespace {

using Json = nlohmann::json;

// Builds the value like the library's own DOM parser, with the depth bound and without copying
// text values: an 8 MiB document travels as Base64 text.
class Builder {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool value) { return add(value) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return add(value) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value) != nullptr; }
    bool number_float(Json::number_float_t value, const std::string&) {
        return add(value) != nullptr;
    }
    bool string(std::string& value) {
        const bool added = add(fitted(value)) != nullptr;
        keepRoom(value);
        return added;
    }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& name) {
        member_ = &(*open_.back())[fitted(name)];
        keepRoom(name);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // `token` is the lexer's own buffer, just moved out. Left empty it would grow again while
    // the next text is read, and each block it outgrew would go back to the allocator holding
    // the start of that text, which may be a PIN. Room for a whole PIN means no such block.
    static void keepRoom(std::string& token) {
        token.clear();
        token.reserve(tokenRoom);
    }

    static constexpr std::size_t tokenRoom = 1024;

    // The token as a value of its own. A large one is moved out; a small one sits in a buffer
    // with room for a PIN and is copied to its size instead, or every short text of a reply would
    // hold that room. The copied-from bytes are wiped, as a moved-out buffer would never be
    // freed holding them.
    static std::string fitted(std::string& token) {
        if (token.capacity() <= 2 * token.size() + 64) {
            return std::move(token);
        }
        std::string copy(token);
        wipe(token);
        return copy;
    }

    bool open(Json container) {
        if (open_.size() >= maximumJSONDepth) {
            return false; // ends the parse
        }
        Json* added = add(std::move(container));
        if (added == nullptr) {
            return false;
        }
        open_.push_back(added);
        return true;
    }

    // The new value's place: the root, the end of the open array, or the member just named.
    template <class Value> Json* add(Value&& value) {
        if (++values_ > maximumJSONValues) {
            return nullptr; // ends the parse
        }
        Json* place = nullptr;
        if (open_.empty()) {
            place = &root_;
        } else if (open_.back()->is_array()) {
            place = &open_.back()->emplace_back();
        } else {
            place = member_;
        }
        *place = Json(std::forward<Value>(value));
        return place;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::size_t values_ = 0;
};

// The lexer also keeps a record of the raw text of the current token, which only ever grows and
// is overwritten from its start. Blank space read first makes it large enough at once, so that
// it never moves while it holds a secret; blank space read last overwrites what a secret left
// there. Room for the longest PIN the bridge accepts (256 bytes), even written as escapes.
constexpr std::size_t blankRoom = 2048;

// The text between two runs of blank space, for the parser.
class PaddedText {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PaddedText(std::string_view text, std::size_t position) : text_(text), position_(position) {}

    reference operator*() const {
        return position_ >= blankRoom && position_ - blankRoom < text_.size()
                   ? text_[position_ - blankRoom]
                   : blank;
    }
    PaddedText& operator++() {
        ++position_;
        return *this;
    }
    PaddedText operator++(int) {
        auto before = *this;
        ++position_;
        return before;
    }
    bool operator==(const PaddedText& other) const { return position_ == other.position_; }

private:
    static constexpr char blank = ' ';
    std::string_view text_;
    std::size_t position_;
};

} // namespace

Json readJSON(std::string_view text) {
    Json json;
    Builder builder(json);
    if (!Json::sax_parse(PaddedText(text, 0), PaddedText(text, text.size() + 2 * blankRoom),
                         &builder)) {
        return Json(Json::value_t::discarded);
    }
    return json;
}

} // namespace kesto
