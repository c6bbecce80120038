/*
 * Exercises the file helpers on real files in scratch folders. It covers folder listing filtered
 * by extension, whole-file reads with their status codes, ReadOnlyFile and its share modes, the
 * size-and-time stamp, path text conversion, known-folder lookup, and last-write times as
 * milliseconds since 1601. The platform blocks test what each side does differently: Windows share
 * modes and code pages, against POSIX symlinks, XDG variables and extreme timestamps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <limits>

#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "tests/support/test_paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace crashreporter {
namespace {

using testing::writeFile;

// Sorting the names lets results be compared whatever order the folder is listed in.
std::vector<std::string> fileNames(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(path.filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FolderListing, ExtensionsFoldedNoRecursionRegularFilesOnly) {
    std::filesystem::path folder = testing::scratchFolder("listing");
    // Distinct stems: on Windows names differing only in case are one file.
    for (const char* name : {"a.dmp", "b.DMP", "c.Dmp", "d.e.dmp", "crash.dmp.tmp", "crash.dm", ".dmp", "crash",
                             "x.json"})
        writeFile(folder / name, "x");
    // A folder named like a dump, with a dump inside it, checks that only regular files are listed
    // and that the listing does not descend into subfolders.
    std::filesystem::create_directories(folder / "old.dmp");
    writeFile(folder / "old.dmp" / "inner.dmp", "x");
    // A non-ASCII extension must not match ".dmp".
    writeFile(folder / std::filesystem::path(u8"x.\u30c0\u30f3\u30d7"), "x"); // a Japanese extension
    // Matching ignores letter case and looks only at the last extension. So crash.dmp.tmp,
    // crash.dm, crash and the dot-name .dmp are all left out.
    EXPECT_EQ(fileNames(listFilesWithExtensions(folder, {".dmp"})),
              (std::vector<std::string>{"a.dmp", "b.DMP", "c.Dmp", "d.e.dmp"}));
    EXPECT_EQ(fileNames(listFilesWithExtensions(folder, {".json"})), std::vector<std::string>{"x.json"});
    // A trailing dot counts as the extension ".", just as std::filesystem::path::extension gives
    // it.
    EXPECT_TRUE(hasExtension("trailing.", "."));
    // A name made of a dot and letters has no extension: the whole name is its stem.
    EXPECT_FALSE(hasExtension(".dmp", ".dmp"));
    // Results are full paths inside the listed folder, not bare names.
    for (const auto& path : listFilesWithExtensions(folder, {".dmp"})) EXPECT_EQ(path.parent_path(), folder);
}

TEST(FolderListing, MissingEmptyOrFileFoldersGiveNothing) {
    std::filesystem::path folder = testing::scratchFolder("missing");
    writeFile(folder / "file.dmp", "x");
    // A missing folder, a regular file and an empty path each give an empty list rather than an
    // error.
    EXPECT_TRUE(listFilesWithExtensions(folder / "absent", {".dmp"}).empty());
    EXPECT_TRUE(listFilesWithExtensions(folder / "file.dmp", {".dmp"}).empty());
    EXPECT_TRUE(listFilesWithExtensions("", {".dmp"}).empty());
}

#ifndef _WIN32
TEST(FolderListing, LinksAreJudgedByTheirTarget) {
    std::filesystem::path folder = testing::scratchFolder("links");
    writeFile(folder / "target" / "real.bin", "x");
    std::filesystem::create_directories(folder / "dumps");
    // Symlinks are followed. Only the link to a regular file is listed; the links to a folder and
    // to nothing are dropped.
    std::filesystem::create_symlink(folder / "target" / "real.bin", folder / "dumps" / "link.dmp");
    std::filesystem::create_symlink(folder / "target", folder / "dumps" / "folder.dmp");
    std::filesystem::create_symlink(folder / "gone", folder / "dumps" / "dangling.dmp");
    EXPECT_EQ(fileNames(listFilesWithExtensions(folder / "dumps", {".dmp"})), std::vector<std::string>{"link.dmp"});
}
#endif

TEST(FileReading, WholeFilesSharedAndStatuses) {
    std::filesystem::path folder = testing::scratchFolder("reading");
    // Six bytes with embedded zeros and a CR LF pair. The read must neither stop at a zero nor
    // translate line ends.
    std::string withZeros("a\0b\r\n\0", 6);
    writeFile(folder / "zeros.bin", withZeros);
    writeFile(folder / "empty.bin", "");
    EXPECT_EQ(readTextFile(folder / "zeros.bin"), withZeros);
    EXPECT_EQ(readFileBytes(folder / "zeros.bin").size(), 6u);
    EXPECT_TRUE(readTextFile(folder / "empty.bin").empty());
    std::string text;
    EXPECT_EQ(readWholeFile(folder / "absent.bin", text), ReadStatus::Missing);
    // Missing covers a missing parent folder as well as a missing file.
    EXPECT_EQ(readWholeFile(folder / "no" / "such" / "file", text), ReadStatus::Missing);
    EXPECT_EQ(readWholeFile(folder, text), ReadStatus::Failed); // a folder is there but is no file
    // readTextFile gives an empty string for a missing file, the same as for an empty one, so only
    // readWholeFile tells the two apart.
    EXPECT_TRUE(readTextFile(folder / "absent.bin").empty());
#ifdef _WIN32
    // A writer that shares reading, writing and deleting does not lock us out.
    HANDLE writer = CreateFileW((folder / "zeros.bin").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readTextFile(folder / "zeros.bin"), withZeros);
    CloseHandle(writer);
    // One that shares nothing does: the file is there but cannot be read.
    HANDLE locker = CreateFileW((folder / "zeros.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    // Locked out, the status is Failed, not Missing, since the file exists.
    EXPECT_EQ(readWholeFile(folder / "zeros.bin", text), ReadStatus::Failed);
    CloseHandle(locker);
    // While we read, others may still delete the file.
    ReadOnlyFile open;
    // With its default sharing, ReadOnlyFile lets the file be deleted while the file stays open.
    ASSERT_EQ(open.open(folder / "zeros.bin"), ReadStatus::Read);
    EXPECT_TRUE(DeleteFileW((folder / "zeros.bin").c_str()));
#endif
}

TEST(FileReading, ReadersOnlyKeepsWritersOutAndIsKeptOutByThem) {
    std::filesystem::path folder = testing::scratchFolder("readersonly");
    std::filesystem::path dump = folder / "a.dmp";
    writeFile(dump, "MDMP and more");
    ReadOnlyFile file;
#ifdef _WIN32
    // A program still writing the dump: readers-only cannot open it, and says why.
    HANDLE writer = CreateFileW(dump.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // ReadersOnly refuses to share writing, so an open write handle makes it fail with InUse.
    // Everyone opens the file anyway.
    EXPECT_EQ(file.open(dump, FileSharing::ReadersOnly), ReadStatus::InUse);
    EXPECT_EQ(file.open(dump, FileSharing::Everyone), ReadStatus::Read);
    CloseHandle(writer);
    // Open for readers only: nobody may write to it or delete it meanwhile; others may read.
    ASSERT_EQ(file.open(dump, FileSharing::ReadersOnly), ReadStatus::Read);
    // While it is held, a writer is refused even when that writer would share everything.
    EXPECT_EQ(CreateFileW(dump.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(dump.c_str()));
    std::string text;
    EXPECT_EQ(readWholeFile(dump, text), ReadStatus::Read); // a reader is let in
#else
    // POSIX has no share modes: the same as Everyone.
    int writer = ::open(dump.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(file.open(dump, FileSharing::ReadersOnly), ReadStatus::Read);
    ::close(writer);
#endif
}

TEST(FileReading, TheStampIsTheSizeAndTimeAtOpenAndCurrentStampFollowsTheFile) {
    std::filesystem::path folder = testing::scratchFolder("stamp");
    std::filesystem::path dump = folder / "a.dmp";
    writeFile(dump, "0123456789");
    // 1704067200 s plus the 11644473600 s from 1601 to 1970 gives 13348540800 s. Times 1000, plus
    // 123 ms from the 123000 µs, this is the 13348540800123 below.
    testing::setLastWriteTime(dump, 1704067200, 123000); // 2024-01-01 00:00:00.123 UTC
    ReadOnlyFile file;
    ASSERT_EQ(file.open(dump), ReadStatus::Read);
    FileStamp opened{10, 13348540800123};
    EXPECT_EQ(file.stamp(), opened);
    EXPECT_EQ(file.stamp().lastWriteMilliseconds, lastWriteTimeMilliseconds(dump).value());
    // currentStamp reads the file anew, so an unchanged file gives the same stamp.
    EXPECT_EQ(file.currentStamp(), opened);
    testing::setLastWriteTime(dump, 1704067200, 124000);
    // A one-millisecond change in the write time shows up in currentStamp.
    EXPECT_EQ(file.currentStamp(), (FileStamp{10, 13348540800124}));
    std::filesystem::resize_file(dump, 4);
    // Shrinking the file to 4 bytes shows in the new stamp's size.
    EXPECT_EQ(file.currentStamp().value().size, 4u);
    EXPECT_EQ(file.stamp(), opened); // taken once
}

TEST(PathText, AsciiConvertsEmptyIsEmpty) {
    EXPECT_EQ(narrowPathText(""), "");
    EXPECT_EQ(narrowPathText("Host.exe.4711.dmp"), "Host.exe.4711.dmp");
    // Non-ASCII text becomes UTF-8: é is C3 A9.
    EXPECT_EQ(utf8PathText(std::filesystem::path(u8"\u00e9.dmp")), "\xC3\xA9.dmp");
}

#ifdef _WIN32
TEST(PathText, CharactersOutsideTheAnsiCodePageRaise) {
    // Wine's default code page is 1252: é has a form there, the CJK name has none.
    EXPECT_EQ(narrowPathText(std::filesystem::path(L"\u00e9.dmp")), "\xE9.dmp");
    // A name with no form in the ANSI code page raises PathConversionError instead of yielding a
    // lossy name.
    EXPECT_THROW(narrowPathText(std::filesystem::path(L"\u30c0\u30f3\u30d7.dmp")), PathConversionError);
    // An unpaired high surrogate raises as well.
    EXPECT_THROW(narrowPathText(std::filesystem::path(L"a\xD800.dmp")), PathConversionError);
    // The fallback variant gives UTF-8 instead of raising, so the one character becomes three
    // bytes.
    EXPECT_EQ(narrowPathTextOrUtf8(std::filesystem::path(L"\u30c0.dmp")), "\xE3\x83\x80.dmp");
}

TEST(KnownFolders, EnvironmentNamesIgnoreLetterCase) {
    testing::setEnvironment("CrashReporterProbe", "C:\\probe");
    // Both spellings find the variable that was set in mixed case.
    EXPECT_EQ(environmentPath("CRASHREPORTERPROBE"), std::filesystem::path(L"C:\\probe"));
    EXPECT_EQ(environmentPath("crashreporterprobe"), std::filesystem::path(L"C:\\probe"));
    testing::setEnvironment("CrashReporterProbe", nullptr);
}

TEST(KnownFolders, TemporaryFolderComesFromThePlatformAndMustExist) {
    // Kept so TMP can be put back at the end.
    std::filesystem::path original = environmentPath("TMP");
    std::filesystem::path folder = testing::scratchFolder("tmp");
    testing::setEnvironment("TMP", folder.string().c_str());
    std::filesystem::path temp = knownFolderPath(KnownFolder::Temp);
    // make_preferred turns any slash into a backslash before the last character is checked.
    EXPECT_EQ(std::filesystem::path(temp).make_preferred().native().back(), L'\\');
    EXPECT_EQ(temp, folder / ""); // the platform's form ends in a backslash
    // A TMP that names no existing folder must make knownFolderPath throw.
    testing::setEnvironment("TMP", (folder / "gone").string().c_str());
    try {
        knownFolderPath(KnownFolder::Temp);
        ADD_FAILURE() << "no error for a missing temporary folder";
    } catch (const std::filesystem::filesystem_error& error) {
        // The message must name temp_directory_path, the standard call that requires the folder to
        // exist.
        EXPECT_NE(std::string(error.what()).find("temp_directory_path"), std::string::npos);
    }
    testing::setEnvironment("TMP", original.string().c_str());
}
#else
TEST(KnownFolders, XdgFoldersStandForTheWindowsOnes) {
    testing::setEnvironment("HOME", "/home/u");
    testing::setEnvironment("XDG_CONFIG_HOME", nullptr);
    testing::setEnvironment("XDG_CONFIG_DIRS", "/etc/first:/etc/second");
    // UserProfile is HOME itself, and Documents is a fixed subfolder of it.
    EXPECT_EQ(knownFolderPath(KnownFolder::UserProfile), "/home/u");
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), "/home/u/Documents");
    // With XDG_CONFIG_HOME unset, AppData falls back to HOME/.config.
    EXPECT_EQ(knownFolderPath(KnownFolder::AppData), "/home/u/.config");
    // ProgramData is the first entry of the colon-separated XDG_CONFIG_DIRS.
    EXPECT_EQ(knownFolderPath(KnownFolder::ProgramData), "/etc/first");
    // appDataFolder appends two fixed folder names to AppData.
    EXPECT_EQ(appDataFolder(), "/home/u/.config/Vostel Software/Crash Reporter");
    testing::setEnvironment("XDG_CONFIG_HOME", "/cfg/");
    // The trailing slash of XDG_CONFIG_HOME does not leave a doubled separator.
    EXPECT_EQ(appDataFolder(), "/cfg/Vostel Software/Crash Reporter");
    testing::setEnvironment("XDG_CONFIG_DIRS", nullptr);
    // Without XDG_CONFIG_DIRS, /etc/xdg is used.
    EXPECT_EQ(knownFolderPath(KnownFolder::ProgramData), "/etc/xdg");
    testing::setEnvironment("HOME", nullptr);
    // Without HOME the result is the relative path Documents.
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), "Documents");
    // A value outside the enumeration gives an empty path.
    EXPECT_EQ(knownFolderPath(static_cast<KnownFolder>(9)), "");
}
#endif

TEST(LastWriteTime, MillisecondsSince1601) {
    std::filesystem::path folder = testing::scratchFolder("times");
    writeFile(folder / "a.dmp", "x");
    testing::setLastWriteTime(folder / "a.dmp", 1715953512, 345678); // 2024-05-17 13:45:12.345678 UTC
    // 1715953512 + 11644473600 = 13360427112 s. The 345678 µs add only whole milliseconds, 345,
    // and the rest is dropped.
    EXPECT_EQ(lastWriteTimeMilliseconds(folder / "a.dmp"), 13360427112345);
    // A missing file gives nullopt rather than a time.
    EXPECT_EQ(lastWriteTimeMilliseconds(folder / "absent.dmp"), std::nullopt);
}

#ifndef _WIN32
// Keys hold the Windows file time in milliseconds. Times far in the future (which
// tmpfs accepts: its range is the whole 64-bit second count) must neither overflow
// nor change the text of any ordinary time. Each time is tried on the scratch
// folder's file system and on tmpfs; a file system that cannot hold it exactly is
// passed over.
TEST(LastWriteTime, EveryTimeAFileSystemHoldsWithoutOverflow) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    // Each case is set as a modification time, read back and converted; milliseconds is what
    // lastWriteTimeMilliseconds must return for it.
    struct TimeCase {
        std::int64_t seconds;
        long nanoseconds;
        std::int64_t milliseconds;
        bool ordinary; // every file system must hold it
    };
    // The fractional expectations fit counting whole 100 ns ticks first and then dividing toward
    // zero. −11644473601 s + 500000099 ns is −10,000,000 + 5,000,000 = −5,000,000 ticks, so −500
    // ms, while 500000100 ns gives −4,999,999 ticks and −499 ms. At the top, 9223360392381175 +
    // 11644473600 is 9223372036854775 s, so .807 s lands exactly on the int64 maximum and .808
    // would pass it.
    const TimeCase cases[] = {
        {1715953512, 345678900, 13360427112345, true},   // 2024-05-17 13:45:12.3456789 UTC
        {0, 0, 11644473600000, true},                     // 1970
        {0, 999999999, 11644473600999, true},
        {-1, 999999900, 11644473599999, true},
        {-11644473600, 0, 0, false},                      // 1601
        {-11644473601, 500000000, -500, false},           // before 1601: toward zero
        {-11644473601, 500000100, -499, false},
        {-11644473601, 500000099, -500, false},           // finer than a file time: not there
        {15032385535, 0, 26676859135000, false},          // 2446, the end of ext4's range
        {1000000000000, 0, 1011644473600000, false},      // year 33658: ticks past 2^63
        {9223360392381175, 0, 9223372036854775000, false}, // the last whole second that fits
        {9223360392381175, 807000000, most, false},
        {9223360392381175, 808000000, most, false},       // saturated from here on
        {most, 999999999, most, false},
        {least, 0, least, false},
    };
    std::vector<std::filesystem::path> folders{testing::scratchFolder("edge-times")};
    // Where present, tmpfs at /dev/shm takes times the scratch folder's file system may reject.
    if (std::filesystem::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    int farFutureHeld = 0;
    for (const std::filesystem::path& folder : folders) {
        // The process id in the name keeps concurrent runs from sharing one file in the common
        // /dev/shm.
        std::filesystem::path file = folder / ("crashreporter-edge-time-" + std::to_string(::getpid()) + ".dmp");
        writeFile(file, "x");
        for (const TimeCase& c : cases) {
            // UTIME_OMIT leaves the access time alone, so only the modification time is set.
            timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), c.nanoseconds}};
            struct stat status {};
            // A time is held only if setting it succeeded and stat reads back the very same
            // seconds and nanoseconds. A file system that rejects or rounds the time fails this.
            bool held = ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 && ::stat(file.c_str(), &status) == 0 &&
                        status.st_mtim.tv_sec == c.seconds && status.st_mtim.tv_nsec == c.nanoseconds;
            if (!held) {
                // Only unusual times may be turned away.
                EXPECT_FALSE(c.ordinary) << folder << ": " << c.seconds;
                continue;
            }
            EXPECT_EQ(lastWriteTimeMilliseconds(file), c.milliseconds) << folder << ": " << c.seconds << "." << c.nanoseconds;
            // Counts held cases at or beyond 10^12 seconds, whose tick counts pass 2^63.
            if (c.seconds >= 1000000000000) ++farFutureHeld;
        }
        std::filesystem::remove(file);
    }
    // If no file system held such a time, the saturation cases went unchecked, and this is
    // reported as a skip.
    if (farFutureHeld == 0) GTEST_SKIP() << "no file system here holds times past the year 33658";
}
#endif

} // namespace
} // namespace crashreporter
