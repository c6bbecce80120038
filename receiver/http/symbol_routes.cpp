// The symbol store: downloads for debuggers (a symbol server's layout) and
// uploads of binaries and PDBs, each checked by the processor program.
#include <cstdlib>
#include <string>

#include "platform/limited_process.h"
#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/queue/symbol_intake.h"
#include "receiver/store/store_limits.h"

namespace crashreporter {

// The symbol store for debuggers (a symbol server's layout), behind the page token.
void CrashReceiver::Impl::serveSymbolFile(ReceivedRequest& request) {
    // parseSymbolFilePath reads the part of the path after the route; a path it cannot parse gets
    // the same 404 page as an unknown file.
    auto path = parseSymbolFilePath(request.match.rest);
    if (!path)
        return answer(request, 404, renderMessagePage("Not found", "No such symbol file."),
                      "text/html; charset=utf-8");
    // The file is found under storage/symbols at the location that symbolFileLocation derives from
    // the parsed path, and is sent under the parsed file name.
    return sendFile(request, symbolFileLocation(config.storage / "symbols", *path), path->fileName);
}

// HEAD: the symbols tool's question before an upload, with the symbols token;
// anyone else is let in as for a download.
void CrashReceiver::Impl::answerSymbolQuestion(ReceivedRequest& request) {
    // An empty symbolsToken never counts as a match, so with no token configured every HEAD goes
    // down the download route.
    const bool symbolsTool = !config.symbolsToken.empty() && hasBearerToken(*request.exchange, config.symbolsToken);
    if (!symbolsTool) {
        // When identifyCaller returns false it has already answered; a caller it identified but
        // does not know gets 401.
        if (!identifyCaller(request)) return;
        if (!request.caller.known) return refuseUnauthorised(request);
    }
    serveSymbolFile(request);
}

// Runs on the request head, before any body byte. Each failed check answers at once and leaves
// isSymbolUpload false, so only a request that passes every check streams into the temporary file.
void CrashReceiver::Impl::beginSymbolUpload(ReceivedRequest& request) {
    auto contentLength = request.exchange->head().header("Content-Length");
    bool authorisedUpload = !config.symbolsToken.empty() && hasBearerToken(*request.exchange, config.symbolsToken);
    if (!authorisedUpload)
        return answerJsonNow(request, 401,
                             config.symbolsToken.empty() ? "this receiver takes no symbol files (no symbolsToken)"
                                                         : "missing or wrong symbols token");
    request.symbolPath = parseSymbolFilePath(request.match.rest);
    if (!request.symbolPath)
        return answerJsonNow(request, 400,
                             "expected /symbols/<file name>/<identifier>/<file name>");
    const std::string tooLarge = "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes";
    // Content-Length is only a claim. With maxSymbolBytes 1000, a header of 1001 gets 413 before
    // the body is read. A header that is not a number parses as 0, passes here, and is bounded by
    // the running count in continueSymbolUpload.
    if (contentLength && std::strtoull(std::string(*contentLength).c_str(), nullptr, 10) > config.maxSymbolBytes)
        return answerJsonNow(request, 413, tooLarge);
    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return answerJsonNow(request, 507, "the server's disk is too full to store uploads");
    // create yields nothing on failure, which leaves symbolFile empty for the 500 below.
    if (auto created = TemporaryFile::create(temporaryFolder, "symbol-")) request.symbolFile.emplace(std::move(*created));
    if (!request.symbolFile) return answerJsonNow(request, 500, "cannot store the upload");
    request.isSymbolUpload = true;
}

void CrashReceiver::Impl::continueSymbolUpload(ReceivedRequest& request, std::string_view data,
                                               std::uint64_t framedBytes) {
    // framedBytes is counted rather than data.size(), so a body sent without Content-Length is
    // still held to the limit.
    request.received += framedBytes;
    if (request.watched) request.watched->bodyBytes = request.received;
    // Checked before writing, so the chunk that crosses the limit is never written.
    if (request.received > config.maxSymbolBytes) {
        return answerJsonNow(request, 413,
                             "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes");
    }
    if (!request.symbolFile->file().writeAll(std::as_bytes(std::span(data.data(), data.size()))))
        return answerJsonNow(request, 500, "cannot store the upload");
}

// On a store thread: the one way a symbol file enters the store (symbol_intake.h).
void CrashReceiver::Impl::storeSymbol(ReceivedRequest& request) {
    // takeSymbolFile returns an outcome, a reason for refusals, and a count of crashes it
    // requeued.
    SymbolIntakeResult taken = takeSymbolFile(*request.symbolFile, *request.symbolPath,
                                              {processorProgram(), config.storage / "symbols"}, *index);
    switch (taken.outcome) {
    case SymbolIntake::Unreadable:
    case SymbolIntake::WrongIdentity:
        // Both outcomes come from the uploaded content, so they are answered 400 with the intake's
        // reason made printable.
        return completeUpload(request, 400, printable(taken.reason));
    case SymbolIntake::StoreFailed:
        return completeUpload(request, 500, "cannot store the symbol file");
    case SymbolIntake::AlreadyThere:
        // A file already in the store answers 200 rather than 201, and wakes no processing.
        return completeUpload(request, 200, {});
    case SymbolIntake::Placed:
        break;
    }
    // Only a newly placed file reaches this point; when crashes were requeued, processing (if
    // there is any) is woken to take them up.
    if (taken.requeued > 0) {
        logLine("crashreporter-receiver: " + std::to_string(taken.requeued) + " crashes are processed again with " +
                printable(request.symbolPath->fileName) + "\n");
        if (processing) processing->wake();
    }
    // completeUpload drops the temporary files before the 201 goes out.
    completeUpload(request, 201, {});
}

} // namespace crashreporter
