#pragma once
// Why a database connection could not be opened, and whether trying again can help.
#include <expected>
#include <string>
#include <utility>

#include "core/model/queue_error.hpp"

namespace kestro {

struct ConnectFailure {
    QueueError error;
    // Waiting cannot mend it: a refused login, a missing database or file, an invalid option. A server
    // that does not answer, refuses the socket or is starting up is not lasting.
    bool lasting = false;

    std::string message() const { return error.message(); }
    template <class T>
    bool is() const {
        return error.is<T>();
    }
};

template <class Conn>
using ConnectResult = std::expected<Conn, ConnectFailure>;

inline std::unexpected<ConnectFailure> connect_failed(QueueError error, bool lasting) {
    return std::unexpected(ConnectFailure{std::move(error), lasting});
}

}  // namespace kestro
