// The one median of the benchmarks' rounds: each row that alternates a
// pass with its floor quotes the middle of its figures, which one round
// under a change of load does not move.
#ifndef NEVRIK_BENCH_MEDIAN_H_
#define NEVRIK_BENCH_MEDIAN_H_

#include <algorithm>
#include <vector>

namespace nevrik::bench {

// The middle value of v (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace nevrik::bench

#endif  // NEVRIK_BENCH_MEDIAN_H_
