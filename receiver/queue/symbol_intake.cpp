/*
 * Runs one symbol file through intake: a limited child reads its identifier, which must match the
 * identifier in its path, then the file is placed through placeSymbolUpload and, if it is new, the
 * crashes that lacked it are queued again.
 */
#include "receiver/queue/symbol_intake.h"

#include "platform/limited_process.h"
#include "receiver/processing/crash_report.h"
#include "receiver/queue/processing_queue.h"
#include "receiver/queue/symbol_reading.h"

namespace crashreporter {

SymbolIntakeResult takeSymbolFile(TemporaryFile& file, const SymbolFilePath& path,
                                  const SymbolIntakeSettings& settings, CrashIndex& index) {
    SymbolIntakeResult result;
    ProcessResult identified = runLimitedProcess(
        {settings.processorProgram.string(), "--identify", file.path().string()}, symbolCheckLimits());
    // The identifier is the first line of the child's output; an empty first line counts as
    // unreadable.
    std::string identifier = identified.output.substr(0, identified.output.find('\n'));
    if (!identified.succeeded() || identifier.empty()) {
        result.outcome = SymbolIntake::Unreadable;
        // Exit code 1 is the child's own refusal, and the first line of its error text becomes the
        // reason; any other ending, such as a signal or a limit, is described by failureReason.
        result.reason = identified.ending == ProcessEnding::Exited && identified.exitCode == 1
                            ? identified.errorText.substr(0, identified.errorText.find('\n'))
                            : "the file could not be read: " + identified.failureReason();
        return result;
    }
    if (identifier != path.identifier) {
        result.outcome = SymbolIntake::WrongIdentity;
        result.reason = "the file's identifier is " + identifier + ", not the one in its path";
        return result;
    }
    // A file marked unreadable is replaced, and its mark cleared.
    switch (placeSymbolUpload(index, file, settings.symbolsFolder, path)) {
    case SymbolPlacement::Failed:
        result.outcome = SymbolIntake::StoreFailed;
        return result;
    case SymbolPlacement::AlreadyThere:
        result.outcome = SymbolIntake::AlreadyThere;
        return result;
    case SymbolPlacement::Placed:
        break;
    }
    result.outcome = SymbolIntake::Placed;
    // Crashes are requeued only for a newly placed file; if the index fails at this step, the
    // result is still Placed, with requeued left at 0.
    if (auto requeued = index.requeueCrashesMissing(symbolFileKey(path.fileName, identifier))) result.requeued = *requeued;
    return result;
}

} // namespace crashreporter
