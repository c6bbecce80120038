// Who sent a request, for the log. Behind a reverse proxy the peer is the
// proxy; the client is in "X-Forwarded-For" (each proxy appends the address it
// saw, so the list reads client, proxy1, proxy2 ...). That header is believed
// only from peers listed in trustedProxies: anyone else could write anything in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// The canonical text of an IPv4 or IPv6 address ("::ffff:a.b.c.d" becomes
// "a.b.c.d"), or nothing when the text is not an address.
std::optional<std::string> normalisedAddress(std::string_view text);

// The client's address: `peer` itself unless it is a trusted proxy; then the
// right-most entry of `forwardedFor` that is not a trusted proxy (or the
// left-most when all are). Entries that are not addresses stop the walk, and
// the last address believed is returned.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

// What the per-address counts of failed sign-ins go by, as text: an IPv4
// address as it is, an IPv6 one as its /64 ("2001:db8:1:2::/64"), where one
// site or even one host holds many addresses. The same block the connection
// limits count by (connectionAddressKey, http_server.h). Text that is not an
// address is returned as it is.
std::string addressBlock(std::string_view address);

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1): a
// listening address no other machine can reach.
bool isLoopbackHost(std::string_view host);

} // namespace crashreporter
