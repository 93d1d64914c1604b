#pragma once
// Loopback peers and a TLS server context for the connection, session and
// worker tests.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/connection.h"
#include "tests/support/scratch.h"

namespace brenvik::test {

inline constexpr int kPeerTimeoutMs = 5000;  // bounds every wait of a peer

// A loopback port where nothing listens.
inline int UnusedPort() {
  Connection probe;
  OpenListener(*IpAddress::Parse("127.0.0.1"), 0, kPeerTimeoutMs, probe);
  return LocalPort(probe);
}

// Accepts one client, waiting at most kPeerTimeoutMs.
inline bool AcceptOne(Connection& listener, Connection& accepted) {
  pollfd watch{listener.Socket(), POLLIN, 0};
  return poll(&watch, 1, kPeerTimeoutMs) == 1 && AcceptConnection(listener, accepted);
}

// Everything the peer sends until it closes (or a read fails).
inline std::string ReadToEnd(Connection& c) {
  std::string all, block;
  while (ReadAvailable(c, kReceiveBufferSize, block) && !block.empty()) all += block;
  return all;
}

// A self-signed certificate made for the test with the openssl program.
inline std::shared_ptr<const TlsServerContext> TestTlsContext(const ScratchDir& folder) {
  const std::string cert = folder.Slash() + "c.pem", key = folder.Slash() + "c.key";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=mx.test -days 2 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  std::string error;
  return std::system(make.c_str()) == 0 ? LoadTlsServerContext(cert, key, error) : nullptr;
}

}  // namespace brenvik::test
