#include "receiver/index/postgres_connection_pool.h"

#include <libpq-fe.h>

#include <charconv>

#include "json/json_writer.h"

namespace crashreporter {
namespace {

// Seconds a connection attempt may take when the URI does not say
// (libpq's connect_timeout); a server that does not answer is unavailable.
constexpr const char* defaultConnectTimeoutSeconds = "5";

// PostgreSQL's text holds valid UTF-8 without NUL: anything else is kept as U+FFFD.
std::string asDatabaseText(std::string_view text) {
    std::string valid = validUtf8Text(text);
    for (std::size_t at = valid.find('\0'); at != std::string::npos; at = valid.find('\0', at))
        valid.replace(at, 1, "\xEF\xBF\xBD");
    return valid;
}

// SQLSTATE classes and codes (PostgreSQL manual, appendix A) that mean "not
// now" rather than "no": nothing was decided and the same call may succeed later.
bool meansUnavailable(std::string_view state) {
    return state.starts_with("08")    // connection exception
           || state.starts_with("40") // transaction rolled back: serialization failure, deadlock
           || state.starts_with("57P") // admin or crash shutdown, cannot connect now
           || state == "57014"        // query_canceled: statement_timeout
           || state == "55P03"        // lock_not_available
           || state == "53300";       // too_many_connections
}

} // namespace

std::string postgresText(std::string_view text) {
    return asDatabaseText(text);
}

void PostgresResultClear::operator()(pg_result* result) const {
    PQclear(result);
}

int StatementOutcome::rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

std::string StatementOutcome::text(int row, int column) const {
    if (!result_ || row >= PQntuples(result_.get()) || column >= PQnfields(result_.get())) return {};
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t StatementOutcome::number(int row, int column) const {
    std::string field = text(row, column);
    std::int64_t value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

std::int64_t StatementOutcome::changedRows() const {
    if (!result_) return 0;
    std::string_view count = PQcmdTuples(result_.get());
    std::int64_t value = 0;
    std::from_chars(count.data(), count.data() + count.size(), value);
    return value;
}

PostgresConnection::PostgresConnection(std::string uri, std::int64_t statementTimeoutMs)
    : uri_(std::move(uri)), statementTimeoutMs_(statementTimeoutMs) {}

PostgresConnection::~PostgresConnection() {
    PQfinish(connection_);
}

bool PostgresConnection::ensureOpen(std::string& error) {
    if (connection_) {
        // A server that restarted or ended the session has closed the socket;
        // reading what is waiting (without blocking) turns that into
        // CONNECTION_BAD now rather than as a failed statement later.
        PQconsumeInput(connection_);
        if (PQstatus(connection_) == CONNECTION_OK) return true;
        PQreset(connection_);
    } else {
        // Defaults first: the URI's own settings (expanded from "dbname") override them.
        const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {defaultConnectTimeoutSeconds, "crashreporter", uri_.c_str(), nullptr};
        connection_ = PQconnectdbParams(keywords, values, 1);
    }
    if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
        error = connection_ ? PQerrorMessage(connection_) : "out of memory";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        if (error.empty()) error = "cannot reach the database";
        return false;
    }
    return startSession(error);
}

bool PostgresConnection::startSession(std::string& error) {
    // Set on every new session (PQreset included), whatever the URI says.
    StatementOutcome timeout =
        execute("SELECT set_config('statement_timeout', $1, false)", {std::to_string(statementTimeoutMs_)});
    if (!timeout) {
        error = timeout.message();
        return false;
    }
    return true;
}

StatementOutcome PostgresConnection::outcomeOf(pg_result* raw) {
    PostgresResult result(raw);
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return StatementOutcome(std::move(result));
    std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    bool unavailable = PQstatus(connection_) != CONNECTION_OK || !state || meansUnavailable(state);
    // deadlock_detected, serialization_failure (PostgreSQL manual, appendix A).
    bool conflict = state && (std::string_view(state) == "40P01" || std::string_view(state) == "40001");
    return StatementOutcome(unavailable ? IndexError::Unavailable : IndexError::Failed, message, conflict);
}

StatementOutcome PostgresConnection::execute(std::string_view sql, const std::vector<std::string>& parameters) {
    if (!connection_) return StatementOutcome(IndexError::Unavailable, "not connected");
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(parameters.size());
    for (const std::string& parameter : parameters) texts.push_back(asDatabaseText(parameter));
    for (const std::string& text : texts) values.push_back(text.c_str());
    std::string statement(sql);
    return outcomeOf(PQexecParams(connection_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
}

StatementOutcome PostgresConnection::executeScript(const std::string& sql) {
    if (!connection_) return StatementOutcome(IndexError::Unavailable, "not connected");
    return outcomeOf(PQexec(connection_, sql.c_str()));
}

bool PostgresConnection::connected() const {
    return connection_ && PQstatus(connection_) == CONNECTION_OK;
}

bool PostgresConnection::reusable() const {
    return connection_ && PQstatus(connection_) == CONNECTION_OK && PQtransactionStatus(connection_) == PQTRANS_IDLE;
}

PostgresConnectionPool::PostgresConnectionPool(std::string uri, int size, std::int64_t statementTimeoutMs)
    : uri_(std::move(uri)), statementTimeoutMs_(statementTimeoutMs), size_(size < 1 ? 1 : size) {}

PostgresConnectionPool::~PostgresConnectionPool() = default;

PostgresConnectionPool::Lease::~Lease() {
    if (connection_) pool_->giveBack(std::move(connection_));
}

std::optional<PostgresConnectionPool::Lease> PostgresConnectionPool::borrow(std::string& error) {
    std::unique_ptr<PostgresConnection> connection;
    {
        std::unique_lock lock(mutex_);
        // A lent connection comes back within one statement timeout (plus a
        // connection attempt); waiting longer means the database is stuck.
        auto wait = std::chrono::milliseconds(statementTimeoutMs_) + std::chrono::seconds(6);
        bool free = returned_.wait_for(lock, wait, [&] {
            return !idle_.empty() || lent_ + static_cast<int>(idle_.size()) < size_;
        });
        if (!free) {
            error = "every database connection is busy";
            return std::nullopt;
        }
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
        } else {
            connection = std::make_unique<PostgresConnection>(uri_, statementTimeoutMs_);
        }
        ++lent_;
    }
    // Connecting happens outside the lock, so one slow attempt holds up nobody
    // who finds an open connection.
    Lease lease(*this, std::move(connection));
    if (!lease->ensureOpen(error)) return std::nullopt;
    return lease;
}

void PostgresConnectionPool::giveBack(std::unique_ptr<PostgresConnection> connection) {
    // A connection left inside a transaction (its rollback failed) is dropped
    // rather than lent out with that transaction open; the next borrower makes a new one.
    if (!connection->reusable()) connection = std::make_unique<PostgresConnection>(uri_, statementTimeoutMs_);
    {
        std::lock_guard lock(mutex_);
        --lent_;
        idle_.push_back(std::move(connection));
    }
    returned_.notify_one();
}

} // namespace crashreporter
