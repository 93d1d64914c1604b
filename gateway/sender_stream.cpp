// Sender streams: BATV, SRS and counters folded out of the greylist key.
#include "gateway/sender_stream.h"

#include <array>

namespace brenvik {
namespace {

constexpr std::array<std::string_view, 3> kBatvPrefixes = {"PRVS=", "MSPRVS1=", "BTV1="};
constexpr std::array<std::string_view, 2> kSrsPrefixes = {"SRS0", "SRS1"};
constexpr std::string_view kSrsSeparators = "=+-";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text after `count` "="-ended fields of `text`; npos when there are fewer.
std::size_t AfterFields(std::string_view text, std::size_t from, int count) {
  for (int i = 0; i < count; ++i) {
    const std::size_t equals = text.find('=', from);
    if (equals == std::string_view::npos) return std::string_view::npos;
    from = equals + 1;
  }
  return from;
}

// "PRVS=TAG=USER" -> "USER"; "BTV1==TAG==USER" -> "USER" (equals runs
// count as one); anything else unchanged.
std::string StripBatv(std::string local) {
  for (std::string_view prefix : kBatvPrefixes) {
    if (!local.starts_with(prefix)) continue;
    std::size_t at = local.find_first_not_of('=', prefix.size());
    if (at == std::string::npos) return local;
    const std::size_t tag_end = local.find('=', at);
    if (tag_end == std::string::npos) return local;
    at = local.find_first_not_of('=', tag_end);
    if (at == std::string::npos) return local;
    return local.substr(at);
  }
  return local;
}

// SRS0/SRS1 local part -> the original "USER@DOMAIN"; "" when it is none.
std::string OriginalOfSrs(std::string_view local) {
  std::size_t at = std::string_view::npos;
  for (std::string_view prefix : kSrsPrefixes) {
    if (local.size() <= prefix.size() || !local.starts_with(prefix)) continue;
    if (kSrsSeparators.find(local[prefix.size()]) == std::string_view::npos) return {};
    at = prefix.size() + 1;
    // SRS1: hash and first forwarder, then one separator before the SRS0 body.
    if (prefix == "SRS1") {
      at = AfterFields(local, at, 2);
      if (at == std::string_view::npos || at >= local.size()) return {};
      if (kSrsSeparators.find(local[at]) != std::string_view::npos) ++at;
    }
  }
  if (at == std::string_view::npos) return {};
  // Hash and timestamp, then the original domain and the original local part.
  const std::size_t domain = AfterFields(local, at, 2);
  if (domain == std::string_view::npos) return {};
  const std::size_t user = AfterFields(local, domain, 1);
  if (user == std::string_view::npos || user == domain + 1 || user >= local.size()) return {};
  return std::string(local.substr(user)) + "@" + std::string(local.substr(domain, user - 1 - domain));
}

std::string FoldDigitRuns(std::string_view local) {
  std::string folded;
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (!IsDigit(local[i])) {
      folded += local[i];
    } else if (i == 0 || !IsDigit(local[i - 1])) {
      folded += '#';
    }
  }
  return folded;
}

}  // namespace

std::string StreamKey(std::string_view key) {
  const std::size_t at = key.rfind('@');
  if (at == std::string_view::npos || at == 0 || key.front() == '"' || key.front() == '@') return std::string(key);
  std::string local = StripBatv(std::string(key.substr(0, at)));
  std::string domain(key.substr(at + 1));
  const std::string original = OriginalOfSrs(local);
  if (!original.empty()) {
    const std::size_t split = original.rfind('@');
    local = StripBatv(original.substr(0, split));
    domain = original.substr(split + 1);
  }
  if (local.empty()) return std::string(key);
  return FoldDigitRuns(local) + "@" + domain;
}

}  // namespace brenvik
