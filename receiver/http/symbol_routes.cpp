// The symbol store: downloads for debuggers (a symbol server's layout) and
// uploads of binaries and PDBs, each checked by the processor program.
#include <cstdlib>
#include <string>

#include "platform/limited_process.h"
#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/store/store_limits.h"

namespace crashreporter {

// The symbol store for debuggers (a symbol server's layout), behind the page token.
void CrashReceiver::Impl::serveSymbolFile(ReceivedRequest& request) {
    auto path = parseSymbolFilePath(request.match.rest);
    if (!path)
        return answer(request, 404, renderMessagePage("Not found", "No such symbol file."),
                      "text/html; charset=utf-8");
    return sendFile(request, symbolFileLocation(config.storage / "symbols", *path), path->fileName);
}

void CrashReceiver::Impl::beginSymbolUpload(ReceivedRequest& request) {
    auto contentLength = request.exchange->head().header("Content-Length");
    std::string_view text = request.exchange->head().header("Authorization").value_or("");
    constexpr std::string_view bearer = "Bearer ";
    bool authorisedUpload = !config.symbolsToken.empty() && text.size() > bearer.size() &&
                            text.substr(0, bearer.size()) == bearer &&
                            constantTimeEquals(text.substr(bearer.size()), config.symbolsToken);
    if (!authorisedUpload)
        return answerJsonNow(request, 401,
                             config.symbolsToken.empty() ? "this receiver takes no symbol files (no symbolsToken)"
                                                         : "missing or wrong symbols token");
    request.symbolPath = parseSymbolFilePath(request.match.rest);
    if (!request.symbolPath)
        return answerJsonNow(request, 400,
                             "expected /symbols/<file name>/<identifier>/<file name>");
    const std::string tooLarge = "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes";
    if (contentLength && std::strtoull(std::string(*contentLength).c_str(), nullptr, 10) > config.maxSymbolBytes)
        return answerJsonNow(request, 413, tooLarge);
    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return answerJsonNow(request, 507, "the server's disk is too full to store uploads");
    if (auto created = TemporaryFile::create(temporaryFolder, "symbol-")) request.symbolFile.emplace(std::move(*created));
    if (!request.symbolFile) return answerJsonNow(request, 500, "cannot store the upload");
    request.isSymbolUpload = true;
}

void CrashReceiver::Impl::continueSymbolUpload(ReceivedRequest& request, std::string_view data,
                                               std::uint64_t framedBytes) {
    request.received += framedBytes;
    if (request.watched) request.watched->bodyBytes = request.received;
    if (request.received > config.maxSymbolBytes) {
        return answerJsonNow(request, 413,
                             "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes");
    }
    if (!request.symbolFile->file().writeAll(std::as_bytes(std::span(data.data(), data.size()))))
        return answerJsonNow(request, 500, "cannot store the upload");
}

// On a store thread: the file's own identity, read by the processor program in
// a limited child (a hostile PE or PDB is never parsed in this process), must
// be the one its path names; then it is placed, and the crashes that lacked it
// are processed again.
void CrashReceiver::Impl::storeSymbol(ReceivedRequest& request) {
    ProcessLimits limits = defaultProcessingLimits();
    limits.maxOutputBytes = 4096;
    ProcessResult identified =
        runLimitedProcess({processorProgram().string(), "--identify", request.symbolFile->path().string()}, limits);
    std::string identifier = identified.output.substr(0, identified.output.find('\n'));
    if (!identified.succeeded() || identifier.empty()) {
        std::string why = identified.ending == ProcessEnding::Exited && identified.exitCode == 1
                              ? identified.errorText.substr(0, identified.errorText.find('\n'))
                              : "the file could not be read: " + identified.failureReason();
        return completeUpload(request, 400, printable(why));
    }
    if (identifier != request.symbolPath->identifier)
        return completeUpload(request, 400, "the file's identifier is " + printable(identifier) +
                                                ", not the one in its path");
    switch (placeSymbolFile(*request.symbolFile, config.storage / "symbols", *request.symbolPath)) {
    case SymbolPlacement::Failed:
        return completeUpload(request, 500, "cannot store the symbol file");
    case SymbolPlacement::AlreadyThere:
        return completeUpload(request, 200, {});
    case SymbolPlacement::Placed:
        break;
    }
    auto requeued = index->requeueCrashesMissing(symbolFileKey(request.symbolPath->fileName, identifier));
    if (requeued && *requeued > 0) {
        logLine("crashreporter-receiver: " + std::to_string(*requeued) + " crashes are processed again with " +
                printable(request.symbolPath->fileName) + "\n");
        if (processing) processing->wake();
    }
    completeUpload(request, 201, {});
}

} // namespace crashreporter
