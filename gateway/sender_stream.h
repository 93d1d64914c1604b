#pragma once
// Sender streams: one greylist key for the many envelope addresses a bulk
// or list sender uses for one stream of mail (a tag or a counter in each).
#include <string>
#include <string_view>

namespace brenvik {

// The stream key of an upper-case "local@domain" key (SenderKey of a
// mailbox). Steps, each only when its form is complete, else that step
// changes nothing:
// - a BATV tag is stripped: "PRVS=TAG=USER", "MSPRVS1=TAG=USER",
//   "BTV1==TAG==USER" give "USER";
// - SRS0 ("SRS0=HASH=TT=ORIG.DOMAIN=USER@FWD") and SRS1
//   ("SRS1=HASH=FIRST.FWD==HASH=TT=ORIG.DOMAIN=USER@FWD") give USER@ORIG.DOMAIN
//   (the separator after SRS0/SRS1 may be "=", "+" or "-"), then its BATV
//   tag is stripped as above;
// - each run of digits in the local part becomes one "#".
// The domain keeps its digits. A quoted local part, a source route or a key
// without "@" is returned unchanged.
std::string StreamKey(std::string_view key);

}  // namespace brenvik
