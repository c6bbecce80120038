/*
 * Tests parsing of plugin registration files, the uploads setting, upload keys and the upload
 * ledger, and the files behind them. The parsers are driven from tables that pair text with the
 * expected outcome and print a label or the text on failure. The LedgerFiles fixture points the
 * per-user configuration variable at a scratch folder, so UploadLedger's load and save work on a
 * real file: missing, hand-formatted, damaged, unreadable, locked or failing to be replaced. The
 * last test sets both the machine-wide and per-user variables and checks which registration files
 * load, and in what order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/file_system.h"
#include "platform/atomic_file.h"
#include "config/plugin_registrations.h"
#include "config/upload_key.h"
#include "config/upload_ledger.h"
#include "config/upload_settings.h"
#include "tests/support/test_paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#endif

namespace crashreporter {
namespace {

using testing::writeFile;

// One table row: a label printed on failure, the file text, whether it must load, and the name and
// pluginID expected when it does.
struct RegistrationCase {
    const char* what;
    std::string text;
    bool loaded;
    std::string name;
    std::string pluginID;
};

TEST(Registrations, WhatAFileMustHold) {
    // The crashUrl and apiKey members appended to most cases, so only the part before them varies.
    const std::string rest = R"("crashUrl":"http://h/u","apiKey":"k")";
    const RegistrationCase cases[] = {
        {"complete", R"({"name":"Reverb","pluginID":"com.x.reverb",)" + rest + "}", true, "Reverb", "com.x.reverb"},
        {"name missing", R"({"pluginID":"p",)" + rest + "}", true, "", "p"},
        {"a single space is an identifier", R"({"pluginID":" ",)" + rest + "}", true, "", " "},
        {"extra members ignored", R"({"version":3,"comment":"x","pluginID":"p",)" + rest + "}", true, "", "p"},
        {"first duplicate member wins", R"({"pluginID":"first","pluginID":"second",)" + rest + "}", true, "",
         "first"},
        {"escapes resolved", R"({"name":"R\u00e9verb","pluginID":"p",)" + rest + "}", true, "R\xC3\xA9verb", "p"},
        {"pluginID a number", R"({"pluginID":42,)" + rest + "}", false, "", ""},
        {"pluginID null", R"({"pluginID":null,)" + rest + "}", false, "", ""},
        {"pluginID empty", R"({"pluginID":"",)" + rest + "}", false, "", ""},
        {"key in another case", R"({"pluginId":"p",)" + rest + "}", false, "", ""},
        {"apiKey missing", R"({"pluginID":"p","crashUrl":"u"})", false, "", ""},
        {"crashUrl an object", R"({"pluginID":"p","crashUrl":{},"apiKey":"k"})", false, "", ""},
        {"root an array", R"([{"pluginID":"p",)" + rest + "}]", false, "", ""},
        {"second object after the first", R"({"pluginID":"p",)" + rest + "}{}", false, "", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"pluginID\":\"p\"," + rest + "}", false, "", ""},
        {"empty file", "", false, "", ""},
    };
    for (const RegistrationCase& c : cases) {
        std::optional<PluginInfo> plugin = parseRegistration(c.text);
        EXPECT_EQ(plugin.has_value(), c.loaded) << c.what;
        // Fields are compared only when a plugin loaded as expected; a wrong load is already
        // reported above. apiKey is always "k" here because every case meant to load uses rest.
        if (plugin && c.loaded) {
            EXPECT_EQ(plugin->name, c.name) << c.what;
            EXPECT_EQ(plugin->pluginID, c.pluginID) << c.what;
            EXPECT_EQ(plugin->apiKey, "k") << c.what;
        }
    }
}

TEST(Registrations, EachFileLeftOutSaysWhy) {
    const std::string rest = R"("crashUrl":"http://h/u","apiKey":"k")";
    // Tab, CR and LF inside name are accepted, while CR, LF, U+0000, U+001F or U+007F in pluginID,
    // crashUrl or apiKey give ControlCharacter; characters from U+0080 on are accepted.
    const std::pair<std::string, RegistrationVerdict> cases[] = {
        {R"({"pluginID":"p",)" + rest + "}", RegistrationVerdict::Accepted},
        {R"({"name":"tab\there\r\n","pluginID":"p",)" + rest + "}", RegistrationVerdict::Accepted},
        {"", RegistrationVerdict::NotJson},
        {"[1]", RegistrationVerdict::NotJson},
        {"\xEF\xBB\xBF{\"pluginID\":\"p\"," + rest + "}", RegistrationVerdict::ByteOrderMark},
        {R"({"pluginID":42,)" + rest + "}", RegistrationVerdict::MissingPluginID},
        {R"({"pluginID":"p","apiKey":"k"})", RegistrationVerdict::MissingCrashUrl},
        {R"({"pluginID":"p","crashUrl":"u","apiKey":""})", RegistrationVerdict::MissingApiKey},
        {R"({"pluginID":"p","crashUrl":"u","apiKey":"k\r\nX-Injected: yes"})", RegistrationVerdict::ControlCharacter},
        {R"({"pluginID":"p","crashUrl":"u","apiKey":"k\u0000"})", RegistrationVerdict::ControlCharacter},
        {R"({"pluginID":"p","crashUrl":"http://h/\u007f","apiKey":"k"})", RegistrationVerdict::ControlCharacter},
        {R"({"pluginID":"p\u001f","crashUrl":"u","apiKey":"k"})", RegistrationVerdict::ControlCharacter},
        {R"({"pluginID":"p","crashUrl":"u","apiKey":"k\u0080\u00ff"})", RegistrationVerdict::Accepted},
    };
    for (const auto& [text, expected] : cases) {
        PluginInfo plugin;
        EXPECT_EQ(registrationVerdictText(checkRegistration(text, plugin)), registrationVerdictText(expected)) << text;
        // parseRegistration must give a plugin exactly when checkRegistration's verdict is
        // Accepted.
        EXPECT_EQ(parseRegistration(text).has_value(), expected == RegistrationVerdict::Accepted) << text;
    }
}

TEST(UploadSettings, OnlyAClearOffSwitchesOff) {
    // off matches in any letter case, also when spelled with a JSON escape and after one leading
    // byte-order mark; two marks give NotJson, and a trailing space, a boolean or a missing member
    // give UnknownValue rather than off.
    const std::pair<const char*, SettingsFileState> cases[] = {
        {R"({"uploads":"off"})", SettingsFileState::UploadsOff},
        {" {\"uploads\" : \"off\", \"other\": 1}\n", SettingsFileState::UploadsOff},
        {R"({"uploads":"on"})", SettingsFileState::UploadsOn},
        {R"({"uploads":"OFF"})", SettingsFileState::UploadsOff},
        {R"({"uploads":"oFf"})", SettingsFileState::UploadsOff},
        {"\xEF\xBB\xBF{\"uploads\":\"off\"}", SettingsFileState::UploadsOff},
        {"\xEF\xBB\xBF{\"uploads\":\"On\"}\r\n", SettingsFileState::UploadsOn},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"uploads\":\"off\"}", SettingsFileState::NotJson},
        {R"({"uploads":"off "})", SettingsFileState::UnknownValue},
        {R"({"uploads":"o\u0066f"})", SettingsFileState::UploadsOff},
        {R"({"uploads":false})", SettingsFileState::UnknownValue},
        {R"({})", SettingsFileState::UnknownValue},
        {R"(["off"])", SettingsFileState::NotJson},
        {"{uploads: off}", SettingsFileState::NotJson},
        {"", SettingsFileState::NotJson},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(settingsFileStateText(parseSettings(text)), settingsFileStateText(expected)) << text;
}

// Fields are joined with '|' exactly as given: a '|' inside a field, an empty version and a
// negative time are neither escaped nor refused.
TEST(UploadKey, FieldsJoinedAsTheyAre) {
    EXPECT_EQ(composeUploadKey("plugin-a", "1.4.2", "Host.exe.4711.dmp", 13348540800000),
              "plugin-a|1.4.2|Host.exe.4711.dmp|13348540800000");
    EXPECT_EQ(composeUploadKey("a|b", "", "x.dmp", 0), "a|b||x.dmp|0");
    EXPECT_EQ(composeUploadKey("p", "1.0.0", "x.dmp", -5), "p|1.0.0|x.dmp|-5");
}

// The brace list's "plugin-a" becomes the key's first field, then the version, the dump's file
// name and a number from its last write time; a file that does not exist gives 0 for the time.
TEST(UploadKey, MadeFromTheDumpFileItself) {
    std::filesystem::path folder = testing::scratchFolder("key");
    writeFile(folder / "Host.exe.4711.dmp", "MDMP");
    testing::setLastWriteTime(folder / "Host.exe.4711.dmp", 1704067200, 0); // 2024-01-01 00:00:00 UTC
    EXPECT_EQ(makeUploadKey(folder / "Host.exe.4711.dmp", "1.4.2", {"", "plugin-a", "u", "k"}),
              "plugin-a|1.4.2|Host.exe.4711.dmp|13348540800000");
    EXPECT_EQ(makeUploadKey(folder / "gone.dmp", "1.4.2", {"", "plugin-a", "u", "k"}),
              "plugin-a|1.4.2|gone.dmp|0");
}

// parseUploadLedger takes only a top-level array, turning a non-string element into an empty key
// and keeping duplicates; an object or an unclosed array gives no keys. composeUploadLedger writes
// compact JSON with quotes escaped and byte 0xE9 passed through.
TEST(UploadLedger, TextInAndOut) {
    EXPECT_EQ(parseUploadLedger(R"(["a", 1, "b"])"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(parseUploadLedger(R"({"keys":["a"]})"), std::vector<std::string>{});
    EXPECT_EQ(parseUploadLedger("[\n  \"a\",\n  \"a\"\n]\n"), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(parseUploadLedger("[\"a\""), std::vector<std::string>{});
    EXPECT_EQ(composeUploadLedger({}), "[]");
    EXPECT_EQ(composeUploadLedger({"a", "", "b"}), R"(["a","","b"])");
    EXPECT_EQ(composeUploadLedger({"x|\xE9|\"q\""}), "[\"x|\xE9|\\\"q\\\"\"]");
}

TEST(UploadLedger, SalvageKeepsTheCompleteStringsOfADamagedArray) {
    // Complete strings are kept until the array goes wrong: a cut string, a missing comma or a
    // stray brace ends it, a number is skipped, a leading byte-order mark is passed over, and text
    // that does not open an array gives nothing.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"(["a","b","c)", {"a", "b"}},
        {R"(["a","b",)", {"a", "b"}},
        {R"(["a","b")", {"a", "b"}},
        {"\xEF\xBB\xBF[\"a\",\"b\"]", {"a", "b"}},
        {"\xEF\xBB\xBF", {}},
        {R"( [ "a" , 1, "b\"q", "c)", {"a", "b\"q"}},
        {R"(["a" "b"])", {"a"}},
        {R"(["a",})", {"a"}},
        {"[", {}},
        {"", {}},
        {"garbage", {}},
        {"null", {}},
        {R"({"a":1})", {}},
        {"\"a\"", {}},
    };
    for (const auto& [text, keys] : cases) EXPECT_EQ(salvageUploadLedger(text), keys) << text;
}

class LedgerFiles : public ::testing::Test {
protected:
    // Sets APPDATA on Windows and XDG_CONFIG_HOME elsewhere to a scratch folder, so UploadLedger
    // works on a file under that folder.
    void SetUp() override {
        folder_ = testing::scratchFolder("ledger");
#ifdef _WIN32
        testing::setEnvironment("APPDATA", folder_.string().c_str());
#else
        testing::setEnvironment("XDG_CONFIG_HOME", folder_.string().c_str());
#endif
        // The file the ledger is expected at under the configuration folder; the tests write and
        // read it directly.
        ledger_ = folder_ / "Vostel Software" / "Crash Reporter" / "uploaded.json";
    }
    std::filesystem::path folder_;
    std::filesystem::path ledger_;
};

// With no file, load gives no keys; add returns whether the key was new, and save writes compact
// JSON and leaves no .tmp file beside it.
TEST_F(LedgerFiles, MissingLedgerIsCreatedCompact) {
    UploadLedger ledger;
    ledger.load();
    EXPECT_TRUE(ledger.keys().empty());
    EXPECT_TRUE(ledger.add("k1"));
    EXPECT_FALSE(ledger.add("k1"));
    EXPECT_TRUE(ledger.contains("k1"));
    EXPECT_TRUE(ledger.save());
    EXPECT_EQ(readTextFile(ledger_), R"(["k1"])");
    EXPECT_FALSE(std::filesystem::exists(ledger_.string() + ".tmp"));
}

TEST_F(LedgerFiles, HandFormattedLedgerComesBackCompact) {
    // The number becomes an empty key that contains finds, keys match case-sensitively, and save
    // rewrites the file compact.
    writeFile(ledger_, "[ \"a\",\r\n 1, \"b\" ]\n");
    UploadLedger ledger;
    ledger.load();
    EXPECT_EQ(ledger.keys(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(ledger.contains("") && ledger.contains("b") && !ledger.contains("B"));
    ledger.save();
    EXPECT_EQ(readTextFile(ledger_), R"(["a","","b"])");
}

TEST_F(LedgerFiles, AFileThatAlreadyHoldsTheKeysIsLeftAsItIs) {
    writeFile(ledger_, R"(["a","b"])");
    // A fixed past write time, so any rewrite would show as a changed time.
    testing::setLastWriteTime(ledger_, 1704067200, 0);
    auto written = std::filesystem::last_write_time(ledger_);
    UploadLedger ledger;
    ledger.load();
    EXPECT_TRUE(ledger.save());
    // save writes nothing when the file already holds the same keys in compact form.
    EXPECT_EQ(std::filesystem::last_write_time(ledger_), written); // not rewritten
    std::filesystem::remove(ledger_);
    EXPECT_TRUE(ledger.save()); // gone meanwhile: written again
    EXPECT_EQ(readTextFile(ledger_), R"(["a","b"])");
    ledger.add("c");
    EXPECT_TRUE(ledger.save());
    EXPECT_EQ(readTextFile(ledger_), R"(["a","b","c"])");
}

// A ledger cut inside its third key loads as damaged yet read, keeping its two whole keys; the
// first save copies the damaged text to damagedCopyPath, replacing an older copy, and later saves
// leave that copy as it is.
TEST_F(LedgerFiles, ADamagedLedgerIsCopiedAsItWasAndItsKeysKept) {
    const std::string whole = R"(["plugin|1.0.0|a.dmp|1","plugin|1.0.0|b.dmp|2","plugin|1.0.0|c.dmp|3"])";
    const std::string cut = whole.substr(0, whole.find("c.dmp")); // two keys whole, the third cut
    // An older damaged copy that the first save must replace.
    writeFile(folder_ / "Vostel Software" / "Crash Reporter" / "uploaded.json.damaged", "older copy");
    writeFile(ledger_, cut);
    UploadLedger ledger;
    ledger.load();
    EXPECT_TRUE(ledger.damaged());
    EXPECT_EQ(ledger.loadStatus(), ReadStatus::Read);
    EXPECT_EQ(ledger.salvagedKeys(), 2u);
    EXPECT_TRUE(ledger.contains("plugin|1.0.0|a.dmp|1") && ledger.contains("plugin|1.0.0|b.dmp|2"));
    ledger.add("new");
    EXPECT_TRUE(ledger.save());
    EXPECT_EQ(readTextFile(ledger.damagedCopyPath()), cut); // replaces the older copy
    EXPECT_EQ(readTextFile(ledger_), R"(["plugin|1.0.0|a.dmp|1","plugin|1.0.0|b.dmp|2","new"])");
    ledger.add("newer");
    EXPECT_TRUE(ledger.save());
    EXPECT_EQ(readTextFile(ledger.damagedCopyPath()), cut); // copied once, not with the saved text

    // Read again, the ledger is whole: no copy is made, as for any whole ledger.
    std::filesystem::remove(ledger.damagedCopyPath());
    UploadLedger again;
    again.load();
    EXPECT_FALSE(again.damaged());
    EXPECT_EQ(again.salvagedKeys(), 0u);
    // A save from a ledger that loaded whole makes no damaged copy.
    again.add("newest");
    EXPECT_TRUE(again.save());
    EXPECT_FALSE(std::filesystem::exists(again.damagedCopyPath()));
}

TEST_F(LedgerFiles, EveryKindOfDamageIsKept) {
    // For each of these texts, none of them a JSON array of strings: the ledger is damaged with
    // nothing salvaged, save copies the text unchanged, and the ledger file becomes an empty
    // array.
    for (const std::string text : {"", "garbage", "{\"a\":1}", "null", "\xEF\xBB\xBF", "[", "\"k\""}) {
        writeFile(ledger_, text);
        UploadLedger ledger;
        ledger.load();
        EXPECT_TRUE(ledger.damaged()) << text;
        EXPECT_EQ(ledger.salvagedKeys(), 0u) << text;
        EXPECT_TRUE(ledger.save()) << text;
        EXPECT_EQ(readTextFile(ledger.damagedCopyPath()), text);
        EXPECT_EQ(readTextFile(ledger_), "[]");
    }
}

TEST_F(LedgerFiles, UnreadableLedgerIsNeverSavedOver) {
    // A folder where the file should be: something is there, and it cannot be read.
    std::filesystem::create_directories(ledger_);
    UploadLedger ledger;
    ledger.load();
    // Unlike damaged, unreadable makes save refuse and write nothing, not even a temporary file,
    // so whatever stands there stays.
    EXPECT_TRUE(ledger.unreadable());
    ledger.add("new");
    EXPECT_FALSE(ledger.save());
    EXPECT_TRUE(std::filesystem::is_directory(ledger_));
    EXPECT_FALSE(std::filesystem::exists(ledger_.string() + ".tmp"));
}

#ifdef _WIN32
TEST_F(LedgerFiles, LockedLedgerIsNeitherLostNorSavedOver) {
    writeFile(ledger_, R"(["old"])");
    // Share mode 0 keeps other opens out while the handle lives, so load cannot read the file.
    HANDLE locker = CreateFileW(ledger_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    UploadLedger ledger;
    ledger.load();
    EXPECT_TRUE(ledger.unreadable());
    ledger.add("new");
    EXPECT_FALSE(ledger.save());
    CloseHandle(locker);
    // After the handle closes, the old key is still there and new was never written.
    EXPECT_EQ(readTextFile(ledger_), R"(["old"])");
}

TEST_F(LedgerFiles, FailedReplaceKeepsTheOldLedgerAndNoTemporaryFile) {
    writeFile(ledger_, R"(["old"])");
    // Readable, but held open without delete sharing: the replacing move must fail.
    HANDLE holder = CreateFileW(ledger_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // replaceFileContent must fail, remove its temporary file and leave the old content as it was.
    EXPECT_FALSE(replaceFileContent(ledger_, R"(["old","new"])"));
    CloseHandle(holder);
    EXPECT_EQ(readTextFile(ledger_), R"(["old"])");
    EXPECT_FALSE(std::filesystem::exists(ledger_.string() + ".tmp"));
}
#else
TEST_F(LedgerFiles, FailedWriteKeepsTheOldLedgerAndNoTemporaryFile) {
    // Fifty keys make the old ledger far longer than the 100-byte limit set below; it is written
    // before the limit applies.
    std::string old = composeUploadLedger(std::vector<std::string>(50, "plugin|1.0.0|Host.exe.1.dmp|13348540800000"));
    writeFile(ledger_, old);
    // A file-size limit below the new content makes the temporary file's write fail half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit limited = original;
    limited.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    // The original limit is restored right after this call, so later writes in the process are not
    // cut short.
    bool replaced = replaceFileContent(ledger_, old + "more");
    ::setrlimit(RLIMIT_FSIZE, &original);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(readTextFile(ledger_), old);
    EXPECT_FALSE(std::filesystem::exists(ledger_.string() + ".tmp"));
}

TEST_F(LedgerFiles, FailedReplaceKeepsTheOldLedgerAndNoTemporaryFile) {
    // The temporary file cannot be made: a folder holds its name.
    writeFile(ledger_, R"(["old"])");
    // The folder takes the temporary file's name, so the new content cannot be written anywhere.
    std::filesystem::create_directories(ledger_.string() + ".tmp");
    EXPECT_FALSE(replaceFileContent(ledger_, R"(["old","new"])"));
    EXPECT_EQ(readTextFile(ledger_), R"(["old"])");
    // The blocking folder goes, so the second case starts without it.
    std::filesystem::remove(ledger_.string() + ".tmp");
    // The move cannot be made: the target is a folder with something in it.
    std::filesystem::path blocked = folder_ / "blocked";
    writeFile(blocked / "inside", "x");
    // A folder that is not empty cannot be replaced by the move, and the temporary file must still
    // be cleaned up.
    EXPECT_FALSE(replaceFileContent(blocked, "[]"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "blocked.tmp"));
}
#endif

// Registration folders come machine-wide first, then per-user, on both platforms with their own
// variables.
TEST(RegistrationFolders, MachineWideFirst) {
    std::filesystem::path folder = testing::scratchFolder("registrations");
#ifdef _WIN32
    testing::setEnvironment("ProgramData", (folder / "machine").string().c_str());
    testing::setEnvironment("APPDATA", (folder / "user").string().c_str());
#else
    testing::setEnvironment("XDG_CONFIG_DIRS", (folder / "machine").string().c_str());
    testing::setEnvironment("XDG_CONFIG_HOME", (folder / "user").string().c_str());
#endif
    std::filesystem::path machine = folder / "machine" / "Vostel Software" / "Crash Reporter" / "Plugins";
    std::filesystem::path user = folder / "user" / "Vostel Software" / "Crash Reporter" / "Plugins";
    // pluginFolders lists the machine folder first; with neither folder present, loadRegistrations
    // gives nothing.
    EXPECT_EQ(pluginFolders(), (std::vector<std::filesystem::path>{machine, user}));
    EXPECT_TRUE(loadRegistrations().empty());
    // Closes each pluginID string and adds crashUrl and apiKey, so every file below is a complete
    // registration.
    const char* body = R"(","crashUrl":"http://h/","apiKey":"k"})";
    writeFile(machine / "Reverb.JSON", std::string(R"({"name":"machine","pluginID":"same)") + body);
    writeFile(user / "Reverb.json", std::string(R"({"name":"user","pluginID":"same)") + body);
    writeFile(user / "Delay.json", std::string(R"({"name":"delay","pluginID":"delay)") + body);
    writeFile(user / "Old.json.bak", std::string(R"({"name":"bak","pluginID":"bak)") + body);
    writeFile(user / "Old" / "Chorus.json", std::string(R"({"name":"old","pluginID":"old)") + body);
    std::filesystem::create_directories(user / "Folder.json");
    // Only direct files ending in .json, in any letter case, load: the .bak file, the file inside
    // a subfolder and the folder named like a file are left out, and the user file that repeats
    // the machine file's name in another case and its pluginID is dropped, leaving two.
    std::vector<PluginInfo> loaded = loadRegistrations();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].name, "machine");
    EXPECT_EQ(loaded[1].name, "delay");
}

} // namespace
} // namespace crashreporter
