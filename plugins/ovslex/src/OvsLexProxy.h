/*
 * The proxy of a profile, as the configuration writes it: "proxy-host" holds either a host (optionally
 * "user:password@host") or a whole URI, "http://[user[:password]@]host[:port][/]", whose parts then go to
 * the descriptor's own proxy fields (user name and password percent-decoded). Only "http" proxies are
 * spoken to (the tunnel is asked for with a plain CONNECT); the user and password become the tunnel's
 * Basic credentials.
 *
 * ComposeProxyUri is the proxy URI the HTTP/2 client is given, user name and password percent-encoded.
 * Called on the engine's worker while the configuration is checked (Apply) and per conversation (Compose).
 */
#ifndef OVSLEX_PROXY_H
#define OVSLEX_PROXY_H

#include <string>

#include "OvsLexSettings.h"

namespace LEX {

/**
 * When |profile|'s proxy host is a URI: its parts into the proxy fields (a part the URI names wins over
 * the separate attribute, with a WARNING when they differ) and true. A host that is no URI: left as it is,
 * true. A URI that cannot be used (another scheme, no host, a bad port, a path, query or fragment):
 * WARNING with the URI's password masked, false.
 */
bool ApplyProxyHostUri(ProfileDescriptor &profile);

/** The proxy URI of |profile| ("" without a proxy host): scheme, credentials, host and port. */
std::string ComposeProxyUri(const ProfileDescriptor &profile);

}  // namespace LEX

#endif
