// The receiver's user commands, run instead of serving:
//   --add-user NAME --role viewer|triager|admin   the password is read from
//        standard input (one line); a name that exists gets the new role and password
//   --remove-user NAME                            also ends the user's sessions
//   --list-users
// They work on the configured index, so receivers sharing PostgreSQL share the users.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "receiver/http/receiver_config.h"

namespace crashreporter {

// True when `arguments` (after "--config FILE") name a user command.
bool isUserCommand(const std::vector<std::string>& arguments);

// Runs it; the exit status (0 done, 1 failed, 2 misused). Messages go to `errors`.
int runUserCommand(const ReceiverConfig& config, const std::vector<std::string>& arguments, std::FILE* input,
                   std::FILE* output, std::FILE* errors);

} // namespace crashreporter
