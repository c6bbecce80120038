/*
 * Parses address text with inet_pton and prints it back with inet_ntop, so equal addresses compare
 * equal as text. clientAddress, addressBlock and isLoopbackHost each go through normalisedAddress
 * first. clientAddress walks X-Forwarded-For from its right end for as long as the address
 * believed so far is a trusted proxy.
 */
#include "receiver/http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace crashreporter {

std::optional<std::string> normalisedAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Brackets as in "[::1]" are stripped so a URL-style host parses.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // Text of INET6_ADDRSTRLEN bytes or more cannot be an address, so it is refused before
    // copying.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string zeroTerminated(text);
    char output[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, zeroTerminated.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, output, sizeof output);
    in6_addr v6{};
    if (inet_pton(AF_INET6, zeroTerminated.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::copy_n(reinterpret_cast<const unsigned char*>(&v6) + 12, 4, reinterpret_cast<unsigned char*>(&v4));
        return inet_ntop(AF_INET, &v4, output, sizeof output);
    }
    return inet_ntop(AF_INET6, &v6, output, sizeof output);
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    auto trusted = [&](const std::string& address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
    };
    std::string client = normalisedAddress(peer).value_or(std::string(peer));
    // Each pass pops the last entry. With trusted peer P, trusted P2 and header "C, P2", client
    // goes from P to P2 to C, and stops because C is not trusted.
    while (trusted(client) && !forwardedFor.empty()) {
        auto comma = forwardedFor.rfind(',');
        std::string_view last = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        auto address = normalisedAddress(last);
        // An entry that is not an address ends the walk, and client keeps the last address
        // believed.
        if (!address) break;
        client = *address;
    }
    return client;
}

std::string addressBlock(std::string_view address) {
    auto normalised = normalisedAddress(address);
    if (!normalised) return std::string(address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, normalised->c_str(), &v6) != 1) return *normalised; // IPv4, mapped ones included
    // Zeroing bytes 8 to 15 leaves the 64-bit prefix.
    std::fill_n(reinterpret_cast<unsigned char*>(&v6) + 8, 8, 0);
    char output[INET6_ADDRSTRLEN] = {};
    return std::string(inet_ntop(AF_INET6, &v6, output, sizeof output)) + "/64";
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    auto address = normalisedAddress(host);
    if (!address) return false;
    // rfind with position 0 tests only for the prefix "127.".
    return *address == "::1" || address->rfind("127.", 0) == 0;
}

} // namespace crashreporter
