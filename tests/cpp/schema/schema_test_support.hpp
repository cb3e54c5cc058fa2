#pragma once
// Small helpers shared by the schema tests: connections set up as the stores set them up, and
// readers for single values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

// A connection with the pragmas the SQLite store runs on every pooled connection.
inline sqlite::SqliteConnection sqlite_store_connection(const std::string& path) {
    auto conn = sqlite::SqliteConnection::open(path);
    if (!conn) throw std::runtime_error(conn.error().message());
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA journal_size_limit = 67108864", "PRAGMA synchronous = NORMAL"}) {
        if (auto ok = conn->execute_batch(pragma); !ok) throw std::runtime_error(ok.error().message());
    }
    return std::move(*conn);
}

// The pieces of `s` between occurrences of `sep` (the expected-schema texts are written this way).
inline std::vector<std::string> split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + sep.size();
    }
}

template <class Conn>
std::vector<sql::Row> rows_of(Conn& conn, const std::string& text, std::vector<sql::Bind> binds = {}) {
    auto rows = conn.query(sql::Statement{text, std::move(binds), false});
    if (!rows) throw std::runtime_error(text + ": " + rows.error().message());
    return std::move(*rows);
}

inline std::string text_of(const sql::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    if (std::holds_alternative<sql::Null>(v)) return "NULL";
    return "<blob>";
}

template <class Conn>
std::int64_t int_of(Conn& conn, const std::string& text) {
    auto rows = rows_of(conn, text);
    if (rows.size() != 1 || rows[0].values.empty()) throw std::runtime_error(text + ": no single value");
    return std::get<std::int64_t>(rows[0].values[0]);
}

// A PostgreSQL connection inside a fresh schema of its own, dropped when the fixture ends.
class PgSchemaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto url = pg_url();
        if (!url) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        url_ = *url;
        schema_ = unique_name("kt_schema_");
        conn_ = connect_in_schema();
    }
    void TearDown() override {
        if (url_.empty()) return;
        auto admin = postgres::PgConnection::connect(url_);
        ASSERT_TRUE(admin) << admin.error().message();
        ASSERT_TRUE(admin->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE"));
    }
    std::optional<postgres::PgConnection> connect_in_schema() {
        auto conn = postgres::PgConnection::connect(url_);
        if (!conn) throw std::runtime_error(conn.error().message());
        if (auto ok = postgres::create_schema(*conn, schema_); !ok) throw std::runtime_error(ok.error().message());
        if (auto ok = postgres::set_search_path(*conn, schema_); !ok) throw std::runtime_error(ok.error().message());
        return std::move(*conn);
    }

    std::string url_;
    std::string schema_;
    std::optional<postgres::PgConnection> conn_;
};

}  // namespace kestro::test
