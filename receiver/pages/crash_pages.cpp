#include "receiver/pages/crash_pages.h"

#include <string_view>

#include "receiver/pages/html_text.h"

namespace crashreporter {
namespace {

constexpr std::string_view style = R"css(
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 70em; padding: 0 1em; color: #1d232a; }
h1 { font-size: 1.5em; } h2 { margin-top: 1.6em; border-bottom: 1px solid #d0d7de; } h3 { color: #57606a; }
table { border-collapse: collapse; width: 100%; margin: .5em 0 1em; }
th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid #eaeef2; vertical-align: top; }
th { background: #f6f8fa; } td.number { text-align: right; font-variant-numeric: tabular-nums; }
code, .mono { font-family: ui-monospace, monospace; word-break: break-all; }
tr.faulting { background: #fff3cd; } a { color: #0550ae; } .muted { color: #57606a; }
)css";

std::string pageStart(const std::string& title) {
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>" + escapeHtml(title) + "</title><style>";
    html += style;
    html += "</style></head><body>\n";
    return html;
}

std::string withToken(std::string link, const std::string& token) {
    if (!token.empty()) link += "?token=" + percentEncode(token);
    return link;
}

std::string crashLink(const std::string& sha256, const std::string& token, const std::string& text) {
    return "<a href=\"" + escapeHtml(withToken("/crash/" + sha256, token)) + "\">" + escapeHtml(text) + "</a>";
}

std::string cell(const std::string& text, bool number = false) {
    return std::string(number ? "<td class=\"number\">" : "<td>") + text + "</td>";
}

std::string orNone(const std::string& text) {
    return text.empty() ? "<span class=\"muted\">(none)</span>" : escapeHtml(text);
}

} // namespace

std::string exceptionCodeText(std::uint32_t code) {
    std::string_view name;
    switch (code) {
    case 0xC0000005: name = "EXCEPTION_ACCESS_VIOLATION"; break;
    case 0xC000001D: name = "EXCEPTION_ILLEGAL_INSTRUCTION"; break;
    case 0xC0000094: name = "EXCEPTION_INT_DIVIDE_BY_ZERO"; break;
    case 0xC00000FD: name = "EXCEPTION_STACK_OVERFLOW"; break;
    case 0xC0000409: name = "STATUS_STACK_BUFFER_OVERRUN"; break;
    case 0xC0000374: name = "STATUS_HEAP_CORRUPTION"; break;
    case 0xC0000417: name = "STATUS_INVALID_CRUNTIME_PARAMETER"; break;
    case 0x80000003: name = "EXCEPTION_BREAKPOINT"; break;
    case 0xE06D7363: name = "C++ exception"; break;
    default: break;
    }
    std::string text = hexNumber(code, 8);
    if (!name.empty()) text += " " + std::string(name);
    return text;
}

std::string renderInboxPage(const std::vector<ModuleSummary>& summaries, const std::vector<StoredCrash>& newest,
                            const std::string& token) {
    std::string html = pageStart("Crash inbox");
    html += "<h1>Crash inbox</h1>\n";
    if (summaries.empty()) html += "<p id=\"empty\" class=\"muted\">No crashes received yet.</p>\n";

    const std::string* product = nullptr;
    const std::string* version = nullptr;
    for (const ModuleSummary& row : summaries) {
        bool newProduct = !product || *product != row.product;
        if (newProduct || *version != row.version) {
            if (product) html += "</tbody></table>\n";
            if (newProduct) {
                if (product) html += "</section>\n";
                html += "<section class=\"product\"><h2>" + escapeHtml(row.product) + "</h2>\n";
            }
            html += "<h3>Version " + orNone(row.version) + "</h3>\n";
            html += "<table class=\"modules\"><thead><tr><th>Crashing module</th><th>Crashes</th><th>Uploads</th>"
                    "<th>Last seen (UTC)</th><th>Newest crash</th></tr></thead><tbody>\n";
            product = &row.product;
            version = &row.version;
        }
        html += "<tr>" + cell(row.moduleName.empty() ? "<span class=\"muted\">(unknown)</span>" : "<span class=\"mono\">" + escapeHtml(row.moduleName) + "</span>") +
                cell(std::to_string(row.crashes), true) + cell(std::to_string(row.arrivals), true) +
                cell(utcTimeText(row.lastReceivedMs)) +
                cell(crashLink(row.newestSha256, token, row.newestSha256.substr(0, 12))) + "</tr>\n";
    }
    if (product) html += "</tbody></table>\n</section>\n";

    if (!newest.empty()) {
        html += "<h2>Newest crashes</h2>\n<table id=\"newest\"><thead><tr><th>Received (UTC)</th><th>Product</th>"
                "<th>Version</th><th>Exception</th><th>Module</th><th>Uploads</th><th>Dump</th></tr></thead><tbody>\n";
        for (const StoredCrash& crash : newest) {
            html += "<tr>" + cell(utcTimeText(crash.lastReceivedMs)) + cell(escapeHtml(crash.product)) +
                    cell(orNone(crash.version)) +
                    cell(crash.hasException ? escapeHtml(exceptionCodeText(crash.exceptionCode)) : "") +
                    cell("<span class=\"mono\">" + escapeHtml(crash.moduleName) + "</span>") +
                    cell(std::to_string(crash.arrivals), true) +
                    cell(crashLink(crash.sha256, token, crash.dumpName)) + "</tr>\n";
        }
        html += "</tbody></table>\n";
    }
    html += "</body></html>\n";
    return html;
}

std::string renderCrashPage(const StoredCrash& crash, const CrashFacts* facts, const std::string& token) {
    std::string html = pageStart("Crash " + crash.sha256.substr(0, 12));
    html += "<p><a href=\"" + escapeHtml(withToken("/", token)) + "\">&larr; Inbox</a></p>\n";
    html += "<h1>Crash in <span class=\"mono\">" + orNone(crash.moduleName) + "</span></h1>\n";
    auto field = [&](const char* id, const char* label, const std::string& valueHtml) {
        html += std::string("<tr><th>") + label + "</th><td id=\"" + id + "\">" + valueHtml + "</td></tr>\n";
    };
    html += "<table id=\"fields\"><tbody>\n";
    field("product", "Product", escapeHtml(crash.product));
    field("version", "Version", orNone(crash.version));
    field("platform", "Platform", escapeHtml(crash.platform));
    field("os-version", "OS version", orNone(crash.osVersion));
    field("exception-code", "Exception code",
          crash.hasException ? escapeHtml(exceptionCodeText(crash.exceptionCode)) : "<span class=\"muted\">(none recorded)</span>");
    field("exception-address", "Exception address",
          crash.hasException ? "<span class=\"mono\">" + hexNumber(crash.exceptionAddress, 16) + "</span>" : "");
    field("module", "Module", "<span class=\"mono\">" + orNone(crash.moduleName) + "</span>");
    field("module-version", "Module version", orNone(crash.moduleVersion));
    field("dump-name", "Dump name", "<span class=\"mono\">" + escapeHtml(crash.dumpName) + "</span>");
    field("dump-size", "Dump size", std::to_string(crash.dumpSize) + " bytes");
    field("sha256", "SHA-256", "<span class=\"mono\">" + escapeHtml(crash.sha256) + "</span>");
    field("first-received", "First received (UTC)", utcTimeText(crash.firstReceivedMs));
    field("last-received", "Last received (UTC)", utcTimeText(crash.lastReceivedMs));
    field("arrivals", "Uploads", std::to_string(crash.arrivals));
    html += "</tbody></table>\n";
    html += "<p><a id=\"download\" href=\"" + escapeHtml(withToken("/crash/" + crash.sha256 + "/dump", token)) +
            "\" download>Download the dump</a></p>\n";

    html += "<h2>Modules</h2>\n";
    if (!facts) {
        html += "<p class=\"muted\">The stored dump could not be read.</p>\n";
    } else {
        html += "<table id=\"modules\"><thead><tr><th>Name</th><th>Version</th><th>Base</th><th>Size</th></tr></thead>"
                "<tbody>\n";
        for (const MinidumpModule& module : facts->modules) {
            bool faulting = crash.hasException && crash.exceptionAddress >= module.base &&
                            crash.exceptionAddress - module.base < module.size;
            html += std::string(faulting ? "<tr class=\"faulting\">" : "<tr>") +
                    cell("<span class=\"mono\">" + escapeHtml(module.name) + "</span>") + cell(escapeHtml(module.version)) +
                    cell("<span class=\"mono\">" + hexNumber(module.base, 16) + "</span>") +
                    cell(std::to_string(module.size), true) + "</tr>\n";
        }
        html += "</tbody></table>\n";
    }
    html += "</body></html>\n";
    return html;
}

std::string renderMessagePage(const std::string& title, const std::string& message) {
    return pageStart(title) + "<h1>" + escapeHtml(title) + "</h1><p>" + escapeHtml(message) + "</p></body></html>\n";
}

} // namespace crashreporter
