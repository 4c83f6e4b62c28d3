#include "KorCon/KorScanOrder.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace korlink {

namespace {

// What a device has seen so far: its last exclusive claimer, and the shared
// claimers since. A later exclusive claimer waits for all of them; a later
// shared one for the exclusive one alone (which waited for the shared ones
// before it).
struct TDeviceHistory {
  std::optional<std::size_t> LastExclusive;
  std::vector<std::size_t> SharedSince;
};

} // namespace

std::vector<std::vector<std::size_t>> ScanOrder(const std::vector<std::vector<TDeviceClaim>>& claims)
{
  std::vector<std::vector<std::size_t>> after(claims.size());
  std::map<std::string, TDeviceHistory> devices;
  for (std::size_t line = 0; line < claims.size(); ++line) {
    std::vector<std::size_t>& waits = after[line];
    for (const TDeviceClaim& claim : claims[line]) {
      TDeviceHistory& device = devices[claim.Device];
      if (device.LastExclusive)
        waits.push_back(*device.LastExclusive);
      if (claim.Exclusive) {
        waits.insert(waits.end(), device.SharedSince.begin(), device.SharedSince.end());
        device.LastExclusive = line;
        device.SharedSince.clear();
      } else {
        device.SharedSince.push_back(line);
      }
    }
    std::sort(waits.begin(), waits.end());
    waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
    // A line claiming one device twice must not wait for itself.
    waits.erase(std::remove(waits.begin(), waits.end(), line), waits.end());
  }
  return after;
}

} // namespace korlink
