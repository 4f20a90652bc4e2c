// What the location table costs the tool once: decoding the compiled-in table (what a server
// with nothing imported sends on /locations) with the tool's own decoder, as its first run does
// after the fetch. bench/locations_bench.sh measures the fetch over loopback. Prints figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "model/forms.hpp"
#include "server/locations/locations.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto table = quarlo::server::shippedLocations();
  std::vector<double> ms;
  std::size_t entries = 0;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    auto decoded = quarlo::model::decodeLocations(*table);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!decoded) {
      std::fprintf(stderr, "locations_bench: the table does not decode: %s\n", decoded.error().c_str());
      return 1;
    }
    entries = decoded->size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("compiled-in location table: %zu entries, %zu bytes\n", entries, table->size());
  std::printf("decode as the tool does: median %.2f ms, fastest %.2f ms, slowest %.2f ms (50 runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
