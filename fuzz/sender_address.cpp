// The sender key of a MAIL line: whatever the line, the key of "<>" is the
// client's, and every other key is upper case, without blanks at either end,
// no longer than the line, and without angle brackets unless they came from
// inside a bracketed path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/greylist.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  const brenvik::SmtpCommand mail = brenvik::ParseCommand(original);
  const std::string key = brenvik::SenderKey(mail, "192.0.2.1");
  if (mail.verb == "MAIL" && mail.path.form == brenvik::MailPath::Form::Null) {
    Check(key == "<>@[192.0.2.1]");
    return 0;
  }
  Check(key.size() <= original.size());
  Check(key.empty() || (key.front() != ' ' && key.back() != ' '));
  for (char c : key) Check(c < 'a' || c > 'z');
  if (original.find('<') == std::string::npos || original.find('>') == std::string::npos)
    Check(key.find_first_of("<>") == std::string::npos);
  return 0;
}
