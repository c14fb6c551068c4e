#include "core/io/process/worker_pool.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace tallyforge::io {

std::size_t worker_count(std::uint64_t max_parallel, std::size_t job_count) noexcept {
  if (job_count == 0) return 0;
  if (max_parallel == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(max_parallel, job_count));
}

// The shared counter is the only coordination once the jobs run: fetch_add
// hands out indexes in ascending order, so start order is strict while
// completion order is free. Before that, a gate holds every worker until all
// of them exist: were a later thread to fail to start, the earlier ones would
// otherwise already be running harnesses whose results the error throws away.
domain::Result<void> run_workers(std::size_t job_count, std::uint64_t max_parallel,
                                 const std::function<void(std::size_t)>& body) {
  const std::size_t workers = worker_count(max_parallel, job_count);
  if (workers == 0) return {};
  // One worker is the caller itself: a thread of its own would only add a
  // start and a hand-over to every run of a single job.
  if (workers == 1) {
    for (std::size_t index = 0; index < job_count; ++index) body(index);
    return {};
  }
  constexpr int k_closed = 0;
  constexpr int k_open = 1;
  constexpr int k_abandoned = 2;
  std::atomic<int> gate{k_closed};
  std::atomic<std::size_t> next_job{0};
  const auto worker = [&] {
    gate.wait(k_closed);
    if (gate.load() == k_abandoned) return;
    for (std::size_t index = next_job.fetch_add(1); index < job_count;
         index = next_job.fetch_add(1)) {
      body(index);
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  std::optional<domain::CoreError> failure;
  try {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  } catch (const std::system_error& error) {
    failure = domain::CoreError::thread_start(
        "a worker thread", domain::SystemError::from_errno(error.code().value()));
  }
  gate.store(failure ? k_abandoned : k_open);
  gate.notify_all();
  threads.clear();  // joins
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

WaveList candidate_waves(bool ordered, std::size_t count) {
  WaveList waves;
  if (count == 0) return waves;
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  if (!ordered || count == 1) {
    waves.push_back(std::move(all));
  } else {
    waves.push_back({0});
    waves.emplace_back(all.begin() + 1, all.end());
  }
  return waves;
}

}  // namespace tallyforge::io
