// A few libpq connections to one PostgreSQL database, shared by the threads of
// one process. Each call borrows a connection for one statement or one
// transaction and gives it back. A connection the server dropped (a restart, a
// network cut) is noticed before use and made again; when that fails the
// caller hears IndexError::Unavailable, never a wrong answer.
//
// Values always travel as statement parameters (PQexecParams), never inside
// the SQL text. Every statement is bounded by the session's statement_timeout
// and every connection attempt by connect_timeout, so nothing waits forever on
// a stalled server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/index/crash_index.h"

struct pg_conn;
struct pg_result;

namespace crashreporter {

struct PostgresResultClear {
    void operator()(pg_result* result) const;
};
using PostgresResult = std::unique_ptr<pg_result, PostgresResultClear>;

// The rows of a statement that ran, or why it did not.
class StatementOutcome {
public:
    StatementOutcome(PostgresResult result) : result_(std::move(result)) {}
    StatementOutcome(IndexError error, std::string message, bool conflict = false)
        : error_(error), message_(std::move(message)), conflict_(conflict) {}

    explicit operator bool() const { return !error_; }
    IndexError error() const { return error_.value_or(IndexError::Failed); }
    const std::string& message() const { return message_; }
    // The server rolled the transaction back to break a deadlock or a
    // serialization conflict with another one: the same transaction may well
    // succeed when run again.
    bool conflict() const { return conflict_; }

    int rows() const;
    std::string text(int row, int column) const;
    std::int64_t number(int row, int column) const; // 0 when the field is not a whole number
    std::int64_t changedRows() const;               // of an INSERT, UPDATE or DELETE

private:
    PostgresResult result_;
    std::optional<IndexError> error_;
    std::string message_;
    bool conflict_ = false;
};

class PostgresConnection {
public:
    PostgresConnection(std::string uri, std::int64_t statementTimeoutMs);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // Connects, or makes again a connection that was lost; false with the
    // server's reason when it cannot be reached.
    bool ensureOpen(std::string& error);

    // One statement with text parameters ($1, $2, ...). Text that is not
    // UTF-8 (the database's encoding) is sent with each bad byte replaced by
    // U+FFFD, since PostgreSQL refuses such text and NUL characters outright.
    StatementOutcome execute(std::string_view sql, const std::vector<std::string>& parameters = {});
    // Statements without parameters, as one text (the schema's migrations).
    StatementOutcome executeScript(const std::string& sql);

    // True when the connection is idle outside a transaction, fit to lend again.
    bool reusable() const;
    // The session is still up (false once the server closed it).
    bool connected() const;

private:
    StatementOutcome outcomeOf(pg_result* result);
    bool startSession(std::string& error);

    std::string uri_;
    std::int64_t statementTimeoutMs_;
    pg_conn* connection_ = nullptr;
};

// Text as PostgreSQL keeps it (what execute sends): valid UTF-8, each bad
// byte and NUL replaced by U+FFFD.
std::string postgresText(std::string_view text);

// Runs `body` (returning true to commit) inside BEGIN ... COMMIT on
// `connection`; the first failure rolls back and is returned. A transaction
// the server rolled back for a conflict (a deadlock between an upload and a
// triage action that move the same crash and group rows) runs again, up to
// three times in all, so that the caller never hears of it: `body` must start
// from nothing each time.
template <typename Body>
StatementOutcome inPostgresTransaction(PostgresConnection& connection, Body body) {
    constexpr int maxTries = 3;
    for (int tries = 1;; ++tries) {
        StatementOutcome begun = connection.execute("BEGIN");
        if (!begun) return begun;
        StatementOutcome outcome = body();
        if (outcome) outcome = connection.execute("COMMIT");
        else connection.execute("ROLLBACK");
        if (outcome || !outcome.conflict() || tries == maxTries) return outcome;
    }
}

class PostgresConnectionPool {
public:
    PostgresConnectionPool(std::string uri, int size, std::int64_t statementTimeoutMs);
    ~PostgresConnectionPool();
    PostgresConnectionPool(const PostgresConnectionPool&) = delete;
    PostgresConnectionPool& operator=(const PostgresConnectionPool&) = delete;

    // A borrowed connection, given back when it goes away.
    class Lease {
    public:
        Lease(PostgresConnectionPool& pool, std::unique_ptr<PostgresConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept = default;
        ~Lease();
        PostgresConnection& operator*() const { return *connection_; }
        PostgresConnection* operator->() const { return connection_.get(); }

    private:
        PostgresConnectionPool* pool_;
        std::unique_ptr<PostgresConnection> connection_;
    };

    // An open connection, waiting while all are lent out (bounded: a statement
    // ends within the statement timeout). Nothing, with the reason, when none
    // is free in time or the server cannot be reached.
    std::optional<Lease> borrow(std::string& error);
    int size() const { return size_; }

private:
    void giveBack(std::unique_ptr<PostgresConnection> connection);

    std::string uri_;
    std::int64_t statementTimeoutMs_;
    int size_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PostgresConnection>> idle_;
    int lent_ = 0;
};

} // namespace crashreporter
