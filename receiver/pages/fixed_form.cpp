/*
 * Builds and checks the anti-forgery values and the cross-site checks that guard the receiver's
 * POST forms, and reads fields out of form bodies. valueForSlot forms an HMAC message from a kind
 * ("fixed" or "form"), a subject, an hour slot and the server secret, keyed with the page token.
 * antiForgeryValue and formAntiForgeryValue make the value for the current slot. The two Valid
 * functions accept it in that slot or the next, through validForSlots. crossSiteRefusal reads
 * Origin, then Sec-Fetch-Site, then Referer, and urlEncodedField uses formDecoded to pick one
 * field out of a body.
 */
#include "receiver/pages/fixed_form.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "text/ascii_case.h"

namespace crashreporter {
namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xA5 becomes "a5".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string valueForSlot(std::string_view secret, std::string_view pageToken, std::string_view kind,
                        std::string_view subject, std::int64_t slot) {
    // Fields separated by NUL, which none of them holds, so that no two inputs join alike.
    std::string message(kind);
    message += '\0';
    message.append(subject);
    message += '\0';
    message += std::to_string(slot);
    message += '\0';
    message.append(secret);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    // An HMAC failure gives an empty value, and validForSlots never accepts an empty value, so a
    // failure refuses the form. On success the length is SHA-256's 32 bytes, giving 64 hex
    // characters.
    if (!HMAC(EVP_sha256(), pageToken.data(), static_cast<int>(pageToken.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length))
        return {};
    return hexOf(digest.data(), length);
}

std::int64_t slotOf(std::int64_t nowMs) {
    // Integer division puts each hour in one slot: nowMs 7,200,000 and 10,799,999 both give slot
    // 2.
    return nowMs / antiForgerySlotMs;
}

// "http://<host>" or "https://<host>" where <host> is the request's Host (RFC 6454 serialisation).
bool isOwnOrigin(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"}) {
        // What follows the scheme must equal the Host, ignoring case. So "null", an origin with a
        // path, or a bare scheme with nothing after it is refused.
        if (origin.size() > scheme.size() && equalsIgnoringAsciiCase(origin.substr(0, scheme.size()), scheme))
            return equalsIgnoringAsciiCase(origin.substr(scheme.size()), host);
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string formDecoded(std::string_view text) {
    std::string output;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            output += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            output += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            output += text[i];
        }
    }
    return output;
}

} // namespace

std::optional<std::string> drawAntiForgerySecret() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 only on success; any other result gives no secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

bool validForSlots(std::string_view value, std::string_view secret, std::string_view pageToken, std::string_view kind,
                   std::string_view subject, std::int64_t nowMs) {
    bool valid = false;
    // The current slot and the one before it, so a value made in slot 2 still passes during slot 3
    // but not in slot 4.
    for (std::int64_t slot : {slotOf(nowMs), slotOf(nowMs) - 1}) {
        std::string expected = valueForSlot(secret, pageToken, kind, subject, slot);
        // Both slots are always compared, each in constant time for its length.
        bool equal = !expected.empty() && value.size() == expected.size() &&
                     CRYPTO_memcmp(value.data(), expected.data(), expected.size()) == 0;
        valid = valid || equal;
    }
    return valid;
}

} // namespace

std::string antiForgeryValue(std::string_view secret, std::string_view pageToken, std::int64_t groupId,
                             std::int64_t nowMs) {
    return valueForSlot(secret, pageToken, "fixed", std::to_string(groupId), slotOf(nowMs));
}

bool antiForgeryValid(std::string_view value, std::string_view secret, std::string_view pageToken,
                      std::int64_t groupId, std::int64_t nowMs) {
    return validForSlots(value, secret, pageToken, "fixed", std::to_string(groupId), nowMs);
}

std::string formAntiForgeryValue(std::string_view secret, std::string_view pageToken, std::string_view action,
                                 std::int64_t nowMs) {
    return valueForSlot(secret, pageToken, "form", action, slotOf(nowMs));
}

bool formAntiForgeryValid(std::string_view value, std::string_view secret, std::string_view pageToken,
                          std::string_view action, std::int64_t nowMs) {
    return validForSlots(value, secret, pageToken, "form", action, nowMs);
}

std::string crossSiteRefusal(const PostHeaders& headers) {
    if (headers.host.empty()) return "the request has no Host header";
    if (headers.origin) {
        if (isOwnOrigin(*headers.origin, headers.host)) return {};
        // Recorded header values are cut to 200 bytes for Origin and 40 for Sec-Fetch-Site before
        // they go into the refusal text.
        return "the form was sent from another site (Origin " + std::string(headers.origin->substr(0, 200)) + ")";
    }
    if (headers.secFetchSite) {
        if (*headers.secFetchSite == "same-origin") return {};
        return "the form was sent from another site (Sec-Fetch-Site " + std::string(headers.secFetchSite->substr(0, 40)) + ")";
    }
    if (headers.referer) {
        std::string_view referer = *headers.referer;
        std::size_t slash = referer.find('/', referer.find("//") == std::string_view::npos ? 0 : referer.find("//") + 2);
        if (slash != std::string_view::npos && isOwnOrigin(referer.substr(0, slash), headers.host)) return {};
        return "the form was sent from another site (Referer)";
    }
    return "the request does not say where it was sent from (no Origin, Sec-Fetch-Site or Referer)";
}

std::optional<std::string> urlEncodedField(std::string_view body, std::string_view name) {
    // Pairs are read in order, and the first whose decoded key equals name wins. A pair without
    // '=' gives an empty value; an empty body or no match gives nothing. For "a=1&version=2+0",
    // name "version" yields "2 0".
    while (!body.empty()) {
        std::size_t end = body.find('&');
        std::string_view pair = body.substr(0, end);
        std::size_t equals = pair.find('=');
        std::string key = formDecoded(pair.substr(0, equals));
        if (key == name) return equals == std::string_view::npos ? std::string() : formDecoded(pair.substr(equals + 1));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool acceptableFixedVersion(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    for (char c : version)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

} // namespace crashreporter
