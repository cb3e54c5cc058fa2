#pragma once
// PostgreSQL's binary wire format for the parameter and result types the stores use.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::postgres {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kOid = 26;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kByteaArray = 1001;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kNumeric = 1700;
inline constexpr Oid kVoid = 2278;
}  // namespace oid

// The type OID a bind is declared with.
Oid bind_type_oid(sql::BindType type);

// The binary form of a bind's value. The value must be present and match the bind's type.
std::string encode_bind_value(const sql::Bind& bind);

// Decodes one non-NULL binary result value of the given column type.
Result<sql::Value> decode_value(Oid type, std::string_view bytes);

}  // namespace kestro::postgres
