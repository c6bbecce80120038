// The application object and its one pass over registrations and crash dumps.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/plugin_info.h"
#include "dumps/dump_match.h"

namespace crashreporter {

class CrashReporter {
public:
    // One pass: collect the crash-dump folders, load the ledger and the
    // registrations, upload every new matching dump, record the accepted ones and
    // save the ledger. Nothing raised by one registration, dump or upload ends it.
    void run();

    // Upload ledger ("uploaded.json" in the maker's per-user folder).
    void loadUploadLedger();
    void saveUploadLedger();
    std::string makeUploadKey(const DumpMatch& match, const PluginInfo& plugin) const;
    bool isUploaded(const std::string& key) const;

    // Every dump of `crashDumpFolders` that involves the plug-in, in folder order,
    // then listing order.
    std::vector<DumpMatch> findDumpMatches(const PluginInfo& plugin) const;

    // Zips, posts and judges one dump; true exactly when the server accepted it.
    bool uploadCrashDump(const DumpMatch& match, const PluginInfo& plugin) const;

    std::vector<std::filesystem::path> crashDumpFolders;
    std::vector<std::string> uploadedKeys;
    // Set when the ledger file exists but could not be read: saving over it would
    // erase every key of earlier runs, so the save is left out for this pass.
    bool ledgerUnreadable = false;

private:
    void uploadNewMatches(const PluginInfo& plugin);
};

} // namespace crashreporter
