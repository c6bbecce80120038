// The receiver's two HTML pages, rendered on the server from the index and the
// stored dump: the inbox (products, then versions, then crashing modules, each
// newest first, and the newest crashes) and one crash with its module list.
// Pure: records in, HTML text out, every recorded text escaped.
#pragma once

#include <string>
#include <vector>

#include "receiver/processing/crash_facts.h"
#include "receiver/index/crash_index.h"

namespace crashreporter {

// `token` is carried into the links (as ?token=) so a browser that opened the
// page with it can follow them; empty when the page was opened with a header.
std::string renderInboxPage(const std::vector<ModuleSummary>& summaries, const std::vector<StoredCrash>& newest,
                            const std::string& token);

// `facts` come from the stored dump; nothing when the dump could not be read.
std::string renderCrashPage(const StoredCrash& crash, const CrashFacts* facts, const std::string& token);

// A small page for refusals and missing things.
std::string renderMessagePage(const std::string& title, const std::string& message);

// The text shown for an exception code, such as "0xC0000005 EXCEPTION_ACCESS_VIOLATION".
std::string exceptionCodeText(std::uint32_t code);

} // namespace crashreporter
