// The symbol fetcher that runs beside a processing queue (in the receiver, or
// in crashreporter-processor --config), made from the config's settings.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "receiver/http/receiver_config.h"
#include "receiver/queue/symbol_fetcher.h"

namespace crashreporter {

// Nothing when the config names no symbol servers.
std::unique_ptr<SymbolFetcher> startSymbolFetcher(const ReceiverConfig& config, CrashIndex& index,
                                                  const std::filesystem::path& processorProgram,
                                                  std::function<void()> filePlaced,
                                                  std::function<void(const std::string&)> log);

} // namespace crashreporter
