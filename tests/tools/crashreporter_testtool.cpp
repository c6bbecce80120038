// Drives single pieces of the uploader from the command line, so that readers we
// did not write (Python's zipfile and email parser, unzip, LLDB) can judge what
// they produce, natively and under Wine.
//
//   zip OUT ENTRY IN [deflate]         write IN's bytes as the one entry of OUT, streamed
//                                      as the upload sends it (stored, or deflated)
//   multipart OUT FIELD FILENAME TYPE IN [NAME VALUE]...
//                                      write a form body to OUT, its content type to stdout
//   osversion                          print the version text
//   modules DUMP                       print "base size name" per module (hex, hex, UTF-8)
//   inspect DUMP NAME                  print "true VERSION" or "false VERSION"
//   hold FILE                          open FILE for writing, as a program still writing
//                                      a dump would, print "held" and keep it open
//                                      until standard input ends
#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#endif
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "dumps/minidump_inspection.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"
#include "upload/zip_stream.h"

using namespace crashreporter;

namespace {

bool writeBytes(const char* path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int usage() {
    std::fprintf(stderr, "usage: crashreporter_testtool zip|multipart|osversion|modules|inspect ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "zip" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "deflate"))) {
        ReadOnlyFile source;
        if (source.open(argv[4]) != ReadStatus::Read) return 1;
        ZipMethod method = argc == 6 ? ZipMethod::Deflated : ZipMethod::Stored;
        ZipPlan plan;
        if (planZipArchive(source, argv[3], method, plan) != ZipPlanStatus::Planned) return 1;
        ZipArchiveStream stream(source, plan);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc); // an older file is replaced
        std::vector<std::byte> piece(zipPieceBytes);
        for (std::uint64_t done = 0; done < plan.archiveSize();) {
            std::span<std::byte> chunk = std::span(piece).first(
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), plan.archiveSize() - done)));
            if (!stream.read(done, chunk)) return 1;
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            done += chunk.size();
        }
        return out ? 0 : 1;
    }
    if (command == "multipart" && argc >= 7 && (argc - 7) % 2 == 0) {
        NameValueList fields;
        for (int i = 7; i + 1 < argc; i += 2) fields.emplace_back(argv[i], argv[i + 1]);
        MultipartBody form = buildMultipartBody(fields, argv[3], argv[4], argv[5], readFileBytes(argv[6]));
        std::printf("%s\n", form.contentType.c_str());
        return writeBytes(argv[2], form.body) ? 0 : 1;
    }
    if (command == "osversion" && argc == 2) {
        std::printf("%s\n", osVersionText().c_str());
        return 0;
    }
    if (command == "modules" && argc == 3) {
        FileMinidumpSource dump;
        if (dump.open(argv[2]) != ReadStatus::Read) return 1;
        auto modules = listMinidumpModules(dump);
        if (!modules) return 1;
        for (const MinidumpModule& module : *modules)
            std::printf("%llx %x %s\n", static_cast<unsigned long long>(module.base), module.size,
                        module.name.c_str());
        return 0;
    }
    if (command == "inspect" && argc == 4) {
        FileMinidumpSource dump;
        dump.open(argv[2]);
        std::string version;
        bool involved = inspectMinidump(dump, PluginInfo{argv[3], "id", "url", "key"}, version);
        std::printf("%s %s\n", involved ? "true" : "false", version.c_str());
        return 0;
    }
    if (command == "hold" && argc == 3) {
#ifdef _WIN32
        // Shared for reading and writing, as a writer that lets others look in.
        HANDLE file = CreateFileW(std::filesystem::path(argv[2]).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
#else
        std::FILE* file = std::fopen(argv[2], "r+b");
        if (!file) return 1;
#endif
        std::printf("held\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
#ifdef _WIN32
        CloseHandle(file);
#else
        std::fclose(file);
#endif
        return 0;
    }
    return usage();
}
