/*
 * Parses a JSON document in a single pass into a tree of Values, by recursive descent. parse_value
 * looks at the first character and hands over to the reader for that kind of value; objects and
 * arrays call it again for what they hold. The readers share one cursor, pos_, and on success
 * leave it just past what they consumed. The first failure ends the parse and is passed up
 * unchanged, its line and column taken from where the cursor stood.
 */
#include "orvane/graph/json_text.hpp"

#include <charconv>
#include <cmath>

namespace orvane::json_text {

namespace {

// The outermost value has depth 1, so 128 nested arrays parse and a 129th is refused. Each level
// takes call stack, which this limit bounds.
constexpr std::size_t kMaxDepth = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes one code point as one to four bytes, six bits in each continuation byte: 0x20AC becomes
// E2 82 AC. Surrogates must be paired by the caller, since a lone one would come out as invalid
// UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Holds a view of the text, which must outlive the parser, and a cursor that only moves forward,
// so an instance serves for one parse.
class Parser {
public:
    explicit Parser(std::string_view doc) : doc_(doc) {}

    std::expected<Value, Error> document() {
        skip_blanks();
        auto value = parse_value(1);
        if (!value) return value;
        skip_blanks();
        if (pos_ != doc_.size()) return fail("trailing characters");
        return value;
    }

private:
    std::unexpected<Error> fail(std::string_view message) const { return std::unexpected(at(doc_, pos_, message)); }

    void skip_blanks() {
        while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
    }

    // The caller skips blanks first, so that begin falls on the value's own first character. begin
    // and end mark the half-open range of the document the value was read from.
    std::expected<Value, Error> parse_value(std::size_t depth) {
        if (pos_ >= doc_.size()) return fail("EOF while parsing a value");
        Value v;
        v.begin = pos_;
        const char c = doc_[pos_];
        if (c == '{' || c == '[') {
            // Only containers are checked, so a number or string inside the deepest allowed array
            // still parses.
            if (depth > kMaxDepth) return fail("recursion limit exceeded");
            auto done = c == '{' ? parse_object(v, depth) : parse_array(v, depth);
            if (!done) return std::unexpected(done.error());
        } else if (c == '"') {
            v.type = Value::Type::String;
            auto s = parse_string();
            if (!s) return std::unexpected(s.error());
            v.text = std::move(*s);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            auto done = parse_number(v);
            if (!done) return std::unexpected(done.error());
        } else if (doc_.substr(pos_, 4) == "null") {
            pos_ += 4;
        } else if (doc_.substr(pos_, 4) == "true") {
            v.type = Value::Type::Bool;
            v.boolean = true;
            pos_ += 4;
        } else if (doc_.substr(pos_, 5) == "false") {
            v.type = Value::Type::Bool;
            pos_ += 5;
        } else {
            return fail("expected value");
        }
        v.end = pos_;
        return v;
    }

    std::expected<void, Error> parse_object(Value& v, std::size_t depth) {
        v.type = Value::Type::Object;
        ++pos_;
        skip_blanks();
        // The empty object is settled before the loop, which insists on a key each time round.
        if (pos_ < doc_.size() && doc_[pos_] == '}') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_blanks();
            if (pos_ >= doc_.size()) return fail("EOF while parsing an object");
            if (doc_[pos_] != '"') return fail("key must be a string");
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            skip_blanks();
            if (pos_ >= doc_.size()) return fail("EOF while parsing an object");
            if (doc_[pos_] != ':') return fail("expected `:`");
            ++pos_;
            skip_blanks();
            auto member = parse_value(depth + 1);
            if (!member) return std::unexpected(member.error());
            // Members are appended in document order, and a repeated key is kept as another entry
            // rather than replacing the first.
            v.members.emplace_back(std::move(*key), std::move(*member));
            skip_blanks();
            if (pos_ >= doc_.size()) return fail("EOF while parsing an object");
            if (doc_[pos_] == ',') {
                ++pos_;
                skip_blanks();
                // Caught here to get its own message; the next round would otherwise complain that
                // the key must be a string.
                if (pos_ < doc_.size() && doc_[pos_] == '}') return fail("trailing comma");
                continue;
            }
            if (doc_[pos_] == '}') {
                ++pos_;
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }

    // Works as parse_object does, without keys. Text ending right after `[` or a comma is reported
    // by parse_value as a missing value, and text ending after an item as an unfinished list.
    std::expected<void, Error> parse_array(Value& v, std::size_t depth) {
        v.type = Value::Type::Array;
        ++pos_;
        skip_blanks();
        if (pos_ < doc_.size() && doc_[pos_] == ']') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_blanks();
            auto item = parse_value(depth + 1);
            if (!item) return std::unexpected(item.error());
            v.items.push_back(std::move(*item));
            skip_blanks();
            if (pos_ >= doc_.size()) return fail("EOF while parsing a list");
            if (doc_[pos_] == ',') {
                ++pos_;
                skip_blanks();
                if (pos_ < doc_.size() && doc_[pos_] == ']') return fail("trailing comma");
                continue;
            }
            if (doc_[pos_] == ']') {
                ++pos_;
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    std::expected<std::uint32_t, Error> hex4() {
        if (pos_ + 4 > doc_.size()) return fail("EOF while parsing a string");
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = doc_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return fail("invalid escape");
        }
        return cp;
    }

    // Starts on the opening quote, ends past the closing one and returns the text with its escapes
    // decoded.
    std::expected<std::string, Error> parse_string() {
        ++pos_;  // the opening quote
        std::string out;
        while (true) {
            if (pos_ >= doc_.size()) return fail("EOF while parsing a string");
            const char c = doc_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= doc_.size()) return fail("EOF while parsing a string");
            const char e = doc_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    // A code point above 0xFFFF is written as two escapes, each carrying ten bits.
                    // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second
                    // half must follow at once.
                    if (*cp >= 0xD800 && *cp < 0xDC00) {
                        if (doc_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return fail("lone leading surrogate in hex escape");
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // Checks the spelling against JSON's number grammar by hand before converting, since the
    // library conversions accept forms that JSON does not.
    std::expected<void, Error> parse_number(Value& v) {
        const std::size_t start = pos_;
        if (doc_[pos_] == '-') ++pos_;
        if (pos_ >= doc_.size() || !(doc_[pos_] >= '0' && doc_[pos_] <= '9')) return fail("invalid number");
        // A leading zero stands alone: of "012" only the 0 is read, and the caller then refuses
        // the 1 that follows.
        if (doc_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < doc_.size() && doc_[pos_] >= '0' && doc_[pos_] <= '9') ++pos_;
        }
        // Tells how the number is spelled, not its value: 1.0 and 1e2 are both non-integral.
        bool integral = true;
        if (pos_ < doc_.size() && doc_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (pos_ >= doc_.size() || !(doc_[pos_] >= '0' && doc_[pos_] <= '9')) return fail("invalid number");
            while (pos_ < doc_.size() && doc_[pos_] >= '0' && doc_[pos_] <= '9') ++pos_;
        }
        if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
            if (pos_ >= doc_.size() || !(doc_[pos_] >= '0' && doc_[pos_] <= '9')) return fail("invalid number");
            while (pos_ < doc_.size() && doc_[pos_] >= '0' && doc_[pos_] <= '9') ++pos_;
        }
        v.type = Value::Type::Number;
        v.integral = integral;
        // The spelling is kept beside the double, which cannot hold every integer:
        // 9007199254740993 rounds to 9007199254740992 in number but stays exact in text.
        v.text = std::string(doc_.substr(start, pos_ - start));
        double parsed = 0.0;
        auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), parsed);
        if (ec == std::errc::result_out_of_range && !integral) return fail("number out of range");
        // On an out-of-range result from_chars leaves parsed at 0, so it must not be used. An
        // integer of, say, 400 digits goes to strtod instead, which gives infinity, and the next
        // check refuses it.
        v.number = ec == std::errc() ? parsed : std::strtod(v.text.c_str(), nullptr);
        if (!std::isfinite(v.number)) return fail("number out of range");
        return {};
    }

    std::string_view doc_;
    std::size_t pos_ = 0;
};

}  // namespace

Error at(std::string_view document, std::size_t offset, std::string_view message) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < document.size(); ++i) {
        if (document[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Words a value for use inside a message. A number appears as it was spelled, so 1.50 gives
// floating point `1.50`; a string appears decoded, without its escapes being put back.
std::string describe(const Value& value) {
    switch (value.type) {
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Type::Number:
            return (value.integral ? "integer `" : "floating point `") + value.text + "`";
        case Value::Type::String: return "string \"" + value.text + "\"";
        case Value::Type::Array: return "sequence";
        case Value::Type::Object: return "map";
    }
    return "value";
}

std::expected<Value, Error> parse(std::string_view document) { return Parser(document).document(); }

}  // namespace orvane::json_text
