/*
 * Runs the user commands from the command line: add a user with a role and a password read from
 * standard input, remove a user, or list all users, in the crash index of the configured storage.
 * runUserCommand checks the argument shape and the user name before it opens the index, so a usage
 * error exits with 2 without touching storage; index and hashing failures exit with 1. storeUser
 * decides whether a password change must end the user's sessions, and storing comes first.
 */
#include "receiver/http/user_commands.h"

#include <chrono>
#include <filesystem>

#include "receiver/index/crash_index.h"
#include "receiver/pages/html_text.h"
#include "receiver/index/password_hash.h"

namespace crashreporter {
namespace {

std::unique_ptr<CrashIndex> openIndex(const ReceiverConfig& config, std::FILE* errors) {
    std::error_code failure;
    // The storage folder is created first so the sqlite file can be made inside it; the printed
    // error comes from openCrashIndex.
    std::filesystem::create_directories(config.storage, failure);
    IndexLocation location;
    location.sqliteFile = config.storage / "index.sqlite3";
    location.databaseUri = config.database;
    std::string error;
    auto index = openCrashIndex(location, error);
    if (!index) std::fprintf(errors, "crashreporter-receiver: %s\n", error.c_str());
    return index;
}

// One line of standard input without its line end; nothing when longer than a password may be.
std::optional<std::string> readPasswordLine(std::FILE* input) {
    std::string line;
    int c;
    while ((c = std::fgetc(input)) != EOF && c != '\n') {
        // The length is checked before each append, so at most maxPasswordBytes + 1 characters are
        // read before giving up on a line.
        if (line.size() > maxPasswordBytes) return std::nullopt;
        line += static_cast<char>(c);
    }
    // A CRLF line end is accepted: a password of exactly maxPasswordBytes followed by '\r' reaches
    // maxPasswordBytes + 1, then passes once the '\r' is removed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxPasswordBytes) return std::nullopt;
    return line;
}

int addUser(CrashIndex& index, const std::string& name, const std::string& roleText, std::FILE* input,
            std::FILE* output, std::FILE* errors) {
    auto role = parseRole(roleText);
    if (!role) {
        std::fprintf(errors, "crashreporter-receiver: --role is viewer, triager or admin\n");
        return 2;
    }
    auto password = readPasswordLine(input);
    // A line that is too long and one that acceptablePassword refuses get the same message and
    // exit 2.
    if (!password || !acceptablePassword(*password)) {
        std::fprintf(errors,
                     "crashreporter-receiver: give the password on standard input, one line of %zu to %zu "
                     "characters\n",
                     minPasswordCharacters, maxPasswordBytes);
        return 2;
    }
    // The hash is timed so that the output can report how long Argon2id took.
    auto started = std::chrono::steady_clock::now();
    auto hash = hashPassword(*password);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!hash) {
        std::fprintf(errors, "crashreporter-receiver: the password could not be hashed (libsodium, memory)\n");
        return 1;
    }
    // Milliseconds since the epoch; storeUser keeps an existing user's original createdMs in place
    // of this value.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto stored = storeUser(index, {name, *role, *hash, now}, *password);
    if (!stored) {
        std::fprintf(errors, "crashreporter-receiver: the user could not be stored in the index: %s\n",
                     stored.error.c_str());
        return 1;
    }
    // A true result means the password differed from the stored one.
    if (*stored) std::fprintf(output, "user %s had another password: its sessions were ended\n", name.c_str());
    std::fprintf(output, "user %s stored with the role %s (its Argon2id hash took %.2f s)\n", name.c_str(),
                 std::string(roleName(*role)).c_str(), seconds);
    return 0;
}

} // namespace

QueryResult<bool> storeUser(CrashIndex& index, const UserAccount& account, std::string_view password) {
    auto existing = index.user(account.name);
    // A failed lookup is passed on with its error text and kind; a user who does not exist is a
    // successful lookup that holds nothing.
    if (!existing) return QueryResult<bool>::failed(existing.error, existing.kind);
    // The same password again (a new role): sessions read the role as it is now, and go on.
    if (!*existing || passwordMatches((*existing)->passwordHash, password)) {
        UserAccount kept = account;
        // An update keeps the account's original creation time.
        if (*existing) kept.createdMs = (*existing)->createdMs;
        WriteResult put = index.putUser(kept);
        if (!put) return QueryResult<bool>::failed("storing the user failed", put.error.value_or(IndexError::Failed));
        return {false, {}};
    }
    // A new password: stored first, so that a failure never loses the user,
    // then every session signed in with the old one ends.
    UserAccount replaced = account;
    replaced.createdMs = (*existing)->createdMs;
    WriteResult put = index.putUser(replaced);
    if (!put) return QueryResult<bool>::failed("storing the user failed", put.error.value_or(IndexError::Failed));
    // This runs only after putUser succeeded, so a failure here leaves the new password in place.
    WriteResult ended = index.endSessionsOf(account.name);
    if (!ended)
        return QueryResult<bool>::failed("the new password was stored but the old sessions could not be ended: store it again",
                                         ended.error.value_or(IndexError::Failed));
    return {true, {}};
}

bool isUserCommand(const std::vector<std::string>& arguments) {
    return !arguments.empty() &&
           (arguments[0] == "--add-user" || arguments[0] == "--remove-user" || arguments[0] == "--list-users");
}

int runUserCommand(const ReceiverConfig& config, const std::vector<std::string>& arguments, std::FILE* input,
                   std::FILE* output, std::FILE* errors) {
    const std::string& command = arguments.at(0);
    // Each form takes an exact number of arguments: --add-user NAME --role ROLE is four. Anything
    // else prints the usage text and returns 2.
    const bool adding = command == "--add-user" && arguments.size() == 4 && arguments[2] == "--role";
    const bool removing = command == "--remove-user" && arguments.size() == 2;
    const bool listing = command == "--list-users" && arguments.size() == 1;
    if (!adding && !removing && !listing) {
        std::fprintf(errors, "usage: crashreporter-receiver --config FILE --add-user NAME --role viewer|triager|admin\n"
                             "       crashreporter-receiver --config FILE --remove-user NAME\n"
                             "       crashreporter-receiver --config FILE --list-users\n");
        return 2;
    }
    // Both adding and removing check the name before the index is opened.
    if (!listing && !acceptableUserName(arguments[1])) {
        std::fprintf(errors, "crashreporter-receiver: a user name is 1 to 64 of A-Z a-z 0-9 . _ @ -\n");
        return 2;
    }
    auto index = openIndex(config, errors);
    if (!index) return 1;
    if (adding) return addUser(*index, arguments[1], arguments[3], input, output, errors);
    if (removing) {
        auto removed = index->removeUser(arguments[1]);
        if (!removed) {
            std::fprintf(errors, "crashreporter-receiver: the user could not be removed: %s\n", removed.error.c_str());
            return 1;
        }
        // The removal succeeds with false when no such user exists; this is reported as an error
        // with exit 1.
        if (!*removed) {
            std::fprintf(errors, "crashreporter-receiver: there is no user %s\n", arguments[1].c_str());
            return 1;
        }
        std::fprintf(output, "user %s removed, and its sessions ended\n", arguments[1].c_str());
        return 0;
    }
    auto users = index->users();
    if (!users) {
        std::fprintf(errors, "crashreporter-receiver: the users could not be read: %s\n", users.error.c_str());
        return 1;
    }
    // One tab-separated line per user: name, role and creation time in UTC.
    for (const UserAccount& user : *users)
        std::fprintf(output, "%s\t%s\t%s\n", user.name.c_str(), std::string(roleName(user.role)).c_str(),
                     utcTimeText(user.createdMs).c_str());
    return 0;
}

} // namespace crashreporter
