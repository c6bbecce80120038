/*
 * Builds the symbol fetcher from the receiver config, or returns nothing when the config lists no
 * symbol servers. Timeouts, the size limit and how long a miss is remembered come from the config.
 * A fetched file goes through the same intake as an uploaded one: the processor program and the
 * storage/symbols folder. The store's tmp folder is created before the fetcher starts.
 */
#include "receiver/http/symbol_server_setup.h"

namespace crashreporter {

std::unique_ptr<SymbolFetcher> startSymbolFetcher(const ReceiverConfig& config, CrashIndex& index,
                                                  const std::filesystem::path& processorProgram,
                                                  std::function<void()> filePlaced,
                                                  std::function<void(const std::string&)> log) {
    if (config.symbolServers.empty()) return nullptr;
    SymbolServerSettings settings;
    settings.servers = config.symbolServers;
    settings.requestTimeout = std::chrono::seconds(config.symbolServerTimeoutSeconds);
    // The default connect timeout stays unless the request timeout is shorter: with a 2 s request
    // timeout, the connect timeout is cut to 2 s as well.
    settings.connectTimeout = std::min<std::chrono::milliseconds>(settings.connectTimeout, settings.requestTimeout);
    settings.maxFileBytes = config.maxSymbolBytes;
    settings.missMemory = std::chrono::hours(config.symbolServerMissHours);
    // The store's own temporary folder: a fetched file is renamed into place.
    settings.temporaryFolder = config.storage / "tmp";
    // These are the intake settings that storeSymbol passes to takeSymbolFile, so fetched and
    // uploaded files land in the same place.
    settings.intake = {processorProgram, config.storage / "symbols"};
    std::error_code failure;
    std::filesystem::create_directories(settings.temporaryFolder, failure);
    return std::make_unique<SymbolFetcher>(index, std::move(settings), std::move(filePlaced), std::move(log));
}

} // namespace crashreporter
