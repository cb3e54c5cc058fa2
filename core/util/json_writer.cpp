#include "core/util/json_writer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/util/prefault.hpp"

namespace kestro::json {

namespace {

Ordered bytes_value(const Bytes& b) {
    Ordered a = Ordered::array();
    a.get_ref<Ordered::array_t&>().reserve(b.size());
    for (std::uint8_t x : b) a.push_back(x);
    return a;
}

template <class T>
Ordered or_null(const std::optional<T>& v) {
    return v ? Ordered(*v) : Ordered(nullptr);
}

Ordered field_value(const Target& t) {
    return std::visit(
        [](auto&& target) -> Ordered {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, EnumTarget>) {
                return Ordered(std::string(target.names[target.get()]));
            } else if constexpr (std::is_same_v<T, ValueTarget>) {
                return *target.value;
            } else if constexpr (std::is_same_v<T, Bytes*>) {
                return bytes_value(*target);
            } else if constexpr (std::is_same_v<T, std::optional<Bytes>*>) {
                return *target ? bytes_value(**target) : Ordered(nullptr);
            } else if constexpr (std::is_pointer_v<T>) {
                using V = std::remove_pointer_t<T>;
                if constexpr (requires { typename V::value_type; } && !std::is_same_v<V, std::string>)
                    return or_null(*target);
                else
                    return Ordered(*target);
            }
        },
        t);
}

}  // namespace

Ordered to_value(Fields fields) {
    Ordered o = Ordered::object();
    auto& items = o.get_ref<Ordered::object_t&>();
    for (const Field& f : fields) items.emplace_back(std::string(f.key), field_value(f.target));
    return o;
}

Result<void> append(std::string& out, const Ordered& value) {
    try {
        // nlohmann writes doubles in their shortest round-trip form with ".0" added to whole numbers,
        // and NaN and the infinities as null.
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return {};
    } catch (const std::exception& e) {
        return fail(QueueError::Json{{e.what()}});
    }
}

Result<std::string> dump(const Ordered& value) {
    std::string out;
    KESTRO_TRY(append(out, value));
    return out;
}

namespace {

// The decimal text of every byte value, padded to three characters, and its length.
struct ByteDigits {
    char text[256][3];
    std::uint8_t size[256];
};

constexpr ByteDigits make_byte_digits() {
    ByteDigits d{};
    for (int v = 0; v < 256; ++v) {
        const int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        int x = v;
        for (int i = n - 1; i >= 0; --i, x /= 10) d.text[v][i] = static_cast<char>('0' + x % 10);
        d.size[v] = static_cast<std::uint8_t>(n);
    }
    return d;
}

constexpr ByteDigits kByteDigits = make_byte_digits();

}  // namespace

std::size_t byte_values_size(std::span<const std::uint8_t> bytes) {
    std::size_t size = bytes.empty() ? 0 : bytes.size() - 1;
    for (const std::uint8_t b : bytes) size += kByteDigits.size[b];
    return size;
}

namespace {

// Writes the values from `p` on, and returns where they end. Three characters are copied whatever a
// value's width, so up to two past the end are written over: the room must hold them.
char* write_byte_values(char* p, std::span<const std::uint8_t> bytes, bool after_others) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 || after_others) *p++ = ',';
        const std::uint8_t b = bytes[i];
        std::memcpy(p, kByteDigits.text[b], 3);
        p += kByteDigits.size[b];
    }
    return p;
}

}  // namespace

void append_byte_values(std::string& out, std::span<const std::uint8_t> bytes, bool after_others) {
    const std::size_t at = out.size();
    const std::size_t size = byte_values_size(bytes) + (after_others && !bytes.empty() ? 1 : 0);
    out.resize_and_overwrite(at + size + 2, [&](char* data, std::size_t) {
        return static_cast<std::size_t>(write_byte_values(data + at, bytes, after_others) - data);
    });
}

// A payload of megabytes is written without a JSON value per byte, into room measured first: sized by
// the widest form (four characters a byte) the room would be faulted in whole, a third more than used.
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    const std::size_t size = byte_values_size(bytes) + 2;
    // Room past the array for the values' overrun, and after a long one for the rest of the document,
    // which is then appended without moving megabytes to grow the text.
    const std::size_t after = size >= (std::size_t{1} << 20) ? 64 * 1024 : 2;
    out.resize_and_overwrite(at + size + after, [&](char* data, std::size_t) {
        prefault_for_write(data + at, size + 2);
        char* p = data + at;
        *p++ = '[';
        p = write_byte_values(p, bytes, false);
        *p++ = ']';
        return static_cast<std::size_t>(p - data);
    });
}

namespace {

bool plain_key(std::string_view key) {
    for (char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

Result<void> append_object(std::string& out, Fields fields) {
    const std::size_t at = out.size();
    try {
        out.push_back('{');
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            if (i != 0) out.push_back(',');
            if (plain_key(f.key)) {
                out.push_back('"');
                out.append(f.key);
                out.push_back('"');
            } else {
                out += Ordered(std::string(f.key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            }
            out.push_back(':');
            if (const auto* b = std::get_if<Bytes*>(&f.target)) {
                append_bytes(out, **b);
            } else if (const auto* ob = std::get_if<std::optional<Bytes>*>(&f.target)) {
                if (**ob) append_bytes(out, ***ob);
                else out += "null";
            } else {
                out += field_value(f.target).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            }
        }
        out.push_back('}');
        return {};
    } catch (const std::exception& e) {
        out.resize(at);
        return fail(QueueError::Json{{e.what()}});
    }
}

Result<std::string> write_object(Fields fields) {
    std::string out;
    KESTRO_TRY(append_object(out, fields));
    return out;
}

}  // namespace kestro::json
