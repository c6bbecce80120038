/*
 * Makes and checks the device cookie with libsodium's HMAC-SHA256. deviceMac signs a labelled
 * message holding the user and the issue time. deviceCookieValue joins user, time and hex MAC with
 * '~'. deviceCookieUser splits a received value from the right, checks each part's shape,
 * recomputes the MAC, and only then judges the age against the clock.
 */
#include "receiver/pages/device_cookie.h"

#include <sodium.h>

#include "receiver/index/password_hash.h"
#include "receiver/pages/sign_in.h"
#include "receiver/store/sha256.h"

namespace crashreporter {
namespace {

constexpr char separator = '~'; // a cookie octet (RFC 6265 4.1.1) that no user name holds

// The HMAC over a label (the secret serves the forms too), the user and the time.
std::string deviceMac(std::string_view userName, std::int64_t issuedMs, std::string_view secret) {
    const std::string message = "device\n" + std::string(userName) + "\n" + std::to_string(issuedMs);
    crypto_auth_hmacsha256_state state;
    Sha256::Digest mac{};
    // The assertion ties the digest buffer's size to libsodium's HMAC output size, so final writes
    // exactly into it.
    static_assert(sizeof mac == crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    return hexText(mac);
}

} // namespace

std::string deviceCookieValue(std::string_view userName, std::int64_t issuedMs, std::string_view secret) {
    return std::string(userName) + separator + std::to_string(issuedMs) + separator +
           deviceMac(userName, issuedMs, secret);
}

// Max-Age is in seconds: the lifetime of 180 days in milliseconds divided by 1000 gives
// 15,552,000.
std::string deviceCookie(std::string_view userName, std::int64_t issuedMs, std::string_view secret, bool secure) {
    return std::string(deviceCookieName) + "=" + deviceCookieValue(userName, issuedMs, secret) +
           "; Path=/sign-in; Max-Age=" + std::to_string(deviceCookieLifetimeMs / 1000) + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

std::optional<std::string> deviceCookieUser(std::string_view cookieHeader, std::string_view secret,
                                            std::int64_t nowMs) {
    auto value = cookieValue(cookieHeader, deviceCookieName);
    // A missing cookie gives no user. So does a failed sodium_init, which must succeed before any
    // other libsodium call.
    if (!value || sodium_init() < 0) return std::nullopt;
    // Splitting from the right lets the user part hold anything but the last two separators. For
    // "ann~1700~<mac>", macStart is the second '~' and timeStart is the first. A separator at
    // index 0 leaves no room for a time, so it is refused.
    const std::size_t macStart = value->rfind(separator);
    const std::size_t timeStart = macStart == std::string_view::npos || macStart == 0
                                      ? std::string_view::npos
                                      : value->rfind(separator, macStart - 1);
    if (timeStart == std::string_view::npos) return std::nullopt;
    const std::string_view userName = value->substr(0, timeStart);
    const std::string_view time = value->substr(timeStart + 1, macStart - timeStart - 1);
    const std::string_view mac = value->substr(macStart + 1);
    // At most 15 digits keeps stoll below 10^15, well inside int64, so it cannot throw for
    // overflow. The MAC must be exactly 64 hex characters before the comparison reads that many
    // bytes.
    if (!acceptableUserName(userName) || time.empty() || time.size() > 15 ||
        time.find_first_not_of("0123456789") != std::string_view::npos || mac.size() != 2 * crypto_auth_hmacsha256_BYTES)
        return std::nullopt;
    const std::int64_t issuedMs = std::stoll(std::string(time));
    const std::string expected = deviceMac(userName, issuedMs, secret);
    // The MAC is checked before the time, so the timestamp of a value that does not verify is
    // never judged. sodium_memcmp takes the same time wherever the texts differ.
    if (sodium_memcmp(expected.data(), mac.data(), expected.size()) != 0) return std::nullopt;
    // One from the future is as wrong as one too old (a clock set back gives none).
    if (issuedMs > nowMs + 60'000 || nowMs - issuedMs > deviceCookieLifetimeMs) return std::nullopt;
    return std::string(userName);
}

} // namespace crashreporter
