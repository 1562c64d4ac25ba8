#include "core/json_reader.hpp"

#include <utility>
#include <vector>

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
    bool string(std::string& value) { return add(std::move(value)) != nullptr; }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& name) {
        member_ = &(*open_.back())[std::move(name)];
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
    bool open(Json container) {
        if (open_.size() >= maximumJSONDepth) {
            return false; // ends the parse
        }
        open_.push_back(add(std::move(container)));
        return true;
    }

    // The new value's place: the root, the end of the open array, or the member just named.
    template <class Value> Json* add(Value&& value) {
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
};

} // namespace

Json readJSON(std::string_view text) {
    Json json;
    Builder builder(json);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return Json(Json::value_t::discarded);
    }
    return json;
}

} // namespace kesto
