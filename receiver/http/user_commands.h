// The receiver's user commands, run instead of serving:
//   --add-user NAME --role viewer|triager|admin   the password is read from
//        standard input (one line); a name that exists gets the new role and
//        password, and a new password ends its sessions
//   --remove-user NAME                            also ends the user's sessions
//   --list-users
// They work on the configured index, so receivers sharing PostgreSQL share the users.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/http/receiver_config.h"
#include "receiver/index/crash_index.h"

namespace crashreporter {

// Stores `account` (its hash made from `password`). When the name exists its
// creation time is kept, and when its password was another one its sessions
// end, as removing it ends them: what every change of a password goes through.
// True when sessions were ended.
QueryResult<bool> storeUser(CrashIndex& index, const UserAccount& account, std::string_view password);

// True when `arguments` (after "--config FILE") name a user command.
bool isUserCommand(const std::vector<std::string>& arguments);

// Runs it; the exit status (0 done, 1 failed, 2 misused). Messages go to `errors`.
int runUserCommand(const ReceiverConfig& config, const std::vector<std::string>& arguments, std::FILE* input,
                   std::FILE* output, std::FILE* errors);

} // namespace crashreporter
