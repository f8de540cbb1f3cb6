// How a list of files is split among the tasks of a job array.
#include <algorithm>
#include <numeric>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"

namespace Tavelin_Halvern {

namespace {

void check_count(std::size_t count) {
  if (count == 0) throw InvalidValueError("The number of shards must be at least 1");
}

}  // namespace

std::vector<std::size_t> balanced_shards(const std::vector<std::uintmax_t>& sizes, std::size_t count) {
  check_count(count);
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::uintmax_t> load(count, 0);
  // Files on a tie of bytes, so that empty files spread too.
  std::vector<std::size_t> files(count, 0);
  std::vector<std::size_t> shard(sizes.size(), 0);
  for (std::size_t i : order) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < count; ++k)
      if (load[k] < load[best] || (load[k] == load[best] && files[k] < files[best])) best = k;
    shard[i] = best;
    load[best] += sizes[i];
    ++files[best];
  }
  return shard;
}

std::vector<std::size_t> contiguous_shards(const std::vector<std::uintmax_t>& sizes, std::size_t count) {
  check_count(count);
  const std::size_t n = sizes.size();
  std::vector<std::size_t> shard(n, 0);
  if (n <= count) {
    std::iota(shard.begin(), shard.end(), std::size_t{0});
    return shard;
  }
  // Running totals; a list of empty files is split by file count instead.
  std::vector<unsigned __int128> before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) before[i + 1] = before[i] + sizes[i];
  if (before[n] == 0)
    for (std::size_t i = 0; i < n; ++i) before[i + 1] = i + 1;
  const unsigned __int128 total = before[n];
  std::size_t start = 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t end = n;
    if (k + 1 < count) {
      // The cut nearest to (k + 1) / count of the whole, leaving one item for each later shard.
      const unsigned __int128 target = total * (k + 1);
      auto distance = [&](std::size_t j) {
        const unsigned __int128 at = before[j] * count;
        return at > target ? at - target : target - at;
      };
      end = start + 1;
      for (std::size_t j = end + 1; j <= n - (count - k - 1); ++j)
        if (distance(j) < distance(end)) end = j;
    }
    for (std::size_t i = start; i < end; ++i) shard[i] = k;
    start = end;
  }
  return shard;
}

}  // namespace Tavelin_Halvern
