// Crash uploads: the form read as it streams in, the dump unpacked, hashed
// and checked, stored by the store threads and recorded by the commit loop.
#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dumps/minidump_source.h"
#include "receiver/http/receiver_internals.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/store/store_limits.h"
#include "text/ascii_case.h"

namespace crashreporter {
namespace {

// A form part's headers must fit in this.
constexpr std::size_t maxPartHeadBytes = 16 * 1024;
// How often a growing dump is handed to the disk's writeback.
constexpr std::uint64_t writeBackEvery = 2 * 1024 * 1024;

} // namespace

// POST <path>: the crash upload form, read and unpacked as it streams in.
void CrashReceiver::Impl::beginUpload(ReceivedRequest& request) {
    const HttpExchange& exchange = *request.exchange;
    auto contentLength = exchange.head().header("Content-Length");
    request.isUpload = true;
    const std::string tooLarge = "upload is larger than " + std::to_string(config.maxUploadBytes) + " bytes";
    // Refused before the body is read (and before "100 Continue" when the client asked).
    if (contentLength && std::strtoull(std::string(*contentLength).c_str(), nullptr, 10) > config.maxUploadBytes)
        return refuseUpload(request, 413, tooLarge, refusal::tooLarge);
    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return refuseUpload(request, 507, "the server's disk is too full to store uploads", refusal::couldNotStore);
    auto apiKey = exchange.head().header("X-API-Key");
    request.apiKeyPresent = apiKey.has_value();
    request.form = std::make_unique<UploadForm>(config.products, std::string(apiKey.value_or("")));
    auto contentType = exchange.head().header("Content-Type");
    request.multipart = contentType && startsWithIgnoringAsciiCase(*contentType, "multipart/form-data");
    if (auto boundary = multipartBoundary(contentType.value_or("")))
        request.formReader = std::make_unique<MultipartReader>(std::move(*boundary), request, maxPartHeadBytes);
    if (!request.formReader) request.formBroken = true; // read and dropped; answered 400 at its end
}

bool ReceivedRequest::partStarts(std::string_view name, std::optional<std::string_view> fileName) {
    owner->onPartStart(*this, name, fileName);
    return !tooManyParts;
}

void ReceivedRequest::partData(std::string_view bytes) { owner->onPartData(*this, bytes); }

void CrashReceiver::Impl::onPartStart(ReceivedRequest& request, std::string_view name,
                                      std::optional<std::string_view> fileName) {
    UploadForm& form = *request.form;
    bool isFile = fileName.has_value() || name == uploadFileFieldName;
    if (!form.beginPart(name, fileName.value_or(""), isFile)) {
        request.tooManyParts = true;
        return;
    }
    if (form.fileWanted()) {
        takeDumpFile(request);
        if (request.dumpFile)
            request.extraction = std::make_unique<StreamedDumpExtraction>(
                request.dumpFile->file(), temporaryFolder, config.maxDumpBytes, config.storeLimits.maxExpansionRatio);
    }
}

void CrashReceiver::Impl::onPartData(ReceivedRequest& request, std::string_view bytes) {
    UploadForm& form = *request.form;
    if (!form.currentIsFile()) {
        form.addText(bytes);
    } else if (form.fileWanted() && request.extraction) {
        request.extraction->feed(std::as_bytes(std::span(bytes.data(), bytes.size())));
        // Start the disk writing the dump while the body still arrives, so the
        // fsync before the answer finds little left to do (Linux: asynchronous).
        request.fileBytes += bytes.size();
        if (request.fileBytes - request.fileBytesWrittenBack >= writeBackEvery) {
            ::sync_file_range(request.dumpFile->file().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            request.fileBytesWrittenBack = request.fileBytes;
        }
    }
}

void CrashReceiver::Impl::continueUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes) {
    // Every body byte counts, however it is framed: chunked bodies declare no length.
    request.received += framedBytes;
    if (request.watched) request.watched->bodyBytes = request.received;
    if (request.received > config.maxUploadBytes) {
        countRefusal(request, refusal::tooLarge);
        return answerJsonNow(request, 413, "upload is larger than " + std::to_string(config.maxUploadBytes) + " bytes");
    }
    if (data.empty() || !request.formReader || request.formBroken || request.tooManyParts) return;
    if (request.formReader->feed(data) == MultipartReader::State::Broken) request.formBroken = true;
}

void CrashReceiver::Impl::finishUpload(ReceivedRequest& request) {
    if (request.formReader && !request.formBroken && !request.tooManyParts &&
        request.formReader->finish() != MultipartReader::State::Ended)
        request.formBroken = true; // the form did not end with its closing boundary
    request.formReader.reset();
    if (request.tooManyParts) return refuseUpload(request, 400, "too many form parts", refusal::badForm);
    if (request.formBroken)
        return refuseUpload(request, 400,
                            request.multipart ? "malformed multipart/form-data body"
                                              : "expected a multipart/form-data body",
                            refusal::badForm);
    FormVerdict verdict = checkUploadForm(*request.form, request.apiKeyPresent);
    if (!verdict.accepted()) {
        // 401: the key does not open this product; a product not configured at all is told apart.
        std::string_view why = refusal::badForm;
        if (verdict.status == 401)
            why = request.apiKeyPresent && !config.products.contains(request.form->value("product"))
                      ? refusal::unknownProduct
                      : refusal::wrongKey;
        return refuseUpload(request, verdict.status, verdict.reason, why);
    }
    if (!request.extraction) return refuseUpload(request, 500, "cannot store the upload", refusal::couldNotStore);
    // The disk starts on the rest of the dump while the upload waits for a store thread.
    ::sync_file_range(request.dumpFile->file().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    submit(request);
}

// The rest waits on the disk (or on a child process): off the event thread,
// answered from there.
void CrashReceiver::Impl::submit(ReceivedRequest& request) {
    if (!watch->answering(request.watched)) return request.exchange->drop();
    request.submitted = true;
    ++inFlight;
    {
        std::lock_guard lock(queueMutex);
        toStore.push_back(&request);
    }
    queueWake.notify_one();
}

// Every refused upload is counted by the product its form named (if any) and
// why; the body itself is never kept.
void CrashReceiver::Impl::countRefusal(const ReceivedRequest& request, std::string_view reason) {
    if (!refusals) return;
    refusals->add(request.form ? request.form->value("product") : std::string(), reason, nowUnixMs());
}

void CrashReceiver::Impl::refuseUpload(ReceivedRequest& request, int status, const std::string& answerReason,
                                       std::string_view refusal) {
    countRefusal(request, refusal);
    answerJsonNow(request, status, answerReason);
}

void CrashReceiver::Impl::refuseStored(ReceivedRequest& request, int status, const std::string& answerReason,
                                       std::string_view refusal) {
    countRefusal(request, refusal);
    completeUpload(request, status, answerReason);
}

void CrashReceiver::Impl::completeUpload(ReceivedRequest& request, int status, const std::string& reason) {
    // Temporary files go before the answer: an uploader that hears it finds nothing left behind.
    request.extraction.reset();
    giveBackDumpFile(request);
    request.symbolFile.reset();
    answerJsonNow(request, status, reason);
}

// On a store thread: the entry's last checks, the minidump's facts, and the
// dump file made durable under its final name; the folder and the row follow
// in the committer, shared with whatever else is ready.
void CrashReceiver::Impl::store(ReceivedRequest& request) {
    ExtractedDump dump = request.extraction->finish();
    if (!dump.error.empty()) {
        bool tooLarge = dump.error == "the dump is larger than this server accepts" ||
                        dump.error == expansionRefusal(config.storeLimits.maxExpansionRatio);
        return refuseStored(request, dump.storageFailed ? 500 : 400, dump.error,
                            dump.storageFailed ? refusal::couldNotStore
                            : tooLarge         ? refusal::tooLarge
                                               : refusal::badZip);
    }

    FileMinidumpSource source;
    if (source.open(request.dumpFile->path()) != ReadStatus::Read)
        return refuseStored(request, 500, "cannot read the dump", refusal::couldNotStore);
    if (!isMinidump(source)) return refuseStored(request, 400, "the entry is not a minidump", refusal::notAMinidump);
    CrashFacts facts = readCrashFacts(source);

    // Over maxStoredBytes even after the retention sweep: 507, not success, so
    // the uploader keeps the dump and sends it again later. A dump already
    // stored takes no more room.
    const auto storedPath = dumpsFolder / (dump.sha256 + ".dmp");
    std::error_code absent;
    bool alreadyStored = std::filesystem::exists(storedPath, absent);
    if (upkeep && !alreadyStored && !upkeep->reserve(static_cast<std::int64_t>(dump.size)))
        return refuseStored(request, 507, "the crash store is full (maxStoredBytes); try again later",
                            refusal::couldNotStore);

    // A dump stored before is on disk already (its file was flushed before it
    // got its name; the committer flushes the folder): this copy needs no flush.
    if (!alreadyStored && !request.dumpFile->linkAt(storedPath))
        return refuseStored(request, 500, "cannot store the dump", refusal::couldNotStore);
    // The temporary copy is done with: emptied or unnamed here, in parallel,
    // rather than in the committer that every upload waits on.
    request.extraction.reset();
    giveBackDumpFile(request);

    const UploadForm& form = *request.form;
    StoredCrash& crash = request.crash;
    crash.sha256 = dump.sha256;
    crash.product = form.value("product");
    crash.platform = form.value("platform");
    crash.version = form.value("version");
    crash.osVersion = form.value("osVersion");
    crash.dumpName = dump.entryName;
    crash.dumpSize = dump.size;
    crash.hasException = facts.hasException;
    crash.exceptionCode = facts.exceptionCode;
    crash.exceptionAddress = facts.exceptionAddress;
    if (facts.faultingModule) {
        // The file name alone, so crashes group across machines and user folders.
        crash.moduleName = moduleFileName(facts.faultingModule->name);
        crash.moduleVersion = facts.faultingModule->version;
    }
    crash.signature = arrivalSignature(facts);
    crash.firstReceivedMs = crash.lastReceivedMs = nowUnixMs();
    {
        std::lock_guard lock(queueMutex);
        toCommit.push_back(&request);
    }
    commitWake.notify_one();
}

} // namespace crashreporter
