#include "core/util/json_writer.hpp"

#include <fmt/format.h>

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

Result<std::string> write_object(Fields fields) { return dump(to_value(fields)); }

}  // namespace kestro::json
