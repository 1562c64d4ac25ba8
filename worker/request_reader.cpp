#include "worker/request_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "worker/large_pages.hpp"

namespace kesto {
namespace {

// Thrown inside the reader for text that is not JSON; becomes a DecodingError at the top.
struct Malformed {};

[[noreturn]] void malformed() {
    throw Malformed{};
}

void clear(std::optional<std::string>& text) noexcept {
    if (text) {
        wipe(*text);
        text.reset();
    }
}

// Text members are only ever grown into a fresh block with the old one wiped, so that no block
// is freed holding the start of a PIN.
class TextSink {
public:
    explicit TextSink(std::optional<std::string>& member) : text_(member.emplace()) {
        text_.reserve(initialRoom); // never in the object itself, so a move takes the block
    }
    void put(char c) {
        if (text_.size() == text_.capacity()) {
            std::string larger;
            larger.reserve(2 * text_.capacity());
            larger = text_;
            wipe(text_);
            text_.swap(larger);
        }
        text_.push_back(c);
    }
    void put(const unsigned char* sequence, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            put(static_cast<char>(sequence[i]));
        }
    }
    static constexpr bool bulk = false;

private:
    static constexpr std::size_t initialRoom = 64;
    std::string& text_;
};

class IgnoreSink {
public:
    void put(char) {}
    void put(const unsigned char*, std::size_t) {}
    static constexpr bool bulk = false;
};

// Strict Base64 decoded as the characters arrive: the same acceptance as base64Decode.
class Base64Sink {
public:
    Base64Sink(std::optional<Bytes>& member, std::size_t rawLength) : member_(member) {
        member_.reset();
        // Sized once for the longest result the text can give; trimmed at the end.
        out_.reserve(rawLength / 4 * 3 + 3);
        preferLargePages(out_.data(), out_.capacity());
        out_.resize(out_.capacity());
    }

    void put(char c) {
        ++length_;
        if (bad_) {
            return;
        }
        if (padding_ > 0 || c == '=') {
            bad_ = c != '=' || padding_ == 2;
            ++padding_;
            return;
        }
        const auto value = base64Value(c);
        if (value < 0) {
            bad_ = true;
            return;
        }
        quad_ = (quad_ << 6) | static_cast<std::uint32_t>(value);
        if (++count_ == 4) {
            emitQuad();
        }
    }
    void put(const unsigned char*, std::size_t size) {
        length_ += size;
        bad_ = true; // outside the alphabet
    }

    // Whole groups of four alphabet characters, while nothing is pending; returns the end of
    // what it took.
    const unsigned char* take(const unsigned char* from, const unsigned char* end) {
        if (bad_ || padding_ > 0 || count_ != 0) {
            return from;
        }
        std::uint8_t* out = out_.data() + written_;
        while (end - from >= 4) {
            const int a = base64Value(static_cast<char>(from[0]));
            const int b = base64Value(static_cast<char>(from[1]));
            const int c = base64Value(static_cast<char>(from[2]));
            const int d = base64Value(static_cast<char>(from[3]));
            if ((a | b | c | d) < 0) {
                break;
            }
            const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
            out[0] = static_cast<std::uint8_t>(n >> 16);
            out[1] = static_cast<std::uint8_t>(n >> 8);
            out[2] = static_cast<std::uint8_t>(n);
            out += 3;
            from += 4;
            length_ += 4;
        }
        written_ = static_cast<std::size_t>(out - out_.data());
        return from;
    }

    void finish() {
        if (bad_ || length_ % 4 != 0) {
            return;
        }
        // What is left after the padding: 18 bits give two bytes, 12 bits one; the bits below
        // them must be zero, so that every byte string has exactly one encoding.
        if (count_ == 3) {
            if ((quad_ & 0x3) != 0) {
                return;
            }
            out_[written_++] = static_cast<std::uint8_t>(quad_ >> 10);
            out_[written_++] = static_cast<std::uint8_t>(quad_ >> 2);
        } else if (count_ == 2) {
            if ((quad_ & 0xF) != 0) {
                return;
            }
            out_[written_++] = static_cast<std::uint8_t>(quad_ >> 4);
        }
        out_.resize(written_);
        member_ = std::move(out_);
    }

    static constexpr bool bulk = true;

private:
    void emitQuad() {
        out_[written_++] = static_cast<std::uint8_t>(quad_ >> 16);
        out_[written_++] = static_cast<std::uint8_t>(quad_ >> 8);
        out_[written_++] = static_cast<std::uint8_t>(quad_);
        quad_ = 0;
        count_ = 0;
    }

    std::optional<Bytes>& member_;
    Bytes out_;
    std::size_t written_ = 0;
    std::size_t length_ = 0;
    std::uint32_t quad_ = 0;
    int count_ = 0;
    int padding_ = 0;
    bool bad_ = false;
};

class Reader {
public:
    Reader(std::string_view text, WorkerRequest& request)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()),
          request_(request) {}

    // Returns whether the top-level value is an object.
    bool read() {
        skipBlank();
        if (at_ == end_ || (*at_ != '{' && *at_ != '[')) {
            malformed(); // a bare scalar is refused like text that is not JSON
        }
        const bool object = *at_ == '{';
        value(true);
        skipBlank();
        if (at_ != end_) {
            malformed();
        }
        return object;
    }

private:
    void skipBlank() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
            ++at_;
        }
    }

    void expect(char c) {
        skipBlank();
        if (at_ == end_ || *at_ != static_cast<unsigned char>(c)) {
            malformed();
        }
        ++at_;
    }

    void value(bool top = false) {
        skipBlank();
        if (at_ == end_) {
            malformed();
        }
        switch (*at_) {
        case '{':
            object(top);
            return;
        case '[':
            array();
            return;
        case '"': {
            IgnoreSink ignore;
            string(ignore);
            return;
        }
        case 't':
            literal("true");
            return;
        case 'f':
            literal("false");
            return;
        case 'n':
            literal("null");
            return;
        default:
            number();
        }
    }

    void open() {
        if (depth_ >= maximumJSONDepth) {
            malformed();
        }
        ++depth_;
        ++at_;
    }

    // The elements of an object or array up to `close`, each read by `element`, with the
    // separators between them.
    template <class Element> void elements(char close, Element element) {
        open();
        skipBlank();
        if (at_ != end_ && *at_ == static_cast<unsigned char>(close)) {
            ++at_;
            --depth_;
            return;
        }
        for (;;) {
            element();
            skipBlank();
            if (at_ == end_) {
                malformed();
            }
            if (*at_ == static_cast<unsigned char>(close)) {
                ++at_;
                --depth_;
                return;
            }
            if (*at_ != ',') {
                malformed();
            }
            ++at_;
        }
    }

    void object(bool top) {
        elements('}', [&] {
            skipBlank();
            if (at_ == end_ || *at_ != '"') {
                malformed();
            }
            std::optional<std::string> key;
            TextSink keySink(key);
            string(keySink);
            expect(':');
            if (top) {
                member(*key);
            } else {
                value();
            }
        });
    }

    void array() {
        elements(']', [&] { value(); });
    }

    // A member of the top-level object; the last of a repeated key counts.
    void member(const std::string& key) {
        std::optional<std::string>* text = nullptr;
        std::optional<Bytes>* decoded = nullptr;
        if (key == "action") {
            text = &request_.action;
        } else if (key == "sha256") {
            text = &request_.sha256;
        } else if (key == "thumbprint") {
            text = &request_.thumbprint;
        } else if (key == "pin") {
            text = &request_.pin;
        } else if (key == "xml") {
            decoded = &request_.xml;
        } else if (key == "certificate") {
            decoded = &request_.certificate;
        } else {
            value();
            return;
        }
        if (text != nullptr) {
            clear(*text);
        } else {
            decoded->reset();
        }
        skipBlank();
        if (at_ == end_ || *at_ != '"') {
            value();
            return;
        }
        if (text != nullptr) {
            TextSink sink(*text);
            string(sink);
            return;
        }
        Base64Sink sink(*decoded, rawLength());
        string(sink);
        sink.finish();
    }

    // Bytes up to the string's closing quote: no shorter than the text it holds.
    std::size_t rawLength() const {
        const unsigned char* from = at_ + 1;
        for (;;) {
            const auto* quote =
                static_cast<const unsigned char*>(std::memchr(from, '"', end_ - from));
            if (quote == nullptr) {
                return static_cast<std::size_t>(end_ - at_);
            }
            const unsigned char* escape = quote;
            while (escape > at_ + 1 && escape[-1] == '\\') {
                --escape;
            }
            if ((quote - escape) % 2 == 0) {
                return static_cast<std::size_t>(quote - at_ - 1);
            }
            from = quote + 1;
        }
    }

    template <class Sink> void string(Sink& sink) {
        ++at_; // the opening quote
        for (;;) {
            if constexpr (Sink::bulk) {
                at_ = sink.take(at_, end_);
            }
            if (at_ == end_) {
                malformed();
            }
            const unsigned char c = *at_;
            if (c == '"') {
                ++at_;
                return;
            }
            if (c == '\\') {
                escape(sink);
            } else if (c < 0x20) {
                malformed();
            } else if (c < 0x80) {
                sink.put(static_cast<char>(c));
                ++at_;
            } else {
                const std::size_t size = utf8Sequence();
                sink.put(at_, size);
                at_ += size;
            }
        }
    }

    // The length of the well-formed UTF-8 sequence at the cursor.
    std::size_t utf8Sequence() const {
        const unsigned char lead = *at_;
        const auto available = static_cast<std::size_t>(end_ - at_);
        const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
            return i < available && at_[i] >= low && at_[i] <= high;
        };
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (within(1, 0x80, 0xBF)) {
                return 2;
            }
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (within(1, low, high) && within(2, 0x80, 0xBF)) {
                return 3;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF)) {
                return 4;
            }
        }
        malformed();
    }

    unsigned hex4() {
        if (end_ - at_ < 4) {
            malformed();
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigitValue(static_cast<char>(*at_++));
            if (digit < 0) {
                malformed();
            }
            value = value << 4 | static_cast<unsigned>(digit);
        }
        return value;
    }

    template <class Sink> void escape(Sink& sink) {
        ++at_;
        if (at_ == end_) {
            malformed();
        }
        const unsigned char c = *at_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            sink.put(static_cast<char>(c));
            return;
        case 'b':
            sink.put('\b');
            return;
        case 'f':
            sink.put('\f');
            return;
        case 'n':
            sink.put('\n');
            return;
        case 'r':
            sink.put('\r');
            return;
        case 't':
            sink.put('\t');
            return;
        case 'u':
            break;
        default:
            malformed();
        }
        unsigned point = hex4();
        if (point >= 0xDC00 && point <= 0xDFFF) {
            malformed();
        }
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
                malformed();
            }
            at_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                malformed();
            }
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
        }
        if (point < 0x80) {
            sink.put(static_cast<char>(point));
            return;
        }
        unsigned char encoded[4];
        std::size_t size = 0;
        if (point < 0x800) {
            encoded[size++] = static_cast<unsigned char>(0xC0 | point >> 6);
        } else if (point < 0x10000) {
            encoded[size++] = static_cast<unsigned char>(0xE0 | point >> 12);
            encoded[size++] = static_cast<unsigned char>(0x80 | (point >> 6 & 0x3F));
        } else {
            encoded[size++] = static_cast<unsigned char>(0xF0 | point >> 18);
            encoded[size++] = static_cast<unsigned char>(0x80 | (point >> 12 & 0x3F));
            encoded[size++] = static_cast<unsigned char>(0x80 | (point >> 6 & 0x3F));
        }
        encoded[size++] = static_cast<unsigned char>(0x80 | (point & 0x3F));
        sink.put(encoded, size);
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::memcmp(at_, word.data(), word.size()) != 0) {
            malformed();
        }
        at_ += word.size();
    }

    bool digitAt() const { return at_ != end_ && *at_ >= '0' && *at_ <= '9'; }

    void digits() {
        if (!digitAt()) {
            malformed();
        }
        while (digitAt()) {
            ++at_;
        }
    }

    // A number that would not fit a double (1e400) is refused, as the library refuses it.
    void number() {
        const unsigned char* start = at_;
        if (*at_ == '-') {
            ++at_;
        }
        if (at_ != end_ && *at_ == '0') {
            ++at_;
        } else {
            digits();
        }
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            digits();
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
                ++at_;
            }
            digits();
        }
        const std::string token(start, at_);
        if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
            malformed();
        }
    }

    const unsigned char* at_;
    const unsigned char* end_;
    WorkerRequest& request_;
    std::size_t depth_ = 0;
};

} // namespace

WorkerRequest::~WorkerRequest() {
    clear(pin);
}

WorkerRequest readWorkerRequest(std::string_view text) {
    WorkerRequest request;
    bool object = false;
    try {
        object = Reader(text, request).read();
    } catch (const Malformed&) {
        throw DecodingError("request is not JSON");
    }
    if (!object) {
        throw SignerFailure("REQUEST_FORMAT");
    }
    return request;
}

} // namespace kesto
